// What every fuzz harness shares: an output that only counts, and a check
// that turns a broken promise into a crash libFuzzer records.
//
// A harness must never trade the decoder's honesty for speed, so nothing
// here shortens or softens a decode.  The one limit is on the harness side:
// a few bytes of hostile input may legitimately ask for a large output (a
// match of 128 bytes costs as little as one bit), and a fuzzer that stored
// or waited for all of it would spend its time writing instead of
// searching.  The output is therefore counted, not kept, and refused past a
// cap the way a full disk refuses it; the decoder must then report a write
// failure like any other.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "common/stream.h"

namespace zubo::fuzz {

// The most output one input may produce before the writer refuses more.
inline constexpr std::size_t OUTPUT_CAP = std::size_t{1} << 24;

class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(std::size_t cap = OUTPUT_CAP) : ByteWriter(1 << 12), cap_(cap) {}
  std::size_t count = 0;      // bytes accepted
  bool refused = false;       // the cap was reached

 private:
  bool sink(const std::uint8_t*, std::size_t n) override {
    if (count + n > cap_) {
      refused = true;
      errno = EFBIG;
      return false;
    }
    count += n;
    return true;
  }
  std::size_t cap_;
};

[[noreturn]] inline void broken(const char* what, long long a, long long b) {
  std::fprintf(stderr, "zubo fuzz: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

#define ZUBO_FUZZ_CHECK(cond, a, b) \
  do {                              \
    if (!(cond)) ::zubo::fuzz::broken(#cond, static_cast<long long>(a), static_cast<long long>(b)); \
  } while (0)

inline bool one_of(std::int32_t site, std::initializer_list<std::int32_t> sites) {
  for (std::int32_t s : sites)
    if (s == site) return true;
  return false;
}

}  // namespace zubo::fuzz
