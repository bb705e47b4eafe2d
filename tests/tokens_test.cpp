// The spool's entries: what the writer makes of tokens, what the reader
// makes of entries, and what the reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support.h"
#include "tokens/spool_entry.h"
#include "tokens/token_reference.h"

namespace zubo::test {
namespace {

using Tokens = std::vector<std::int32_t>;

// Literal values cycle through bytes 0 to 255, so 300 literals wrap around once.
Tokens literal_tokens(std::size_t n) {
  Tokens t;
  for (std::size_t i = 0; i < n; ++i) t.push_back(LITERAL_BASE + static_cast<std::int32_t>(i % 256));
  return t;
}

Tokens concat(std::initializer_list<Tokens> parts) {
  Tokens all;
  for (const Tokens& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The entries a writer makes of 4-byte tokens.
Bytes entries_of(const Tokens& tokens) {
  // Sized for the worst case of every token as a wide match, plus one byte; the resize below trims
  // it to what was written.
  Bytes out(tokens.size() * spool::WIDE_MATCH_BYTES + 1);
  spool::SpoolWriter writer(out.data());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // A token below LITERAL_BASE opens a match, and the token after it is taken as its distance,
    // so a match must never be the last token.
    if (tokens[i] >= LITERAL_BASE) {
      writer.literal(static_cast<std::uint8_t>(tokens[i] - LITERAL_BASE));
    } else {
      writer.match(static_cast<std::uint32_t>(tokens[i]), static_cast<std::uint32_t>(tokens[i + 1]));
      ++i;
    }
  }
  writer.close_run();
  out.resize(static_cast<std::size_t>(writer.position() - out.data()));
  return out;
}

// The tokens the reader makes of entries, up to the first it refuses.
struct Read {
  bool ok = true;
  Tokens tokens;
};
Read read_entries(const Bytes& entries) {
  Read r;
  const std::uint8_t* at = entries.data();
  const std::uint8_t* const end = at + entries.size();
  while (at < end) {
    at = spool::read_entry(
        at, end,
        [&](const std::uint8_t* literals, std::size_t count) {
          for (std::size_t i = 0; i < count; ++i) r.tokens.push_back(literals[i] + LITERAL_BASE);
          return true;
        },
        [&](std::uint32_t length_token, std::uint32_t distance_token) {
          r.tokens.push_back(static_cast<std::int32_t>(length_token));
          r.tokens.push_back(static_cast<std::int32_t>(distance_token));
          return true;
        });
    // read_entry returns nullptr on refusal; the tokens gathered before the refused entry are kept
    // for the test to check.
    if (at == nullptr) return {false, r.tokens};
  }
  return r;
}

TEST(SpoolEntry, WritesRunsAndMatchesInTheirCompactForm) {
  struct Case {
    std::string name;
    Tokens tokens;
    const char* entries;
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"one literal", {LITERAL_BASE + 'a'}, "00 61"},
      {"literal extremes", {125, 380}, "01 00 ff"},
      {"a match closes the run before it", {LITERAL_BASE + 'a', 0, 0, LITERAL_BASE + 'b'}, "00 61 80 00 00 00 62"},
      {"longest length, farthest distance", {124, 3964}, "fc 7c 0f"},
      {"largest narrow distance token", {7, 0xFFFF}, "87 ff ff"},
      {"smallest wide distance token", {7, 0x10000}, "fd 07 00 00 01 00"},
      {"largest distance token", {124, INT32_MAX}, "fd 7c ff ff ff 7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through to_hex, so a mismatch shows as readable hex and not as raw bytes.
    EXPECT_EQ(to_hex(entries_of(c.tokens)), to_hex(from_hex(c.entries)));
  }
}

TEST(SpoolEntry, RunsSplitAtTheirLongestAndReadBackWhole) {
  // A run holds at most 128 literals; the 129th opens the next run.
  for (std::size_t n : {std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{256}, std::size_t{300}}) {
    SCOPED_TRACE(n);
    const Tokens tokens = concat({literal_tokens(n), {4, 9}, literal_tokens(n)});
    const Bytes entries = entries_of(tokens);
    // One head byte per run on each side of the match; for n = 129 and runs of at most 128, that
    // is 2 runs per side, so heads is 4.
    const std::size_t heads = 2 * ((n + spool::MAX_RUN_LITERALS - 1) / spool::MAX_RUN_LITERALS);
    EXPECT_EQ(entries.size(), 2 * n + heads + spool::MATCH_BYTES);
    // The first head holds the run's count minus one, so n = 300 gives 127 and n = 127 gives 126.
    EXPECT_EQ(std::size_t{entries[0]}, std::min(n, spool::MAX_RUN_LITERALS) - 1);
    const Read back = read_entries(entries);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.tokens, tokens);
  }
}

TEST(SpoolEntry, ReaderRefusesDamagedEntries) {
  struct Case {
    std::string name;
    const char* entries;
  };
  const Case cases[] = {
      {"a run cut short", "02 61 62"},
      {"a match cut short", "80 00"},
      {"a wide match cut short", "fd 07 00 00 01"},
      {"a head no writer makes (fe)", "fe 07 00 00 01 00"},
      {"a head no writer makes (ff)", "ff 07 00 00 01 00"},
      {"a wide match with a literal for a length", "fd 7d 00 00 01 00"},
      {"a wide distance token beyond a signed 32-bit value", "fd 07 00 00 00 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a sound entry first, the test can also check that what was read before the damaged
    // entry is still returned.
    const Bytes sound = from_hex("00 61");  // a sound entry first: the reader stops at the damaged one
    Bytes entries = sound;
    const Bytes damaged = from_hex(c.entries);
    entries.insert(entries.end(), damaged.begin(), damaged.end());
    const Read back = read_entries(entries);
    EXPECT_FALSE(back.ok);
    EXPECT_EQ(back.tokens, (Tokens{LITERAL_BASE + 'a'}));
  }
}

TEST(SpoolEntry, ReaderStopsWhereItsCallbackRefuses) {
  const Bytes entries = from_hex("00 61 80 00 00");
  const std::uint8_t* at = entries.data();
  const std::uint8_t* const end = at + entries.size();
  auto take_run = [](const std::uint8_t*, std::size_t) { return true; };
  auto refuse_match = [](std::uint32_t, std::uint32_t) { return false; };
  at = spool::read_entry(at, end, take_run, refuse_match);
  // The run is taken, so the reader moves past its 2 bytes; the match after it is refused, which
  // must return nullptr.
  ASSERT_EQ(at, entries.data() + 2);
  EXPECT_EQ(spool::read_entry(at, end, take_run, refuse_match), nullptr);
}

TEST(TokenSpool, TokensAppendedOneByOneReadBackInOrderAcrossBlocks) {
  // More entries than one block holds, wide matches among them.
  Tokens tokens;
  for (std::int32_t i = 0; tokens.size() < 3 * TokenAppender::BLOCK_BYTES; ++i) {
    // The product is computed in 64 bits so it cannot overflow; the modulus keeps the distance
    // token within a signed 32-bit value.
    const auto distance_token = static_cast<std::int32_t>(std::int64_t{i} * 104729 % INT32_MAX);
    // Runs of 0 to 299 literals force splits at the run limit, and i % LITERAL_BASE keeps every
    // length token below LITERAL_BASE, so it is read as a match.
    const Tokens some = concat({literal_tokens(static_cast<std::size_t>(i % 300)), {i % LITERAL_BASE, distance_token}});
    tokens.insert(tokens.end(), some.begin(), some.end());
  }
  TokenSpool spool;
  TokenAppender append(spool);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] >= LITERAL_BASE) {
      ASSERT_TRUE(append.literal(static_cast<std::uint8_t>(tokens[i] - LITERAL_BASE)));
    } else {
      ASSERT_TRUE(append.match(static_cast<std::uint32_t>(tokens[i]), static_cast<std::uint32_t>(tokens[i + 1])));
      ++i;
    }
  }
  // finish is called before reading, because the spool is read back only after appending is done.
  ASSERT_TRUE(append.finish());
  // At least two blocks confirm the tokens were in fact read back across a block boundary.
  EXPECT_GE(spool.block_counts().size(), 2u);
  EXPECT_EQ(tokens_of(spool), tokens);
}

}  // namespace
}  // namespace zubo::test
