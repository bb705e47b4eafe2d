// Damaged compressed files: cut short, bits flipped, header fields that lie,
// bytes appended.
//
// The format has no signature and no checksum, so a damaged file cannot
// always be told from a sound one; what the decoder owes its user is that
// damage never makes it crash, hang, grow without bound or claim more than
// it did.  Every case here therefore ends in one of two ways: a failure whose
// site code names a fault of the data, or a success whose count matches the
// header and the bytes that really came out.  Where the damage is known
// (a field changed, the end cut off, bytes appended), the tests also hold
// the decoder to the exact outcome that follows from the format: which
// failure, and which part of the original was written before it.  Cuts,
// header fields and appended bytes are one table each, run through every
// way a restore goes (in one pass, after a check from an input read twice,
// or spilled to the scratch file), and each way must also end exactly as
// the two reference stages, run one after the other, end.  Bit flips are
// held to a defined end in one way, and on three files to the stages in
// every way.
//
// The files damaged are the worked examples of the format, compressed
// corpus files that match the reference checksums, so the damage starts
// from files any faithful implementation writes, and a few small inputs
// compressed here (the first bytes of a corpus file, ten a).  Every output
// goes to a writer that refuses more than 16 MiB: no case may need that
// much.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "common/sites.h"
#include "huff/huff_reference.h"
#include "tests/support.h"

namespace zubo::test {
namespace {

constexpr std::size_t OUTPUT_BOUND = std::size_t{1} << 24;

const std::set<std::int32_t> DATA_FAULTS = {
    site::BIT_STREAM_ENDED,   site::READ_RAW_SIZE,        site::READ_TOKEN_BYTES,
    site::TOKENS_RAN_OUT,     site::DISTANCE_TOKEN_MISSING,  site::DISTANCE_OUTSIDE_WINDOW,
    site::TREE_TOO_LARGE, site::SINGLE_LEAF_WITHOUT_END,
};

struct Sample {
  std::string name;
  Bytes original;
  Bytes file;  // compressed
};

// A corpus file and its compressed form, which must be the reference one.
Sample corpus_sample(const std::string& name) {
  Sample s{name, read_file(corpus_file(name)), {}};
  s.file = compress(s.original).out;
  EXPECT_EQ(sha256_hex(s.file), golden_sum(name)) << name << ": not the reference compressed file";
  return s;
}

// Bytes compressed here, which no reference sum covers.
Sample made_sample(std::string name, Bytes original) {
  Bytes file = compress(original).out;
  return {std::move(name), std::move(original), std::move(file)};
}

// The first bytes of a corpus file: ptt5, a fax image, is mostly long runs.
Sample corpus_start_sample(const std::string& name, std::size_t size_bytes) {
  Bytes original = read_file(corpus_file(name));
  original.resize(size_bytes);
  return made_sample(name + ", first " + std::to_string(size_bytes) + " bytes", std::move(original));
}

// The worked examples of the format, byte for byte.
std::vector<Sample> examples() {
  std::vector<Sample> samples;
  for (const WorkedExample& ex : WORKED_EXAMPLES)
    samples.push_back({"example: " + std::string(ex.name), ex.original(), ex.compressed()});
  return samples;
}

struct Decoded {
  std::int32_t result;
  Failure failure;
  Bytes out;
};

// A restore into an output that can take its bytes back goes in one pass;
// into one that cannot, it checks the bit stream first, reading the input
// twice, or, where the input can be read only once, through the scratch
// file.
Decoded decode(std::span<const std::uint8_t> file, RestoreWay way = RestoreWay::READ_TWICE) {
  FullWriter out(OUTPUT_BOUND, 1 << 16, way == RestoreWay::ONE_PASS);
  Decoded d{};
  if (way == RestoreWay::SPILLED) {
    OnceReader in(file);
    d.result = lzh_dec(in, out, d.failure);
  } else {
    MemoryReader in(file);
    d.result = lzh_dec(in, out, d.failure);
  }
  d.out = std::move(out.stored);
  return d;
}

// Decodes `file` in every way; each must end as the reference stages end,
// with the same result, site and bytes, since whichever way the restore
// goes is the restorer's choice, not the format's.  The outcomes, for the
// checks of what the format says they are.
std::vector<Decoded> decode_every_way(std::span<const std::uint8_t> file) {
  const Outcome staged = decompress_by_stages(file);
  std::vector<Decoded> all;
  for (RestoreWay way : RESTORE_WAYS) {
    Decoded d = decode(file, way);
    EXPECT_EQ(d.result, staged.result) << name_of(way);
    EXPECT_EQ(d.failure.err_site, staged.failure.err_site) << name_of(way);
    EXPECT_TRUE(d.out == staged.out) << name_of(way) << ": not the bytes of the stages";
    all.push_back(std::move(d));
  }
  return all;
}

// Where each token of a sound compressed file ends in the restored output:
// a raw_size that falls inside a token ends the output at that token's end,
// since a match crossing it is written whole.
std::vector<std::int64_t> token_ends(std::span<const std::uint8_t> file) {
  MemoryReader in(file);
  std::uint32_t raw_size, token_bytes;
  if (!in.get_u32(raw_size) || !in.get_u32(token_bytes)) throw std::runtime_error("no header");
  Bytes token_stream;
  VectorWriter writer(token_stream);
  Failure failure;
  if (huff_decode(in, writer, static_cast<std::int32_t>(token_bytes), failure) != 0 || !writer.flush())
    throw std::runtime_error("the tokens cannot be decoded");
  const std::vector<std::int32_t> tokens = tokens_of(token_stream);
  std::vector<std::int64_t> ends;
  std::int64_t end_bytes = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] >= LITERAL_BASE) {
      end_bytes += 1;
    } else {
      end_bytes += tokens[i] + MIN_MATCH;
      ++i;  // its distance
    }
    ends.push_back(end_bytes);
  }
  return ends;
}

