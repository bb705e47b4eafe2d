// The header: its fields as the public query reads them, and which of them
// no encoder can write.  A header the compressor writes must never be
// called impossible, so every such header here comes from the worked
// examples or from a compression checked against the reference bytes, and
// from a great many small inputs; the edges of what is impossible come from
// counting tokens by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "container/header.h"
#include "tests/support.h"
#include "zubo/c.h"
#include "zubo/zubo.h"

namespace zubo::test {
namespace {

Bytes header_bytes(std::uint32_t raw_size, std::uint32_t token_bytes) {
  Bytes b(HEADER_BYTES, 0);
  b = with_header_field(b, HeaderField::RAW_SIZE, raw_size);
  return with_header_field(b, HeaderField::TOKEN_BYTES, token_bytes);
}

StreamHeader query(const Bytes& bytes) {
  StreamHeader h;
  EXPECT_TRUE(read_header(bytes, h));
  return h;
}

TEST(Header, FieldsAreReadSignedAndCountedAsTheDecoderCountsThem) {
  const StreamHeader h = query(header_bytes(0xFFFFFFFBu, 0xFFFFFFFCu));
  EXPECT_EQ(h.raw_size, -5);
  EXPECT_EQ(h.token_bytes, 0xFFFFFFFCu);
  // What decompress restores of it: nothing.
  EXPECT_EQ(raw_size(header_bytes(0xFFFFFFFBu, 0xFFFFFFFCu)), 0);

  const Bytes word = worked_example("abcdabcd").compressed();
  const StreamHeader w = query(word);
  EXPECT_EQ(w.raw_size, 8);
  EXPECT_EQ(w.token_bytes, 24u);
  EXPECT_FALSE(w.impossible);

  StreamHeader untouched;
  untouched.raw_size = 77;
  for (std::size_t cut = 0; cut < HEADER_BYTES; ++cut) {
    EXPECT_FALSE(read_header(std::span(word).first(cut), untouched)) << cut;
    EXPECT_EQ(untouched.raw_size, 77);
  }
}

// Counted by hand: n units of token_bytes / 4 restore n bytes as literals,
// and with m matches (each after at least 4 literals' worth of output) from
// n + 2m to n + 126m bytes.
TEST(Header, ImpossibleIsExactlyWhatNoTokensCanRestore) {
  struct Case {
    const char* what;
    std::uint32_t raw_size, token_bytes;
    bool impossible;
  };
  const Case cases[] = {
      {"an empty input", 0, 0, false},
      {"an input of unknown size: any tokens", 0, 4000, false},
      {"an input of unknown size, a length no tokens make", 0, 4002, true},
      {"a length that is no multiple of 4", 1, 5, true},
      {"one literal", 1, 4, false},
      {"abcdabcd: 4 literals and a match of 4", 8, 24, false},
      {"6 units as literals", 6, 24, false},
      {"6 units: one byte more than literals give, less than a match adds", 7, 24, true},
      {"6 units: fewer bytes than literals give", 5, 24, true},
      {"6 units: 4 literals and a match of 128", 132, 24, false},
      {"6 units: one byte more than any match gives", 133, 24, true},
      {"5 units: no room for a match behind 4 literals", 9, 20, true},
      {"5 units as literals", 5, 20, false},
      {"8 units: 4 literals and two matches of 128", 260, 32, false},
      {"8 units: one byte more", 261, 32, true},
      {"bytes from no tokens", 1, 0, true},
      {"a negative size", 0xFFFFFFFBu, 24, true},
      {"the most bytes of all", 0x7FFFFFFF, 0xFFFFFFFC, false},
      {"2^30 literals: a token stream of 2^32 bytes wraps the field to 0", 0x40000000, 0, false},
      {"one byte fewer: the stream cannot wrap", 0x3FFFFFFF, 0, true},
      {"6 units give at most 132 bytes, but 2^30 + 6 units give this many", 1500000000, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = header_bytes(c.raw_size, c.token_bytes);
    EXPECT_EQ(query(bytes).impossible, c.impossible);
    zubo_header h{};
    ASSERT_EQ(zubo_read_header(bytes.data(), bytes.size(), &h), 0);
    EXPECT_EQ(h.impossible, c.impossible ? 1 : 0);
    EXPECT_EQ(h.raw_size, static_cast<std::int32_t>(c.raw_size));
    EXPECT_EQ(h.token_bytes, c.token_bytes);
  }
}

// The same rule by enumeration, for every token count and size small
// enough to list: every mix of literals and matches, every match length.
TEST(Header, AgreesWithEveryMixOfSmallTokenStreams) {
  for (std::uint32_t units = 0; units <= 16; ++units) {
    std::set<std::uint32_t> sizes;
    for (std::uint32_t matches = 0; 2 * matches <= units; ++matches) {
      const std::uint32_t literals = units - 2 * matches;
      if (matches > 0 && literals < 4) continue;  // a match needs 4 bytes behind it
      for (std::uint32_t size = literals + 4 * matches; size <= literals + 128 * matches; ++size) sizes.insert(size);
    }
    for (std::uint32_t size = 1; size <= 2200; ++size) {
      SCOPED_TRACE(::testing::Message() << units << " units, " << size << " bytes");
      EXPECT_EQ(query(header_bytes(size, 4 * units)).impossible, sizes.count(size) == 0);
    }
  }
}

TEST(Header, EveryHeaderTheCompressorWritesIsPossible) {
  for (const WorkedExample& ex : WORKED_EXAMPLES) {
    SCOPED_TRACE(ex.name);
    EXPECT_FALSE(query(ex.compressed()).impossible);
  }
  for (const GoldenEntry& entry : carried_golden_entries()) {
    SCOPED_TRACE(entry.name);
    const Outcome c = compress(read_file(corpus_file(entry.name)));
    ASSERT_EQ(sha256_hex(c.out), entry.sha256);
    EXPECT_FALSE(query(c.out).impossible);
  }
  // Every short input the parse can meet: the first bytes of a text, runs
  // of one byte and of two, random bytes; from a file that announced its
  // size, and from one that did not (its header written once it was read).
  LzhOptions one_thread;
  one_thread.threads = 1;
  const Bytes text = read_file(corpus_file("alice29.txt"));
  const Bytes noise = random_bytes(700, 3);
  const Bytes sources[] = {text, Bytes(700, 'a'), repeated(bytes_of("ab"), 700), noise};
  for (const Bytes& source : sources) {
    for (std::size_t n = 0; n <= 700; ++n) {
      SCOPED_TRACE(n);
      const std::span<const std::uint8_t> input(source.data(), n);
      EXPECT_FALSE(query(compress(input, one_thread).out).impossible);
      Bytes unsized;
      OnceReader in(input);
      VectorWriter out(unsized);
      Failure failure;
      ASSERT_GE(lzh_enc(in, out, failure, one_thread), 0);
      EXPECT_FALSE(query(unsized).impossible);
    }
  }
}

}  // namespace
}  // namespace zubo::test
