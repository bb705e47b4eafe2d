// Compression and restoring into buffers the caller owns.
//
// The promises of the buffer calls: a buffer of compress_bound(n) bytes
// takes the compressed form of any n bytes; a buffer one byte shorter than
// the result is refused with the site of its own and is never written past
// (each buffer is a heap block of exactly its capacity, so AddressSanitizer
// sees a byte beyond it); and the header's size is the room a restore
// needs.  The bytes themselves are held against the container's own
// in-memory calls, which the other harnesses hold against the format.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "container/lzh.h"
#include "fuzz/harness.h"
#include "zubo/zubo.h"

namespace {

// A heap block of exactly n bytes (at least one, so that it is a block).
std::unique_ptr<std::uint8_t[]> block(std::size_t n) { return std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  std::span<const std::uint8_t> input(data, size);
  zubo::Options one_thread;
  one_thread.threads = 1;

  std::vector<std::uint8_t> expected;
  {
    MemoryReader in(input);
    VectorWriter out(expected);
    Failure failure;
    ZUBO_FUZZ_CHECK(lzh_enc(in, out, failure) >= 0, failure.err_site, size);
  }

  const std::size_t bound = compress_bound(size);
  ZUBO_FUZZ_CHECK(expected.size() <= bound, expected.size(), bound);
  auto packed = block(bound);
  std::size_t packed_size = 0;
  Result r = compress(input, {packed.get(), bound}, packed_size, one_thread);
  ZUBO_FUZZ_CHECK(r.ok() && packed_size == expected.size(), r.site, packed_size);
  for (std::size_t i = 0; i < packed_size; ++i) ZUBO_FUZZ_CHECK(packed[i] == expected[i], i, packed[i]);

  auto short_packed = block(packed_size - 1);
  std::size_t short_size = 0;
  r = compress(input, {short_packed.get(), packed_size - 1}, short_size, one_thread);
  ZUBO_FUZZ_CHECK(!r.ok() && r.site == DST_TOO_SMALL_SITE, r.count, r.site);
  ZUBO_FUZZ_CHECK(short_size < packed_size, short_size, packed_size);

  const std::int64_t announced = raw_size({packed.get(), packed_size});
  ZUBO_FUZZ_CHECK(announced == static_cast<std::int64_t>(size), announced, size);
  auto restored = block(size);
  std::size_t restored_size = 0;
  r = decompress({packed.get(), packed_size}, {restored.get(), size}, restored_size, one_thread);
  ZUBO_FUZZ_CHECK(r.ok() && restored_size == size, r.site, restored_size);
  for (std::size_t i = 0; i < size; ++i) ZUBO_FUZZ_CHECK(restored[i] == data[i], i, restored[i]);

  if (size != 0) {
    auto short_restored = block(size - 1);
    r = decompress({packed.get(), packed_size}, {short_restored.get(), size - 1}, restored_size, one_thread);
    ZUBO_FUZZ_CHECK(!r.ok() && r.site == DST_TOO_SMALL_SITE, r.count, r.site);
  }
  return 0;
}