// The outcome every damaged file must have, whatever the damage.
void expect_defined_end(const Decoded& d, std::span<const std::uint8_t> file) {
  if (d.result < 0) {
    EXPECT_EQ(d.result, -1);
    EXPECT_TRUE(DATA_FAULTS.contains(d.failure.err_site)) << "site " << d.failure.err_site;
    return;
  }
  ASSERT_GE(file.size(), 8u);
  const auto raw_size = static_cast<std::int32_t>(header_field(file, HeaderField::RAW_SIZE));
  EXPECT_EQ(d.out.size(), static_cast<std::size_t>(d.result));
  if (raw_size <= 0) {
    EXPECT_EQ(d.result, 0);
  } else {
    EXPECT_GE(d.result, raw_size);
    EXPECT_LT(d.result - raw_size, 128);  // the match that crosses raw_size, at most 128 bytes
  }
}

TEST(Truncation, EveryLengthFailsInTheFieldItCutsAndWritesNothing) {
  std::vector<Sample> samples = examples();
  samples.push_back(made_sample("hello", bytes_of("hello")));
  for (const char* name : {"grammar.lsp", "xargs.1"}) samples.push_back(corpus_sample(name));
  samples.push_back(corpus_start_sample("ptt5", 9000));
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    // Every bit of a compressed file is needed: the last byte holds at least
    // the end of the last code word.
    for (std::size_t n = 0; n < s.file.size(); ++n) {
      SCOPED_TRACE(n);
      for (const Decoded& d : decode_every_way(std::span(s.file).first(n))) {
        ASSERT_EQ(d.result, -1);
        ASSERT_EQ(d.failure.err_site, n < 4 ? site::READ_RAW_SIZE : n < 8 ? site::READ_TOKEN_BYTES : site::BIT_STREAM_ENDED);
        ASSERT_TRUE(d.out.empty());
      }
      if (::testing::Test::HasFailure()) return;
    }
    for (const Decoded& whole : decode_every_way(s.file)) {
      EXPECT_EQ(whole.result, static_cast<std::int32_t>(s.original.size()));
      EXPECT_TRUE(whole.out == s.original);
    }
  }
}

