// Microbenchmarks of the hot stages, in memory, on a few kinds of input:
// the dictionary encoder (on one thread and on two), the entropy encoder,
// the whole compression and the whole restoration.
//
//   cmake --workflow --preset build && build/release/bench/codec_bench
#include <benchmark/benchmark.h>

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
#include "zubo/zubo.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes corpus(const char* name) {
  std::ifstream f(std::string(ZUBO_SHARED_DIR) + "/corpus/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

Bytes repeated_block(std::size_t block, std::size_t total) {
  Bytes unit = random_bytes(block, 99), out;
  while (out.size() < total) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(total);
  return out;
}

// The inputs, made once.
const Bytes& input(int which) {
  static const Bytes inputs[] = {corpus("dickens"), corpus("mr"), corpus("ooffice"), random_bytes(16 << 20, 1),
                                 repeated_block(3969, 16 << 20), Bytes(16 << 20, 0)};
  return inputs[which];
}
const char* const NAMES[] = {"dickens", "mr", "ooffice", "random", "block3969", "zeros"};

void set_input(benchmark::State& state, const Bytes& in) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetLabel(NAMES[state.range(0)]);
}

void BM_DictionaryEncoder(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  zubo::LzLimits limits;
  if (state.range(1) == 1) limits.segment = static_cast<std::int64_t>(in.size());  // one thread
  for (auto _ : state) {
    zubo::MemoryReader reader(in);
    zubo::TokenSpool spool;
    zubo::TokenCounts counts;
    zubo::LzEncodeResult result;
    zubo::Failure failure;
    if (zubo::lz_encode(reader, spool, counts, result, failure, limits) != 0) state.SkipWithError("lz_encode failed");
    benchmark::DoNotOptimize(result);
  }
  set_input(state, in);
}
BENCHMARK(BM_DictionaryEncoder)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EntropyEncoder(benchmark::State& state) {
  const Bytes& in = input(static_cast<int>(state.range(0)));
  zubo::MemoryReader reader(in);
  zubo::TokenSpool spool;
  zubo::TokenCounts counts;
  zubo::LzEncodeResult result;
  zubo::Failure failure;
  zubo::lz_encode(reader, spool, counts, result, failure);
  auto tables = std::make_unique<zubo::CodeTables>();
  for (auto _ : state) {
    spool.rewind();
    Bytes out;
    zubo::VectorWriter writer(out);
    std::int32_t count;
    if (zubo::huff_encode(spool, counts, writer, count, *tables, failure) != 0) state.SkipWithError("huff_encode failed");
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
    out.reserve(in.size());
    if (!zubo::decompress(packed, out).ok()) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_input(state, in);
}
BENCHMARK(BM_Restore)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
