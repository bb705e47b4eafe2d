// Compression of arbitrary bytes, then decompression of the result.
//
// This is the promise a user relies on most: whatever goes in comes back,
// byte for byte, and the compressor says so only when it is true.  The
// harness also holds the container to its layout: the header records the
// input's size, and the file is the header, the counted whole bytes of the
// bit stream, and at most one partial byte.
#include <cstdint>
#include <span>
#include <vector>

#include "container/lzh.h"
#include "fuzz/harness.h"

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