TEST(BitFlips, EndInSuccessOrAFaultOfTheData) {
  struct Plan {
    Sample sample;
    std::size_t dense_bytes;  // every bit of the first bytes: the header, the stored trees
    std::size_t stride;       // then every stride-th bit
  };
  std::vector<Plan> plans;
  for (Sample& s : examples()) plans.push_back({std::move(s), SIZE_MAX, 1});
  plans.push_back({corpus_sample("grammar.lsp"), 96, 7});
  plans.push_back({corpus_sample("xargs.1"), 96, 17});
  plans.push_back({corpus_sample("alice29.txt"), 8, 4093});
  // Without a checksum a flip can also decode to other bytes; the tally
  // shows how often, so that nobody mistakes a success for a verified copy.
  std::map<std::string, int> tally;
  for (const Plan& p : plans) {
    SCOPED_TRACE(p.sample.name);
    const std::size_t bits = p.sample.file.size() * 8;
    for (std::size_t bit = 0; bit < bits; bit += bit < p.dense_bytes * 8 ? 1 : p.stride) {
      SCOPED_TRACE(bit);
      Bytes damaged = p.sample.file;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      Decoded d = decode(damaged);
      expect_defined_end(d, damaged);
      if (::testing::Test::HasFailure()) return;
      ++tally[d.result < 0 ? "failed at " + std::to_string(d.failure.err_site)
                           : d.out == p.sample.original ? "restored" : "other bytes"];
    }
  }
  std::string summary;
  int flips = 0;
  for (const auto& [outcome, n] : tally) {
    summary += (summary.empty() ? "" : ", ") + outcome + ": " + std::to_string(n);
    flips += n;
  }
  RecordProperty("outcomes", summary);
  std::printf("%d bit flips; %s\n", flips, summary.c_str());
}

TEST(BitFlips, EndInEveryWayAsTheTwoStagesEnd) {
  // Single flips anywhere, the stored trees included, in steps that widen
  // along the file.  The worked examples stay out: the empty one's
  // single-leaf trees turn a flipped count into billions of tokens, which
  // the reference stages would write out one by one.
  int compared = 0;
  for (const Sample& s : {corpus_sample("grammar.lsp"), corpus_sample("xargs.1"), corpus_start_sample("ptt5", 9000)}) {
    SCOPED_TRACE(s.name);
    for (std::size_t bit = 0; bit < 8 * s.file.size(); bit += 1 + bit / 64) {
      SCOPED_TRACE(bit);
      Bytes damaged = s.file;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      decode_every_way(damaged);
      if (::testing::Test::HasFailure()) return;
      ++compared;
    }
  }
  EXPECT_GT(compared, 900);  // the flips above were made
}

// What a decoder given a header that lies must do, from the format alone.
enum class Expect {
  AS_RAW_SIZE_SAYS,  // the tokens are decoded whole and raw_size alone decides where the output ends
  FAILS_EMPTY,       // the failure comes before any byte is written
  WHOLE_OR_PREFIX,   // success with the whole original, or a failure after a prefix of it
};

// raw_size decides where the output ends: nowhere for a size of 0 or less
// (the field is read as signed); at the end of the token that reaches the
// size, which is the size itself or the end of a match that crosses it, for
// a size the original has; and past the original, after all of it, with a
// failure: the tokens ran out.
void expect_as_raw_size_says(const Decoded& d, const Sample& s, std::span<const std::int64_t> token_ends,
                             std::int64_t raw_size) {
  if (raw_size <= 0) {
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.out.empty());
  } else if (raw_size > static_cast<std::int64_t>(s.original.size())) {
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.failure.err_site, site::TOKENS_RAN_OUT);
    EXPECT_TRUE(d.out == s.original);
  } else {
    const std::int64_t end_bytes = *std::lower_bound(token_ends.begin(), token_ends.end(), raw_size);
    EXPECT_EQ(d.result, end_bytes);
    EXPECT_TRUE(d.out == Bytes(s.original.begin(), s.original.begin() + end_bytes));
  }
}

