// The dictionary coder: the parse it must produce, the match finder's
// rules, and the decoder on damaged counts and distances.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "common/sites.h"
#include "lz/lz_reference.h"
#include "lz/match_finder.h"
#include "lz/window.h"
#include "tests/support.h"

namespace zubo::test {
namespace {

using Tokens = std::vector<std::int32_t>;

struct Encoded {
  int rc;
  Failure failure;
  LzEncodeResult result;
  Tokens tokens;
};

// The exhaustive reference search, writing 4-byte tokens.
Encoded encode_reference(ByteReader& in, const LzLimits& limits = {}, std::size_t capacity = SIZE_MAX) {
  Encoded e{};
  FullWriter out(capacity, 8);
  e.rc = lz_encode_reference(in, out, e.result, e.failure, limits);
  if (e.rc == 0) {
    EXPECT_TRUE(out.flush());
  }
  e.tokens = tokens_of(out.stored);
  return e;
}

// The encoder zubo uses, with the counts it keeps on the way checked.
Encoded encode_fast(ByteReader& in, const LzLimits& limits = {}, unsigned threads = 2) {
  Encoded e{};
  TokenSpool spool;
  TokenCounts counts;
  Workers workers(threads);
  e.rc = lz_encode(in, spool, counts, e.result, e.failure, limits, workers);
  e.tokens = tokens_of(spool);
  if (e.rc == 0) {
    TokenCounts recount;
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
      ++recount.litlen[static_cast<std::size_t>(e.tokens[i])];
      if (e.tokens[i] < LITERAL_BASE) ++recount.dist[static_cast<std::size_t>(std::bit_width(static_cast<std::uint32_t>(e.tokens[++i])))];
    }
    EXPECT_EQ(counts.litlen, recount.litlen);
    EXPECT_EQ(counts.dist, recount.dist);
  }
  return e;
}

// Both encoders must agree on everything: tokens, counts, failures.
Encoded encode(const Bytes& input, const LzLimits& limits = {}) {
  MemoryReader ref_in(input), fast_in(input);
  Encoded ref = encode_reference(ref_in, limits);
  Encoded fast = encode_fast(fast_in, limits);
  EXPECT_EQ(fast.rc, ref.rc);
  EXPECT_EQ(fast.failure.err_site, ref.failure.err_site);
  if (ref.rc == 0) {
    EXPECT_EQ(fast.tokens, ref.tokens);
    EXPECT_EQ(fast.result.token_bytes, ref.result.token_bytes);
    EXPECT_EQ(fast.result.bytes_read, ref.result.bytes_read);
  }
  return fast;
}

Tokens literals(std::string_view s) {
  Tokens t;
  for (unsigned char c : s) t.push_back(c + LITERAL_BASE);
  return t;
}

Tokens concat(std::initializer_list<Tokens> parts) {
  Tokens all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Tokens match(std::int32_t length, std::int32_t distance) { return {length - MIN_MATCH, distance - DIST_BIAS}; }

// A run of one byte grows by doubling and then goes on in steps of 128.
Tokens run_tokens(std::initializer_list<std::int32_t> lengths, std::int32_t full_matches, std::int32_t last,
                  std::int32_t last_distance) {
  Tokens t = literals("aaaa");
  for (std::int32_t len : lengths) t = concat({t, match(len, len)});
  for (std::int32_t i = 0; i < full_matches; ++i) t = concat({t, match(128, 128)});
  return concat({t, match(last, last_distance)});
}

TEST(LzEncode, ProducesTheDefinedParse) {
  Bytes abcd_zero = bytes_of("abcd");
  abcd_zero.push_back(0);
  for (char c : std::string("abcdQabcd")) abcd_zero.push_back(static_cast<std::uint8_t>(c));
  struct Case {
    std::string name;
    Bytes input;
    Tokens tokens;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one byte", bytes_of("x"), {245}},
      {"seven equal bytes", bytes_of("qqqqqqq"), literals("qqqqqqq")},
      {"8 a", Bytes(8, 'a'), concat({literals("aaaa"), match(4, 4)})},
      {"10 a", Bytes(10, 'a'), concat({literals("aaaa"), match(4, 4), literals("aa")})},
      {"abc x4", bytes_of("abcabcabcabc"), concat({literals("abcabc"), match(6, 6)})},
      {"abcabcabc", bytes_of("abcabcabc"), literals("abcabcabc")},
      {"abcd x3", bytes_of("abcdabcdabcd"), concat({literals("abcd"), match(4, 4), match(4, 4)})},
      // Candidates at 6 and 12 tie; the nearer wins.
      {"hello", bytes_of("hello hello hello world"),
       concat({literals("hello "), match(6, 6), match(6, 6), literals("world")})},
      // Unfilled lookahead holds zeros: the last match is 44 at distance 44.
      {"300 a", Bytes(300, 'a'), concat({literals("aaaa"), match(4, 4), match(8, 8), match(16, 16), match(32, 32),
                                         match(64, 64), match(128, 128), match(44, 44)})},
      // Unfilled lookahead still holds a's from one lap earlier.
      {"9000 a", Bytes(9000, 'a'), run_tokens({4, 8, 16, 32, 64}, 69, 40, 128)},
      // The zero after the older abcd matches the zero in the unfilled
      // lookahead, so the farther candidate is kept after shortening.
      {"stale zero", abcd_zero, concat({literals("abcd"), Tokens{125}, match(4, 5), literals("Q"), match(4, 10)})},
      {"extremes", Bytes{0, 255}, {125, 380}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode(c.input);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.tokens, c.tokens);
    EXPECT_EQ(e.result.token_bytes, 4 * c.tokens.size());
    EXPECT_EQ(e.result.bytes_read, static_cast<std::int64_t>(c.input.size()));
  }
}

TEST(LzEncode, ReachesExactlyTheWindowEdge) {
  // A random block repeated is matched from 3968 back, the farthest a match
  // may reach; one byte more and nothing matches at all.
  for (std::size_t block : {std::size_t{3968}, std::size_t{3969}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    Bytes unit = random_bytes(block, 7);
    Bytes input;
    for (int i = 0; i < 3; ++i) input.insert(input.end(), unit.begin(), unit.end());
    Encoded e = encode(input);
    ASSERT_EQ(e.rc, 0);
    std::size_t matches = 0, covered = 0, i = 0;
    for (; i < e.tokens.size(); ++i) {
      if (e.tokens[i] >= LITERAL_BASE) {
        ++covered;
        continue;
      }
      if (block == 3968) {
        EXPECT_GE(covered, block) << "match inside the first block";
        EXPECT_EQ(e.tokens[i + 1], 3964);
      }
      covered += static_cast<std::size_t>(e.tokens[i]) + MIN_MATCH;
      ++matches;
      ++i;
    }
    EXPECT_EQ(covered, input.size());
    if (block == 3968)
      EXPECT_GE(matches, 2 * block / 128);
    else
      EXPECT_EQ(matches, 0u);
  }
}

TEST(LzEncode, StaleLookaheadOfTheFirstLapIsInputByteZeroWhereTheLapCloses) {
  // The last match of an input that ends within the first lap compares
  // the zeros the window started with, and then input byte 0 where the
  // ring closes; a zero read there instead makes the nearer of two
  // candidates win.
  for (std::size_t size : {3973, 3999, 4000, 4095, 4096}) {
    SCOPED_TRACE(size);
    const Bytes input = first_lap_end(size);
    const Encoded e = encode(input);
    ASSERT_EQ(e.rc, 0);
    ASSERT_GE(e.tokens.size(), 2u);
    EXPECT_EQ(Tokens(e.tokens.end() - 2, e.tokens.end()), match(4, static_cast<std::int32_t>(size) - 1004));
  }
}

TEST(LzEncode, ParsesOnAnyNumberOfThreadsExactlyAsOneParse) {
  // Small segments cut small inputs into many jobs.  A run that starts off
  // the window grid keeps two parses out of step, so that the jobs after
  // them must be thrown away; text followed by such a run both splices and
  // misses within one input.
  LzLimits limits;
  limits.segment = 8192;
  Bytes text = read_file(corpus_file("alice29.txt"));
  text.resize(60000);
  Bytes offset_zeros(60000, 0);
  offset_zeros[0] = 'x';
  Bytes text_then_run = text;
  text_then_run.resize(20001);
  text_then_run.resize(90000, 'z');
  struct Case {
    std::string name;
    Bytes input;
    bool spliced, missed;
  };
  const Case cases[] = {
      {"text", text, true, false},
      {"zeros", Bytes(60000, 0), true, false},
      {"zeros off the grid", offset_zeros, false, true},
      {"text, then a run off the grid", text_then_run, true, true},
      {"3968-byte block repeated", repeated_block(3968, 60000, 11), true, false},
      {"3969-byte block repeated", repeated_block(3969, 60000, 11), true, false},
      {"random", random_bytes(60001, 5), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader ref_in(c.input);
    const Encoded ref = encode_reference(ref_in, limits);
    ASSERT_EQ(ref.rc, 0);
    for (unsigned threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      MemoryReader in(c.input);
      const Encoded e = encode_fast(in, limits, threads);
      ASSERT_EQ(e.rc, 0);
      EXPECT_EQ(e.tokens, ref.tokens);
      EXPECT_EQ(e.result.token_bytes, ref.result.token_bytes);
      EXPECT_EQ(e.result.bytes_read, ref.result.bytes_read);
      // One thread takes the input job after job: no speculation at all.
      EXPECT_EQ(e.result.splices > 0, threads > 1 && c.spliced);
      EXPECT_EQ(e.result.splices_missed > 0, threads > 1 && c.missed);
    }
  }
}

TEST(LzEncode, ReadErrorIsNeverCodedAsTheEndOfTheInput) {
  // Within the first 128 bytes, and after them.
  for (std::size_t good : {std::size_t{50}, std::size_t{500}}) {
    SCOPED_TRACE(good);
    FailingReader ref_in(Bytes(good, 'z'), EIO), fast_in(Bytes(good, 'z'), EIO);
    for (const Encoded& e : {encode_reference(ref_in), encode_fast(fast_in)}) {
      EXPECT_EQ(e.rc, -1);
      EXPECT_EQ(e.failure.err_site, good < 128 ? site::INPUT_ERROR_AT_FILL : site::INPUT_ERROR_AFTER_FILL);
      EXPECT_EQ(e.failure.err_errno, EIO);
    }
  }
}

TEST(LzEncode, RefusesStreamsTheHeaderCannotDescribe) {
  Bytes input = random_bytes(200, 3);
  struct Case {
    LzLimits limits;
    int rc;
    std::int32_t site;
  };
  const Case cases[] = {
      {{199, MAX_TOKEN_BYTES}, -1, site::INPUT_GREW_TOO_LARGE},
      {{200, MAX_TOKEN_BYTES}, 0, 0},
      {{MAX_RAW_SIZE, 799}, -1, site::TOKENS_TOO_LONG},
      {{MAX_RAW_SIZE, 800}, 0, 0},  // 200 literals fill the limit exactly
  };
  for (const auto& c : cases) {
    Encoded e = encode(input, c.limits);
    EXPECT_EQ(e.rc, c.rc);
    EXPECT_EQ(e.failure.err_site, c.site);
  }
  Encoded small = encode(Bytes(100, 'a'), {99, MAX_TOKEN_BYTES});  // caught in the initial fill
  EXPECT_EQ(small.failure.err_site, site::INPUT_GREW_TOO_LARGE);

  // Caught between rounds, after several rounds of jobs: the same on any
  // number of threads.
  LzLimits split{70000, MAX_TOKEN_BYTES};
  split.segment = 8192;
  const Bytes large = random_bytes(100000, 4);
  for (unsigned threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    MemoryReader in(large);
    const Encoded e = encode_fast(in, split, threads);
    EXPECT_EQ(e.rc, -1);
    EXPECT_EQ(e.failure.err_site, site::INPUT_GREW_TOO_LARGE);
  }
}

TEST(LzEncode, ReportsTheTokenWriteThatFailed) {
  // The token writer buffers 8 bytes and passes them on when token 3, 5, 7
  // arrives; the pass that overflows the capacity fails that token.
  struct Case {
    const char* input;
    std::size_t capacity;
    std::int32_t site;
  };
  const Case cases[] = {
      {"abcdabcd", 0, site::SPILL_TOKENS},    // third token: literal c
      {"abcdabcd", 8, site::WRITE_LENGTH_TOKEN},     // fifth token: length
      {"abcdXabcd", 16, site::WRITE_DISTANCE_TOKEN},  // seventh token: distance
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    errno = 0;
    Bytes input = bytes_of(c.input);
    MemoryReader in(input);
    Encoded e = encode_reference(in, {}, c.capacity);
    EXPECT_EQ(e.rc, -1);
    EXPECT_EQ(e.failure.err_site, c.site);
    EXPECT_EQ(e.failure.err_errno, ENOSPC);
  }
}

// A window whose chains hold the given positions, linked oldest first.
struct FinderFixture {
  LzWindow w;
  explicit FinderFixture(std::int32_t cur) {
    w.reset();
    w.cur_pos = cur;
  }
  void put(std::int32_t pos, std::string_view bytes) {
    for (char c : bytes) w.window[static_cast<std::size_t>(pos++ & (WINDOW_SIZE - 1))] = static_cast<std::uint8_t>(c);
  }
  void link(std::int32_t from, std::int32_t to) {
    for (std::int32_t p = from; p < to; ++p) w.chain_insert(p & (WINDOW_SIZE - 1));
  }
};

TEST(FindMatch, EmptyChainLeavesMatchPosAlone) {
  FinderFixture f(100);
  f.put(100, "xyz");
  std::int32_t match_pos = -7;
  EXPECT_EQ(f.w.find_match(100, match_pos), 0);
  EXPECT_EQ(match_pos, -7);
}

TEST(FindMatch, CandidateNeverRunsIntoTheLookahead) {
  FinderFixture f(1000);
  f.put(0, std::string(1200, 'a'));
  f.link(1000 - 200, 1000);
  std::int32_t match_pos = -1;
  // Distance d yields min(d, 128); the first to reach 128 is at distance 128.
  EXPECT_EQ(f.w.find_match(1000, match_pos), 128);
  EXPECT_EQ(match_pos, 1000 - 128);

  FinderFixture near(1000);
  near.put(999, "aa");
  near.link(999, 1000);
  EXPECT_EQ(near.w.find_match(1000, match_pos), 1);
  EXPECT_EQ(match_pos, 999);
}

TEST(FindMatch, NearestOfEqualLengthsWinsAcrossTheWrap) {
  // The window is a ring: candidates behind position 0 wrap to its end.
  FinderFixture f(10);
  f.put(4090, "abcdXq");
  f.put(2, "abcdYq");
  f.put(10, "abcdZr");
  f.link(4090, 4096);
  f.link(0, 10);
  std::int32_t match_pos = -1;
  EXPECT_EQ(f.w.find_match(10, match_pos), 4);
  EXPECT_EQ(match_pos, 2);
  f.w.chain_remove(4094);  // now the farther one is longer
  f.put(4094, "Z");
  EXPECT_EQ(f.w.find_match(10, match_pos), 5);
  EXPECT_EQ(match_pos, 4090);
}

// Random bytes with strings laid over them, for the fast finder.
struct Placed {
  std::int32_t at;
  std::string text;
};
Bytes laid_out(std::size_t size, std::initializer_list<Placed> strings) {
  Bytes b = random_bytes(size, 23);
  for (const Placed& p : strings) std::copy(p.text.begin(), p.text.end(), b.begin() + p.at);
  return b;
}

// The fast finder asked at P, with every position from first_linked to P
// linked, must answer length at distance.
constexpr std::int32_t P = 5000;
struct FinderCase {
  std::string name;
  Bytes buf;
  std::int32_t first_linked, length, distance;
};
void expect_fast_find(const FinderCase& c) {
  auto finder = std::make_unique<MatchFinder>();
  const Chains chains = finder->reset(P - c.first_linked, c.first_linked);
  for (std::int32_t pos = c.first_linked; pos < P; ++pos) chains.insert(c.buf.data(), pos);
  std::int32_t match_pos = -1;
  EXPECT_EQ(chains.find(c.buf.data(), P, chains.hash(c.buf.data() + P), match_pos), c.length);
  EXPECT_EQ(P - match_pos, c.distance);
}

TEST(FastFinder, ChainSwitchKeepsEveryBoundOfTheExhaustiveSearch) {
  // Each lookahead at P starts ABCDEFGH.  A near candidate matches those 8
  // bytes, an older ABCDy keeps the ABCD chain going, and the farther
  // candidates are reached only through the chain of EFGH, which the
  // search switches to once it has 8 bytes: their EFGH is linked, whatever
  // lies before it.
  const std::string tail24 = "0123456789abcdefghijklmn";
  const std::string long150 = std::string(150, 'L') + "!";
  // One period of a run that repeats every 40 bytes.
  const std::string period = "ABCDEFGHzzABCDyABCDEFGHx0123456789abcdef";
  constexpr std::int32_t NEAR = P - 50, OLDER = P - 2000;
  const FinderCase cases[] = {
      {"the switched chain leads to the window's far edge",
       laid_out(P + 300, {{P - 3968, "ABCDEFGH" + tail24 + "?"}, {OLDER, "ABCDy"}, {NEAR, "ABCDEFGHx"},
                          {P, "ABCDEFGH" + tail24 + "!"}}),
       0, 32, 3968},
      {"the switched chain leads one byte past the window's far edge",
       laid_out(P + 300, {{P - 3969, "ABCDEFGH" + tail24 + "?"}, {OLDER, "ABCDy"}, {NEAR, "ABCDEFGHx"},
                          {P, "ABCDEFGH" + tail24 + "!"}}),
       0, 8, 50},
      {"the switched chain leads before the first linked position",
       laid_out(P + 300, {{1996, "ABCDEFGH" + tail24 + "?"}, {OLDER, "ABCDy"}, {NEAR, "ABCDEFGHx"},
                          {P, "ABCDEFGH" + tail24 + "!"}}),
       2000, 8, 50},
      {"the switched chain reaches 128, the nearest of two",
       laid_out(P + 300, {{P - 3000, "ABCDEFGH" + long150}, {P - 2900, "ABCDEFGH" + long150}, {OLDER, "ABCDy"},
                          {NEAR, "ABCDEFGHx"}, {P, "ABCDEFGH" + long150}}),
       0, 128, 2900},
      {"the switched chain's candidate is closer than its match is long",
       laid_out(P + 300, {{P - 40, period}, {P, period + period.substr(0, 20) + "!"}}), 0, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fast_find(c);
  }
}

TEST(FastFinder, RepeatIsAnsweredWithoutAWalkOnlyWhereItMayBe) {
  // Where the 128 bytes behind the position are the 128 from it on, the
  // answer is 128 at distance 128 at once.  One byte short on either side,
  // a window that does not reach 128 back, or a period that does not divide
  // 128, and the walk must find the answer.
  const std::string run(256, 'a');
  const std::string short_ahead = std::string(128 + 127, 'a') + "y";
  std::string ab, abc;
  while (ab.size() < 256) ab += "ab";
  while (abc.size() < 129 + 128) abc += "abc";
  const FinderCase cases[] = {
      {"one value 128 behind, 128 ahead", laid_out(P + 300, {{P - 128, run}}), 0, 128, 128},
      {"ab 128 behind, 128 ahead", laid_out(P + 300, {{P - 128, ab}}), 0, 128, 128},
      {"127 behind", laid_out(P + 300, {{P - 127, run.substr(1)}}), 0, 127, 127},
      {"127 ahead", laid_out(P + 300, {{P - 128, short_ahead}}), 0, 127, 127},
      {"linked only 100 back", laid_out(P + 300, {{P - 128, run}}), P - 100, 100, 100},
      {"abc: 126 at 126, 128 only at 129", laid_out(P + 300, {{P - 129, abc}}), 0, 128, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fast_find(c);
  }
}

TEST(Chains, RemovalKeepsEveryOtherLinkIntact) {
  FinderFixture f(50);
  f.put(10, "ppqp");  // p at 10, 11, 13; q at 12
  f.link(10, 14);
  auto chain = [&](std::uint8_t b) {
    std::vector<std::int32_t> v;
    for (std::int32_t q = f.w.chain_head[b]; q != NIL_POS; q = f.w.chain_link[static_cast<std::size_t>(q)].next)
      v.push_back(q);
    return v;
  };
  f.w.chain_remove(30);  // in no chain
  EXPECT_EQ(chain('p'), (std::vector<std::int32_t>{13, 11, 10}));
  f.w.chain_remove(13);  // the head: the next older takes its place
  EXPECT_EQ(chain('p'), (std::vector<std::int32_t>{11, 10}));
  f.w.chain_remove(12);  // the only one
  EXPECT_TRUE(chain('q').empty());
  EXPECT_EQ(f.w.chain_head['q'], NIL_POS);
  f.w.chain_remove(10);  // the tail
  EXPECT_EQ(chain('p'), (std::vector<std::int32_t>{11}));
}

struct Decoded {
  std::int32_t result;
  Failure failure;
  Bytes out;
};

Decoded decode_tokens(const Tokens& tokens, std::int32_t raw_size, std::size_t capacity = SIZE_MAX) {
  Bytes stream = token_bytes_of(tokens);
  MemoryReader in(stream);
  FullWriter out(capacity, 8);
  Decoded d{};
  d.result = lz_decode(in, out, raw_size, d.failure);
  out.flush();
  d.out = out.stored;
  return d;
}

TEST(LzDecode, StopsAtRawSizeOnlyBetweenTokens) {
  const Tokens ten_a = {222, 222, 222, 222, 0, 0, 222, 222};
  struct Case {
    std::string name;
    Tokens tokens;
    std::int32_t raw_size;
    std::int32_t result;
    std::int32_t site;
    Bytes out;
  };
  const Case cases[] = {
      {"exact", ten_a, 10, 10, 0, Bytes(10, 'a')},
      {"match crosses raw_size", ten_a, 6, 8, 0, Bytes(8, 'a')},
      {"tokens run out", ten_a, 11, -1, site::TOKENS_RAN_OUT, Bytes(10, 'a')},
      {"raw_size 0", ten_a, 0, 0, 0, {}},
      {"raw_size negative", ten_a, -5, 0, 0, {}},
      {"stream ends after a length", {222, 0}, 11, -1, site::DISTANCE_TOKEN_MISSING, Bytes(1, 'a')},
      {"distance 1 repeats", {222, 0, -3}, 5, 5, 0, Bytes(5, 'a')},
      {"before the first byte", {0, 0}, 4, 4, 0, Bytes(4, 0)},
      {"distance 4096 is the slot itself", {222, 0, 4092}, 5, 5, 0, Bytes{'a', 0, 0, 0, 0}},
      {"length below 4 copies nothing", {222, -100, 5, 223}, 2, 2, 0, bytes_of("ab")},
      {"literal extremes", {125, 380}, 2, 2, 0, Bytes{0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode_tokens(c.tokens, c.raw_size);
    EXPECT_EQ(d.result, c.result);
    if (c.result < 0) {
      EXPECT_EQ(d.failure.err_site, c.site);
    }
    EXPECT_EQ(to_hex(d.out), to_hex(c.out));
  }
}

TEST(LzDecode, RefusesDistancesOutsideTheWindow) {
  // 4097 is one past the window; the largest token must not overflow.
  for (std::int32_t dist_token : {4093, 100000, INT32_MAX, -5, INT32_MIN}) {
    SCOPED_TRACE(dist_token);
    Decoded d = decode_tokens({222, 0, dist_token}, 5);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.failure.err_site, site::DISTANCE_OUTSIDE_WINDOW);
    EXPECT_EQ(to_hex(d.out), "61");
  }
}

TEST(LzDecode, ReportsTheOutputWriteThatFailed) {
  // The writer buffers 8 bytes: the ninth byte written needs a drain.
  Decoded lit = decode_tokens(literals("abcdefghij"), 10, 4);
  EXPECT_EQ(lit.failure.err_site, site::WRITE_LITERAL_BYTE);
  Decoded copy = decode_tokens(concat({literals("abcdefgh"), match(4, 8)}), 12, 4);
  EXPECT_EQ(copy.failure.err_site, site::WRITE_MATCH_BYTE);
  EXPECT_EQ(copy.failure.err_errno, ENOSPC);
}

}  // namespace
}  // namespace zubo::test
