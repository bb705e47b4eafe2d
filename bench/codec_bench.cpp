// Microbenchmarks of the hot stages, in memory, on a few kinds of input:
// the dictionary encoder (on one thread and on two), the entropy encoder,
// the whole compression and the whole restoration, and both again as
// streams fed and drained in 64 KiB pieces.
//
//   cmake --workflow --preset build && build/release/bench/codec_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "container/lzh.h"
#include "tokens/token_spool.h"
#include "huff/huff_reference.h"
#include "lz/lz_reference.h"
#include "tests/fixtures.h"
#include "zubo/zubo.h"

namespace {

using zubo::test::Bytes;
using zubo::test::random_bytes;
using zubo::test::repeated_block;

// Reads the named corpus file whole; a file that cannot be opened yields empty Bytes, since the
// failed stream's buffer reports its end at once.
Bytes corpus(const char* name) {
  std::ifstream f(std::string(ZUBO_SHARED_DIR) + "/corpus/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The inputs, made once.
const Bytes& input(int which) {
  // Built once, on the first call, and shared by every benchmark; the order must match NAMES,
  // since both are indexed by range(0), and 16 << 20 is 16 MiB.
  static const Bytes inputs[] = {corpus("dickens"), corpus("mr"), corpus("ooffice"), random_bytes(16 << 20, 1),
                                 repeated_block(3969, 16 << 20, 99), Bytes(16 << 20, 0)};
  // No bounds check: which must lie in 0..5, the only values the registrations below pass.
  return inputs[which];
}
const char* const NAMES[] = {"dickens", "mr", "ooffice", "random", "block3969", "zeros"};

void set_input(benchmark::State& state, const Bytes& in) {
  // Called after the loop, when iterations() holds the final count, so throughput is reported per
  // input byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetLabel(NAMES[state.range(0)]);
}

void BM_DictionaryEncoder(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  zubo::LzLimits limits;
  // A segment as long as the whole input leaves one segment, which the range(1) == 1 runs use for
  // the single-thread figure; 2 keeps the default limits.
  if (state.range(1) == 1) limits.segment = static_cast<std::int64_t>(in.size());  // one thread
  for (auto _ : state) {
    zubo::MemoryReader reader(in);
    zubo::TokenSpool spool;
    zubo::TokenCounts counts;
    zubo::LzEncodeResult result;
    zubo::Failure failure;
    zubo::Workers workers(0);
    if (zubo::lz_encode(reader, spool, counts, result, failure, limits, workers) != 0) state.SkipWithError("lz_encode failed");
    benchmark::DoNotOptimize(result);
  }
  set_input(state, in);
}
// Six inputs times two settings give twelve runs.
BENCHMARK(BM_DictionaryEncoder)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EntropyEncoder(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  zubo::MemoryReader reader(in);
  zubo::TokenSpool spool;
  zubo::TokenCounts counts;
  zubo::LzEncodeResult result;
  zubo::Failure failure;
  zubo::Workers workers(0);
  // The dictionary stage runs once, outside the timed loop, so only huff_encode is measured; its
  // return is not checked.
  zubo::lz_encode(reader, spool, counts, result, failure, {}, workers);
  auto tables = std::make_unique<zubo::CodeTables>();
  for (auto _ : state) {
    // Rewinding is needed because each iteration reads the same tokens from their start.
    spool.rewind();
    Bytes out;
    zubo::VectorWriter writer(out);
    std::int32_t count;
    if (zubo::huff_encode(spool, counts, writer, count, *tables, failure, workers) != 0) state.SkipWithError("huff_encode failed");
    // Flushing makes the buffered tail part of the timed work and of out.
    writer.flush();
    benchmark::DoNotOptimize(out.data());
  }
  set_input(state, in);
}
BENCHMARK(BM_EntropyEncoder)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_Compress(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Bytes out;
    if (!zubo::compress(in, out).ok()) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_input(state, in);
}
BENCHMARK(BM_Compress)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  Bytes packed;
  zubo::compress(in, packed);
  for (auto _ : state) {
    Bytes out;
    // Reserving up front keeps the vector's growth out of the timing.
    out.reserve(in.size());
    if (!zubo::decompress(packed, out).ok()) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_input(state, in);
}
BENCHMARK(BM_Restore)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pieces a streaming caller offers: 64 KiB of input, 64 KiB of room,
// the room emptied (as a consumer would) after every call.
constexpr std::size_t PIECE = 64 << 10;

// Offers at most PIECE bytes beyond what the step has consumed, so a 150 KiB input with every byte
// taken is offered 64, 128, then 150 KiB, the last with end set; room is reset to position 0 each
// call, and the loop ends on the first nonzero return, with 1 counted as success.
template <class Stream, class Step>
bool stream_through(const Bytes& in, Stream& stream, Step step) {
  Bytes room(PIECE);
  zubo::InBuffer src{in.data(), 0, 0};
  for (;;) {
    src.size = std::min(in.size(), src.pos + PIECE);
    zubo::OutBuffer dst{room.data(), room.size(), 0};
    int r = step(stream, dst, src, src.size == in.size());
    benchmark::DoNotOptimize(room.data());
    if (r != 0) return r == 1;
  }
}

void BM_StreamCompress(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh stream each iteration, so its creation is timed along with the work.
    zubo::Compressor c;
    if (!stream_through(in, c, [](auto& s, auto& out, auto& src, bool end) { return s.compress(out, src, end); }))
      state.SkipWithError("stream compression failed");
  }
  set_input(state, in);
}
BENCHMARK(BM_StreamCompress)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamRestore(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  Bytes packed;
  zubo::compress(in, packed);
  for (auto _ : state) {
    zubo::Decompressor d;
    if (!stream_through(packed, d, [](auto& s, auto& out, auto& src, bool end) { return s.decompress(out, src, end); }))
      state.SkipWithError("stream restore failed");
  }
  set_input(state, in);
}
BENCHMARK(BM_StreamRestore)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