TEST(HeaderFields, ThatLieEndAsTheFormatSays) {
  using enum HeaderField;
  struct Case {
    const char* name;
    HeaderField at;
    std::int64_t (*value)(std::int64_t original);
    Expect expect;
    std::int32_t site;  // of the failure, where the row knows it
  };
  const Case cases[] = {
      {"raw_size as it was", RAW_SIZE, [](std::int64_t v) { return v; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size one larger", RAW_SIZE, [](std::int64_t v) { return v + 1; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size 1000 larger", RAW_SIZE, [](std::int64_t v) { return v + 1000; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size largest", RAW_SIZE, [](std::int64_t) { return std::int64_t{INT32_MAX}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size one short", RAW_SIZE, [](std::int64_t v) { return v - 1; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size half", RAW_SIZE, [](std::int64_t v) { return v / 2; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size 100", RAW_SIZE, [](std::int64_t) { return std::int64_t{100}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size 6", RAW_SIZE, [](std::int64_t) { return std::int64_t{6}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size one", RAW_SIZE, [](std::int64_t) { return std::int64_t{1}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size zero", RAW_SIZE, [](std::int64_t) { return std::int64_t{0}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size -1", RAW_SIZE, [](std::int64_t) { return std::int64_t{-1}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size -16", RAW_SIZE, [](std::int64_t) { return std::int64_t{-16}; }, Expect::AS_RAW_SIZE_SAYS, 0},
      {"raw_size most negative", RAW_SIZE, [](std::int64_t) { return std::int64_t{INT32_MIN}; },
       Expect::AS_RAW_SIZE_SAYS, 0},
      // token_bytes that never meets 0 at the end of a token: decoding runs
      // into the end of the input.
      {"token_bytes +1", TOKEN_BYTES, [](std::int64_t v) { return v + 1; }, Expect::FAILS_EMPTY, site::BIT_STREAM_ENDED},
      {"token_bytes +2", TOKEN_BYTES, [](std::int64_t v) { return v + 2; }, Expect::FAILS_EMPTY, site::BIT_STREAM_ENDED},
      {"token_bytes -1", TOKEN_BYTES, [](std::int64_t v) { return v - 1; }, Expect::FAILS_EMPTY, site::BIT_STREAM_ENDED},
      {"token_bytes -2", TOKEN_BYTES, [](std::int64_t v) { return v - 2; }, Expect::FAILS_EMPTY, site::BIT_STREAM_ENDED},
      {"token_bytes -4", TOKEN_BYTES, [](std::int64_t) { return std::int64_t{-4}; }, Expect::FAILS_EMPTY,
       site::BIT_STREAM_ENDED},
      {"token_bytes most negative", TOKEN_BYTES, [](std::int64_t) { return std::int64_t{INT32_MIN}; },
       Expect::FAILS_EMPTY, site::BIT_STREAM_ENDED},
      // A thousand tokens more than the bit stream holds.
      {"token_bytes +4000", TOKEN_BYTES, [](std::int64_t v) { return v + 4000; }, Expect::FAILS_EMPTY,
       site::BIT_STREAM_ENDED},
      // token_bytes 0: no token is decoded, so the output cannot begin.
      {"token_bytes zero", TOKEN_BYTES, [](std::int64_t) { return std::int64_t{0}; }, Expect::FAILS_EMPTY,
       site::TOKENS_RAN_OUT},
      // A multiple of 4 that differs: fewer tokens (the output stops short)
      // or more (the zero bits that complete the last byte may decode).
      {"token_bytes +4", TOKEN_BYTES, [](std::int64_t v) { return v + 4; }, Expect::WHOLE_OR_PREFIX, 0},
      {"token_bytes +8", TOKEN_BYTES, [](std::int64_t v) { return v + 8; }, Expect::WHOLE_OR_PREFIX, 0},
      {"token_bytes -4 of it", TOKEN_BYTES, [](std::int64_t v) { return v - 4; }, Expect::WHOLE_OR_PREFIX, 0},
      {"token_bytes -8 of it", TOKEN_BYTES, [](std::int64_t v) { return v - 8; }, Expect::WHOLE_OR_PREFIX, 0},
      {"token_bytes half", TOKEN_BYTES, [](std::int64_t v) { return v / 8 * 4; }, Expect::WHOLE_OR_PREFIX, 0},
  };
  std::vector<Sample> samples = examples();
  samples.erase(samples.begin());  // the empty file has its own case below
  samples.push_back(made_sample("ten a", Bytes(10, 'a')));  // literals aaaa, a match of 4, literals aa
  for (const char* name : {"grammar.lsp", "xargs.1", "alice29.txt"}) samples.push_back(corpus_sample(name));
  samples.push_back(corpus_start_sample("ptt5", 9000));
  // Between one and two blocks of output: the restorer sizes its buffers
  // to raw_size, and the second one is made only once the first block is
  // handed on.
  // A clone alone carries no spreadsheet: there, a fax image followed by a
  // text makes the size.
  if (shared_corpus_present()) {
    samples.push_back(corpus_start_sample("kennedy.xls", 700000));
  } else {
    Bytes two = read_file(corpus_file("ptt5"));
    const Bytes text = read_file(corpus_file("alice29.txt"));
    two.insert(two.end(), text.begin(), text.end());
    two.resize(600000);
    samples.push_back(made_sample("ptt5 then alice29.txt, first 600000 bytes", std::move(two)));
  }
  for (const Sample& s : samples) {
    const std::vector<std::int64_t> ends = token_ends(s.file);
    ASSERT_EQ(ends.back(), static_cast<std::int64_t>(s.original.size())) << s.name;
    for (const Case& c : cases) {
      SCOPED_TRACE(s.name + ", " + c.name);
      const std::int64_t value = c.value(static_cast<std::int32_t>(header_field(s.file, c.at)));
      const Bytes damaged = with_header_field(s.file, c.at, static_cast<std::uint32_t>(value));
      for (const Decoded& d : decode_every_way(damaged)) {
        expect_defined_end(d, damaged);
        if (d.result < 0 && c.site != 0) {
          EXPECT_EQ(d.failure.err_site, c.site);
        }
        switch (c.expect) {
          case Expect::AS_RAW_SIZE_SAYS:
            expect_as_raw_size_says(d, s, ends, value);
            break;
          case Expect::FAILS_EMPTY:
            EXPECT_EQ(d.result, -1);
            EXPECT_TRUE(d.out.empty());
            break;
          case Expect::WHOLE_OR_PREFIX:
            if (d.result >= 0) {
              EXPECT_TRUE(d.out == s.original);
            } else {
              EXPECT_TRUE(is_prefix(d.out, s.original));
            }
            break;
        }
      }
    }
  }

  // An empty input stores single-leaf trees, which give a match of length 4
  // at distance 4 without reading a bit: tokens announced for them decode
  // until the count meets 0, and where it never can (it starts at no
  // multiple of a match's 8 bytes) the file is refused.
  Bytes empty = examples().front().file;
  for (std::int64_t token_bytes : {4, 8, 3, -4}) {
    SCOPED_TRACE(token_bytes);
    empty = with_header_field(empty, TOKEN_BYTES, static_cast<std::uint32_t>(token_bytes));
    Decoded d = decode(empty);
    EXPECT_EQ(d.result, token_bytes % 8 == 0 ? 0 : -1);
    EXPECT_EQ(d.failure.err_site, token_bytes % 8 == 0 ? 0 : site::SINGLE_LEAF_WITHOUT_END);
    EXPECT_TRUE(d.out.empty());
  }
}

TEST(SingleLeafTrees, DecodeAsTheFormatSaysAndFailOnlyWhereDecodingWouldNeverEnd) {
  // A single-leaf literal/length tree gives its symbol without a bit; a
  // literal then reads nothing, and so does a match whose distance-class
  // tree is a single leaf of class 0 or 1.  The trees 01 04 are leaf 0 (a
  // match of length 4) and class 0 (distance 4); 7d 05 are leaf 190 (the
  // literal A) and class 0.
  struct Case {
    const char* name;
    const char* file;
    std::int32_t result;
    std::int32_t site;
    const char* out;
  };
  const Case cases[] = {
      {"one match, nothing to restore", "00000000 08000000 01 04", 0, 0, ""},
      {"one match of zeros from before the start", "04000000 08000000 01 04", 4, 0, "00 00 00 00"},
      {"two matches, a count that crosses raw_size", "05000000 10000000 01 04", 8, 0, "00 00 00 00 00 00 00 00"},
      {"one literal", "01000000 04000000 7d 05", 1, 0, "41"},
      {"three literals", "03000000 0c000000 7d 05", 3, 0, "41 41 41"},
      {"three literals short of raw_size", "05000000 0c000000 7d 05", -1, site::TOKENS_RAN_OUT, "41 41 41"},
      {"half a match: the count never meets 0", "00000000 04000000 01 04", -1, site::SINGLE_LEAF_WITHOUT_END, ""},
      {"a count 4 below a wrap, in matches", "00000000 fcffffff 01 04", -1, site::SINGLE_LEAF_WITHOUT_END, ""},
      {"a count that steps past 0, in literals", "01000000 06000000 7d 05", -1, site::SINGLE_LEAF_WITHOUT_END, ""},
  };
  for (const Case& c : cases) {
    const Bytes file = from_hex(c.file);
    const Outcome staged = decompress_by_stages(file);
    for (RestoreWay way : RESTORE_WAYS) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(way));
      Outcome d = decompress(file, way);
      EXPECT_EQ(d.result, c.result);
      EXPECT_EQ(d.failure.err_site, c.site);
      EXPECT_EQ(to_hex(d.out), to_hex(from_hex(c.out)));
      EXPECT_EQ(d.result, staged.result);
      EXPECT_EQ(d.failure.err_site, staged.failure.err_site);
    }
  }
  // A count a multiple of 4 below a wrap announces a billion literals: the
  // one byte that raw_size asks for comes out, and the rest is no work.
  Outcome d = decompress(from_hex("01000000 fcffffff 7d 05"));
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(to_hex(d.out), "41");
}

TEST(TrailingBytes, AreNeverReadWhateverTheyHold) {
  std::vector<Sample> samples = examples();
  for (const char* name : {"xargs.1", "grammar.lsp"}) samples.push_back(corpus_sample(name));
  const std::pair<const char*, Bytes> tails[] = {
      {"one zero byte", Bytes{0}},
      {"a page of ones", Bytes(4096, 0xff)},
      {"random bytes", random_bytes(333, 9)},
      {"a compressed file", samples.back().file},
  };
  for (const Sample& s : samples) {
    for (const auto& [what, tail] : tails) {
      SCOPED_TRACE(s.name + " + " + what);
      Bytes longer = s.file;
      longer.insert(longer.end(), tail.begin(), tail.end());
      for (const Decoded& d : decode_every_way(longer)) {
        EXPECT_EQ(d.result, static_cast<std::int32_t>(s.original.size()));
        EXPECT_TRUE(d.out == s.original);
      }
    }
  }
}

}  // namespace
}  // namespace zubo::test
