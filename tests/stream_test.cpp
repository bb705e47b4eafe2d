// The streams: compressing and restoring piece by piece, against the whole
// operations.
//
// A stream must give exactly what the whole operation gives on a file of the
// same bytes, however its input and output room are cut: single bytes,
// random pieces, everything at once.  Compressed bytes are held to the
// reference sums; restored bytes and outcomes (count, site, errno) to the
// one-pass restorer and to the format's two stages run one after the other,
// over the corpus, the worked examples and damaged files.  The one thing a
// stream cannot do alike is take bytes back: before a failure of the bit
// stream it has handed out what it restored, and those bytes must be the
// replay of the tokens decoded before the damage, nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/sites.h"
#include "stream/stream_encoder.h"
#include "huff/huff_reference.h"
#include "lz/lz_reference.h"
#include "tests/support.h"
#include "zubo/zubo.h"

namespace zubo::test {
namespace {

// How a caller cuts its input or its output room: each call is offered the
// next size (of what is left).
class Pieces {
 public:
  static Pieces of(std::size_t n) { return Pieces(n, n, 0); }
  static Pieces random(std::size_t max, std::uint32_t seed) { return Pieces(1, max, seed); }
  std::size_t next() { return min_ == max_ ? min_ : std::uniform_int_distribution<std::size_t>(min_, max_)(rng_); }

