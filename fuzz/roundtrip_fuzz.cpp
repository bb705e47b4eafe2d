// Compression of arbitrary bytes, then decompression of the result.
//
// This is the promise a user relies on most: whatever goes in comes back,
// byte for byte, and the compressor says so only when it is true.  The
// harness also holds the container to its layout: the header records the
// input's size, and the file is the header, the counted whole bytes of the
// bit stream, and at most one partial byte.  The same bytes compressed as a
// stream, offered and drained in pieces drawn from a hash of the input,
// must give the same file and count.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "container/lzh.h"
#include "stream/stream_encoder.h"
#include "fuzz/harness.h"

namespace {

std::vector<std::uint8_t> compress_as_stream(std::span<const std::uint8_t> input, std::int32_t& count) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (std::uint8_t b : input) hash = (hash ^ b) * 1099511628211ull;
  std::mt19937_64 rng(hash);
  const std::size_t max = hash % 3 == 0 ? 1 : hash % 3 == 1 ? 64 : 1 << 16;
  zubo::StreamEncoder encoder;
  zubo::StreamIn in{input.data(), 0, 0};
  std::vector<std::uint8_t> out, room;
  int r;
  do {
    in.size = in.pos + std::min<std::size_t>(1 + rng() % max, input.size() - in.pos);
    room.resize(1 + rng() % max);
    zubo::StreamOut o{room.data(), room.size(), 0};
    r = encoder.encode(o, in, in.size == input.size());
    out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(o.pos));
  } while (r == zubo::STREAM_MORE);
  count = encoder.result();
  ZUBO_FUZZ_CHECK(r == zubo::STREAM_ENDED, r, encoder.failure().err_site);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  std::span<const std::uint8_t> input(data, size);

  std::vector<std::uint8_t> packed;
  {
    MemoryReader in(input);
    VectorWriter out(packed);
    Failure failure;
    std::int32_t count = lzh_enc(in, out, failure);
    ZUBO_FUZZ_CHECK(count >= 0, count, failure.err_site);
    ZUBO_FUZZ_CHECK(packed.size() == 8 + static_cast<std::size_t>(count) ||
                        packed.size() == 9 + static_cast<std::size_t>(count),
                    packed.size(), count);
    std::uint32_t raw_size = std::uint32_t{packed[0]} | std::uint32_t{packed[1]} << 8 |
                             std::uint32_t{packed[2]} << 16 | std::uint32_t{packed[3]} << 24;
    ZUBO_FUZZ_CHECK(raw_size == size, raw_size, size);
    std::int32_t streamed_count = -1;
    std::vector<std::uint8_t> streamed = compress_as_stream(input, streamed_count);
    ZUBO_FUZZ_CHECK(streamed_count == count, streamed_count, count);
    ZUBO_FUZZ_CHECK(streamed == packed, streamed.size(), packed.size());
  }

  std::vector<std::uint8_t> restored;
  MemoryReader in(packed);
  VectorWriter out(restored);
  Failure failure;
  std::int32_t result = lzh_dec(in, out, failure);
  ZUBO_FUZZ_CHECK(result == static_cast<std::int32_t>(size), result, failure.err_site);
  ZUBO_FUZZ_CHECK(restored.size() == size, restored.size(), size);
  for (std::size_t i = 0; i < size; ++i) ZUBO_FUZZ_CHECK(restored[i] == data[i], i, restored[i]);
  return 0;
}