 private:
  Pieces(std::size_t min, std::size_t max, std::uint32_t seed) : min_(min), max_(max), rng_(seed) {}
  std::size_t min_, max_;
  std::mt19937 rng_;
};

struct Plan {
  const char* name;
  Pieces in, out;
};

constexpr std::size_t ALL = std::size_t{1} << 30;

std::vector<Plan> plans() {
  return {
      {"single bytes in and out", Pieces::of(1), Pieces::of(1)},
      {"single bytes in, wide room", Pieces::of(1), Pieces::of(1 << 20)},
      {"all input at once, single bytes of room", Pieces::of(ALL), Pieces::of(1)},
      {"random small pieces", Pieces::random(300, 1), Pieces::random(300, 2)},
      {"random large pieces", Pieces::random(1 << 18, 3), Pieces::random(1 << 18, 4)},
      {"all at once", Pieces::of(ALL), Pieces::of(ALL)},
  };
}

struct Streamed {
  int status = 0;  // the last call's return: 1 or -1
  Result result;
  Bytes out;
  std::size_t in_used = 0;  // where the input stood at the end
};

// Drives a stream over `input` until it ends or fails.  Each call is offered
// the next piece of input beyond what was taken (all of it flagged as the
// end once the last byte is offered) and a fresh room of the next size.  A
// stream offered both must move; if it stands still, that is a hang.
template <class Step>
Streamed run_in_pieces(std::span<const std::uint8_t> input, Plan& plan, Step step) {
  Streamed s;
  InBuffer in{input.data(), 0, 0};
  Bytes room;
  int idle = 0;
  for (;;) {
    in.size = in.pos + std::min(plan.in.next(), input.size() - in.pos);
    room.resize(std::min<std::size_t>(plan.out.next(), std::size_t{1} << 24));
    OutBuffer out{room.data(), room.size(), 0};
    const std::size_t before = in.pos;
    s.status = step(out, in, in.size == input.size());
    s.out.insert(s.out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    if (s.status != 0) break;
    idle = in.pos == before && out.pos == 0 ? idle + 1 : 0;
    if (idle > 2) {
      ADD_FAILURE() << "the stream stands still at input byte " << in.pos;
      break;
    }
  }
  s.in_used = in.pos;
  return s;
}

Streamed restore_in_pieces(std::span<const std::uint8_t> file, Plan plan) {
  Decompressor d;
  Streamed s = run_in_pieces(file, plan, [&](OutBuffer& out, InBuffer& in, bool end) {
    return d.decompress(out, in, end);
  });
  s.result = d.result();
  return s;
}

Streamed compress_in_pieces(std::span<const std::uint8_t> input, Plan plan, Compressor c = Compressor()) {
  Streamed s = run_in_pieces(input, plan, [&](OutBuffer& out, InBuffer& in, bool end) {
    return c.compress(out, in, end);
  });
  s.result = c.result();
  return s;
}

// The replay of every token the format's entropy decoder writes before it
// stops, by the format's dictionary decoder: all a stream may have handed
// out when the bit stream fails.
Bytes replay_of_tokens_decoded(std::span<const std::uint8_t> file) {
  MemoryReader in(file);
  std::uint32_t raw_size, token_bytes;
  if (!in.get_u32(raw_size) || !in.get_u32(token_bytes)) return {};
  Bytes tokens, out;
  VectorWriter token_writer(tokens);
  Failure failure;
  huff_decode(in, token_writer, static_cast<std::int32_t>(token_bytes), failure);
  token_writer.flush();
  MemoryReader token_reader(tokens);
  VectorWriter out_writer(out);
  lz_decode(token_reader, out_writer, static_cast<std::int32_t>(raw_size), failure);
  out_writer.flush();
  return out;
}

// The stream, cut by each plan, ends as restoring the whole file does, and
// as the format's two stages do: the same count, or the same site and
// errno; the same bytes wherever the whole operation leaves any.
void expect_restores_as_whole(std::span<const std::uint8_t> file, std::vector<Plan> cuts) {
  Outcome whole = decompress(file);
  Outcome staged = decompress_by_stages(file);
  ASSERT_EQ(whole.result, staged.result);
  ASSERT_EQ(whole.failure.err_site, staged.failure.err_site);
  const Bytes provisional = whole.result < 0 && whole.out.empty() ? replay_of_tokens_decoded(file) : Bytes{};
  for (const Plan& plan : cuts) {
    SCOPED_TRACE(plan.name);
    Streamed s = restore_in_pieces(file, plan);
    ASSERT_EQ(s.result.count, whole.result) << "site " << s.result.site << ", whole " << whole.failure.err_site;
    EXPECT_EQ(s.status, whole.result < 0 ? -1 : 1);
    EXPECT_EQ(s.result.operation, "lzh_dec");
    if (whole.result < 0) {
      EXPECT_EQ(s.result.site, whole.failure.err_site);
      EXPECT_EQ(s.result.error_number, whole.failure.err_errno);
    }
    if (whole.result >= 0 || !whole.out.empty()) {
      EXPECT_TRUE(s.out == whole.out) << s.out.size() << " bytes, whole " << whole.out.size();
    } else {
      // The whole operation leaves nothing; the stream's bytes are provisional.
      EXPECT_TRUE(is_prefix(s.out, provisional)) << s.out.size() << " bytes";
    }
  }
}

// Two cuts for files tried by the thousand: the finest, and a random one.
std::vector<Plan> finest_and_random(std::uint32_t seed) {
  return {{"single bytes in and out", Pieces::of(1), Pieces::of(1)},
          {"random small pieces", Pieces::random(40, seed), Pieces::random(40, seed + 1)}};
}

// ---- The corpus -----------------------------------------------------------

std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const GoldenEntry& e : golden_entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

class CorpusStream : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusStream, CompressesToTheReferenceBytesInAnyPieces) {
  const Bytes original = read_file(corpus_file(GetParam()));
  const Outcome whole = compress(original);
  ASSERT_GE(whole.result, 0);
  for (Plan& plan : plans()) {
    SCOPED_TRACE(plan.name);
    Streamed s = compress_in_pieces(original, plan);
    ASSERT_EQ(s.status, 1) << "site " << s.result.site;
    EXPECT_EQ(sha256_hex(s.out), golden_sum(GetParam()));
    EXPECT_EQ(s.result.count, whole.result);
    EXPECT_EQ(s.in_used, original.size());
  }
}

TEST_P(CorpusStream, RestoresInAnyPiecesAndStopsBehindTheLastByte) {
  const Bytes original = read_file(corpus_file(GetParam()));
  Bytes file = compress(original).out;
  ASSERT_EQ(sha256_hex(file), golden_sum(GetParam()));
  const std::size_t file_size = file.size();
  // Bytes behind the compressed stream are never taken.
  const Bytes tail = random_bytes(100, 7);
  file.insert(file.end(), tail.begin(), tail.end());
  for (Plan& plan : plans()) {
    SCOPED_TRACE(plan.name);
    Streamed s = restore_in_pieces(file, plan);
    ASSERT_EQ(s.status, 1) << "site " << s.result.site;
    EXPECT_EQ(s.result.count, static_cast<std::int32_t>(original.size()));
    EXPECT_TRUE(s.out == original);
    EXPECT_EQ(s.in_used, file_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusStream, ::testing::ValuesIn(corpus_names()), [](const auto& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(CorpusStreamList, CoversEveryCorpusFile) {
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  EXPECT_EQ(corpus_names().size(), 21u);  // a list that failed to load would make the suite vanish
}

// ---- Worked examples and damaged files ------------------------------------

struct Example {
  const char* name;
  Bytes input;
  Bytes file;
  std::int32_t count;  // of compressing
};

std::vector<Example> examples() {
  std::vector<Example> all;
  for (const WorkedExample& ex : WORKED_EXAMPLES) all.push_back({ex.name.data(), ex.original(), ex.compressed(), ex.count});
  return all;
}

TEST(Streams, WorkedExamplesByteForByte) {
  for (const Example& ex : examples()) {
    for (Plan& plan : plans()) {
      SCOPED_TRACE(std::string(ex.name) + ", " + plan.name);
      Streamed c = compress_in_pieces(ex.input, plan);
      EXPECT_EQ(c.status, 1);
      EXPECT_EQ(c.result.count, ex.count);
      EXPECT_EQ(to_hex(c.out), to_hex(ex.file));
      Streamed d = restore_in_pieces(ex.file, plan);
      EXPECT_EQ(d.status, 1);
      EXPECT_EQ(d.result.count, static_cast<std::int32_t>(ex.input.size()));
      EXPECT_TRUE(d.out == ex.input);
      EXPECT_EQ(d.in_used, ex.file.size());
    }
  }
}

struct Sample {
  std::string name;
  Bytes file;
};

std::vector<Sample> damage_samples() {
  std::vector<Sample> samples;
  for (const Example& ex : examples()) samples.push_back({ex.name, ex.file});
  for (const char* name : {"grammar.lsp", "xargs.1"}) {
    Bytes file = compress(read_file(corpus_file(name))).out;
    EXPECT_EQ(sha256_hex(file), golden_sum(name));
    samples.push_back({name, file});
  }
  return samples;
}

TEST(DamagedStreams, CutAnywhereEndAsTheWholeFileCutThere) {
  for (const Sample& s : damage_samples()) {
    for (std::size_t n = 0; n < s.file.size(); ++n) {
      SCOPED_TRACE(s.name + " cut to " + std::to_string(n));
      expect_restores_as_whole(std::span(s.file).first(n),
                               n % 97 == 0 ? plans() : finest_and_random(static_cast<std::uint32_t>(n)));
      if (HasFailure()) return;
    }
  }
}

TEST(DamagedStreams, FlippedBitsEndAsTheWholeFile) {
  for (const Sample& s : damage_samples()) {
    const std::size_t bits = s.file.size() * 8;
    for (std::size_t bit = 0; bit < bits; bit += bit < 96 * 8 ? 1 : 13) {
      Bytes damaged = s.file;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      SCOPED_TRACE(s.name + " bit " + std::to_string(bit));
      expect_restores_as_whole(damaged, finest_and_random(static_cast<std::uint32_t>(bit)));
      if (HasFailure()) return;
    }
  }
}

TEST(DamagedStreams, HeaderFieldsThatLieEndAsTheWholeFile) {
  const std::uint32_t values[] = {0, 1, 4, 8, 12, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC};
  for (const Sample& s : damage_samples()) {
    for (HeaderField field : {HeaderField::RAW_SIZE, HeaderField::TOKEN_BYTES}) {
      const std::uint32_t original = header_field(s.file, field);
      std::vector<std::uint32_t> tries(std::begin(values), std::end(values));
      for (std::uint32_t delta : {1u, 2u, 4u, 8u}) tries.insert(tries.end(), {original + delta, original - delta});
      tries.push_back(original / 2);
      for (std::uint32_t value : tries) {
        const Bytes damaged = with_header_field(s.file, field, value);
        SCOPED_TRACE(s.name + (field == HeaderField::RAW_SIZE ? " raw_size " : " token_bytes ") + std::to_string(value));
        expect_restores_as_whole(damaged, plans());
        if (HasFailure()) return;
      }
    }
  }
}

// Small files made by hand, each reaching one outcome of the format.
TEST(DamagedStreams, HandMadeFilesReachEachOutcome) {
  struct Case {
    const char* name;
    const char* file;
    std::int32_t site;  // 0: success
  };
  const Case cases[] = {
      // 0x1f bytes: a literal/length tree of nothing but internal nodes.
      {"a stored tree with too many nodes", "00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                            "00 00 00 00 00 00 00 00",
       site::TREE_TOO_LARGE},
      {"a single-leaf tree whose count never meets 0", "00 00 00 00 04 00 00 00 01 04", site::SINGLE_LEAF_WITHOUT_END},
      {"a single-leaf tree whose matches meet the count", "04 00 00 00 08 00 00 00 01 04", 0},
      {"a single-leaf tree of literals", "03 00 00 00 0c 00 00 00 7d 05", 0},
      {"raw_size with no tokens to give it", "05 00 00 00 00 00 00 00 01 04", site::TOKENS_RAN_OUT},
      {"the trees alone", "00 00 00 00 00 00 00 00 01 04", 0},
      {"the trees cut in the second", "00 00 00 00 00 00 00 00 01", site::BIT_STREAM_ENDED},
      // A leaf numbered 381 leads back to the root: 100 branch bits, then
      // the literal, a code word longer than the bit buffer holds.
      {"a code word longer than the bit buffer", "01 00 00 00 04 00 00 00 f6 ed 2b 00 00 00 00 00 00 00 00 00 00 00 00 80",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = from_hex(c.file);
    Outcome whole = decompress(file);
    ASSERT_EQ(whole.result < 0 ? whole.failure.err_site : 0, c.site);  // the fixture reaches its outcome
    expect_restores_as_whole(file, plans());
  }
}

TEST(DamagedStreams, ADistanceOutsideTheWindowKeepsThePrefixBeforeIt) {
  // A far match, then its distance pushed past the window: class 13 is
  // never written by the encoder; the replay stops there, decoding goes on.
  Bytes original = random_bytes(5000, 3);
  original.insert(original.end(), original.begin() + 10, original.begin() + 200);
  const Bytes file = compress(original).out;
  int reached = 0;
  for (std::size_t bit = 8 * 8; bit < file.size() * 8; ++bit) {
    Bytes damaged = file;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Outcome whole = decompress(damaged);
    if (whole.result >= 0 || whole.failure.err_site != site::DISTANCE_OUTSIDE_WINDOW) continue;
    ++reached;
    SCOPED_TRACE(bit);
    expect_restores_as_whole(damaged, finest_and_random(static_cast<std::uint32_t>(bit)));
    if (HasFailure() || reached == 20) break;
  }
  EXPECT_GT(reached, 0) << "no flip reached a distance outside the window";
}

// ---- The restoring stream's own promises ----------------------------------

TEST(Decompressor, ACutStreamWaitsUntilToldTheInputHasEnded) {
  const Bytes file = compress(read_file(corpus_file("xargs.1"))).out;
  Decompressor d;
  Bytes room(1 << 16);
  InBuffer in{file.data(), file.size() - 1, 0};
  OutBuffer out{room.data(), room.size(), 0};
  EXPECT_EQ(d.decompress(out, in), 0);
  EXPECT_EQ(d.decompress(out, in), 0);
  EXPECT_EQ(d.result().count, -1);
  EXPECT_EQ(d.decompress(out, in, true), -1);
  EXPECT_EQ(d.result().site, site::BIT_STREAM_ENDED);
  EXPECT_EQ(d.result().error_number, 0);
  EXPECT_EQ(d.decompress(out, in, true), -1);  // and stays failed
}

TEST(Decompressor, BytesBeforeAFaultOfTheBitStreamAreHandedOutProvisionally) {
  // Cut one byte short: the whole operation leaves no output at all, the
  // stream has handed out what it restored before the end.
  const Bytes original = read_file(corpus_file("alice29.txt"));
  const Bytes file = compress(original).out;
  const std::span cut = std::span(file).first(file.size() - 1);
  EXPECT_TRUE(decompress(cut).out.empty());
  Streamed s = restore_in_pieces(cut, *plans().rbegin());
  EXPECT_EQ(s.status, -1);
  EXPECT_EQ(s.result.site, site::BIT_STREAM_ENDED);
  EXPECT_GT(s.out.size(), original.size() / 2);
  EXPECT_TRUE(is_prefix(s.out, original));
}

TEST(Decompressor, StreamsBackToBackRestoreOneAfterTheOther) {
  const Bytes first = read_file(corpus_file("grammar.lsp"));
  const Bytes second = read_file(corpus_file("xargs.1"));
  Bytes both = compress(first).out;
  const Bytes more = compress(second).out;
  both.insert(both.end(), more.begin(), more.end());
  InBuffer in{both.data(), both.size(), 0};
  for (const Bytes* expected : {&first, &second}) {
    Decompressor d;
    Bytes room(expected->size() + 100);
    OutBuffer out{room.data(), room.size(), 0};
    ASSERT_EQ(d.decompress(out, in, true), 1);
    room.resize(out.pos);
    EXPECT_TRUE(room == *expected);
  }
  EXPECT_EQ(in.pos, both.size());
}

// ---- The compressing stream's own promises --------------------------------

TEST(Compressor, SettingsAndASmallTokenBudgetKeepTheBytes) {
  // The scratch file takes the tokens past a budget far below the stream's.
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const Bytes original = read_file(corpus_file("ooffice"));
  TempDir dir;
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    LzhOptions options;
    options.threads = threads;
    options.spool_memory = 1 << 20;
    options.make_scratch = scratch_in(dir.path());
    StreamEncoder encoder(options);
    Plan plan{"random large pieces", Pieces::random(1 << 16, threads), Pieces::random(1 << 16, 5)};
    Streamed s = run_in_pieces(original, plan, [&](OutBuffer& out, InBuffer& in, bool end) {
      StreamIn i{static_cast<const std::uint8_t*>(in.src), in.size, in.pos};
      StreamOut o{static_cast<std::uint8_t*>(out.dst), out.size, out.pos};
      int r = encoder.encode(o, i, end);
      in.pos = i.pos;
      out.pos = o.pos;
      return r;
    });
    ASSERT_EQ(s.status, 1) << "site " << encoder.failure().err_site;
    EXPECT_EQ(sha256_hex(s.out), golden_sum("ooffice"));
  }
}

TEST(Compressor, FailuresReachTheCaller) {
  struct Case {
    const char* name;
    ScratchOpener scratch;
    std::int64_t max_input;
    std::int32_t site;
    int error_number;
  };
  const Case cases[] = {
      {"no scratch file", [] { errno = EMFILE; return static_cast<std::FILE*>(nullptr); }, MAX_RAW_SIZE,
       site::ENC_SCRATCH_CREATE, EMFILE},
      {"no memory for the scratch file", []() -> std::FILE* { throw std::bad_alloc(); }, MAX_RAW_SIZE,
       site::ENC_NO_MEMORY, ENOMEM},
      {"more input than the header holds", {}, 1000, site::INPUT_GREW_TOO_LARGE, 0},
  };
  const Bytes input = random_bytes(5000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LzhOptions options;
    options.make_scratch = c.scratch;
    options.limits.max_input = c.max_input;
    StreamEncoder encoder(options);
    Bytes room(1 << 16);
    StreamIn in{input.data(), input.size(), 0};
    StreamOut out{room.data(), room.size(), 0};
    EXPECT_EQ(encoder.encode(out, in, true), -1);
    EXPECT_EQ(encoder.result(), -1);
    EXPECT_EQ(encoder.failure().err_site, c.site);
    EXPECT_EQ(encoder.failure().err_errno, c.error_number);
    EXPECT_EQ(out.pos, 0u);  // the header waits for the input's end, so nothing came out
    EXPECT_EQ(encoder.encode(out, in, true), -1);  // and it stays failed
  }
}

TEST(Compressor, WhatTheWorkerThrowsIsThrownToTheCaller) {
  LzhOptions options;
  options.make_scratch = []() -> std::FILE* { throw std::runtime_error("scratch opener"); };
  StreamEncoder encoder(options);
  Bytes room(100);
  StreamIn in{};
  StreamOut out{room.data(), room.size(), 0};
  EXPECT_THROW(encoder.encode(out, in, true), std::runtime_error);
  EXPECT_EQ(encoder.encode(out, in, true), -1);
}

TEST(Compressor, AScratchFolderThatCannotHoldOneFails) {
  Options options;
  options.scratch_dir = "/nonexistent/folder";
  const Bytes input = bytes_of("hello");
  Streamed s = compress_in_pieces(input, *plans().rbegin(), Compressor(options));
  EXPECT_EQ(s.status, -1);
  EXPECT_EQ(s.result.operation, "lzh_enc");
  EXPECT_EQ(s.result.site, site::ENC_SCRATCH_CREATE);
  EXPECT_EQ(s.result.error_number, ENOENT);
}

TEST(Compressor, StopsWhereverItIsLeft) {
  // Destroyed while it takes input, while it waits for more, and while its
  // output waits for room: each returns, and its thread is joined.
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const Bytes input = read_file(corpus_file("kennedy.xls"));
  const std::pair<std::size_t, bool> cases[] = {
      {1000, false}, {input.size() / 2, false}, {input.size(), false}, {input.size(), true}};
  for (auto [offered, end] : cases) {
    SCOPED_TRACE(std::to_string(offered) + (end ? ", ended" : ""));
    Compressor c;
    Bytes room(10);
    InBuffer in{input.data(), offered, 0};
    OutBuffer out{room.data(), room.size(), 0};
    EXPECT_EQ(c.compress(out, in, end), 0);
    EXPECT_EQ(in.pos, offered);
    EXPECT_EQ(out.pos, end ? room.size() : 0u);  // once ended, output waits for room
  }
}

TEST(Compressor, ProgressIsToldOnTheCallersThreadAfterTheSettingsAreGone) {
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const Bytes input = read_file(corpus_file("world192.txt"));
  std::vector<Progress> heard;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  auto stream = [&] {
    Options options;
    options.progress = [&](const Progress& p) {
      elsewhere |= std::this_thread::get_id() != caller;
      heard.push_back(p);
    };
    return Compressor(options);
  };
  Streamed s = compress_in_pieces(input, *plans().rbegin(), stream());
  ASSERT_EQ(s.status, 1);
  EXPECT_FALSE(elsewhere);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().bytes_in, input.size());
  EXPECT_EQ(heard.back().bytes_out, 8 + static_cast<std::uint64_t>(s.result.count));  // header and whole bytes
}

TEST(Streams, BuffersThatDescribeNoMemoryAreRefusedForGood) {
  std::uint8_t byte = 0;
  struct Case {
    const char* name;
    InBuffer in;
    OutBuffer out;
  };
  const Case cases[] = {
      {"input position past its size", {&byte, 1, 2}, {&byte, 1, 0}},
      {"output position past its size", {&byte, 1, 0}, {&byte, 0, 1}},
      {"no input bytes under a size", {nullptr, 5, 0}, {&byte, 1, 0}},
      {"no room under a size", {&byte, 1, 0}, {nullptr, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decompressor d;
    Compressor e;
    InBuffer in = c.in;
    OutBuffer out = c.out;
    EXPECT_EQ(d.decompress(out, in), -1);
    EXPECT_EQ(e.compress(out, in, false), -1);
    EXPECT_EQ(in.pos, c.in.pos);  // nothing taken
    for (const Result& r : {d.result(), e.result()}) {
      EXPECT_EQ(r.count, -1);
      EXPECT_EQ(r.site, 0);
      EXPECT_EQ(r.error_number, EINVAL);
    }
    InBuffer sound{&byte, 1, 0};
    OutBuffer room{&byte, 1, 0};
    EXPECT_EQ(d.decompress(room, sound, true), -1);
    EXPECT_EQ(e.compress(room, sound, true), -1);
  }
}

TEST(Streams, ManyAtOnceEachGiveTheirOwnBytes) {
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const char* names[] = {"alice29.txt", "kennedy.xls", "ptt5", "sum"};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (const char* name : names) {
    threads.emplace_back([&right, name] {
      const Bytes original = read_file(corpus_file(name));
      Streamed c = compress_in_pieces(original, plans()[3]);
      Streamed d = restore_in_pieces(c.out, plans()[3]);
      if (sha256_hex(c.out) == golden_sum(name) && d.out == original) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 4);
}

}  // namespace
}  // namespace zubo::test
