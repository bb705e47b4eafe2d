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
#include <span>

#include "common/stream.h"

namespace zubo::fuzz {

// The most output one input may produce before the writer refuses more.
inline constexpr std::size_t OUTPUT_CAP = std::size_t{1} << 24;

// Counts what it is given and keeps a digest of it (FNV-1a), which tells
// two outputs apart without storing either.  It can take its bytes back,
// as a regular file can, or not, as a pipe cannot.
class CountingWriter final : public ByteWriter {
 public:
  static constexpr std::uint64_t EMPTY_DIGEST = 0xcbf29ce484222325u;
  explicit CountingWriter(bool can_roll_back = false, std::size_t cap = OUTPUT_CAP)
      : ByteWriter(1 << 12), can_roll_back_(can_roll_back), cap_(cap) {}
  bool can_roll_back() const override { return can_roll_back_; }
  std::size_t count = 0;                // bytes accepted
  std::uint64_t digest = EMPTY_DIGEST;  // of those bytes
  bool refused = false;                 // the cap was reached

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override {
    if (count + n > cap_) {
      refused = true;
      errno = EFBIG;
      return false;
    }
    count += n;
    for (std::size_t i = 0; i < n; ++i) digest = (digest ^ data[i]) * 0x100000001b3u;
    return true;
  }
  bool undo() override {
    count = 0;
    digest = EMPTY_DIGEST;
    return can_roll_back_;
  }
  bool can_roll_back_;
  std::size_t cap_;
};

// Bytes in memory that can be read only once, front to back, as from a
// pipe, in blocks of a few KiB.
class OnceReader final : public ByteReader {
 public:
  explicit OnceReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

 private:
  std::size_t underflow() override {
    constexpr std::size_t BLOCK = 4096;
    const std::size_t n = bytes_.size() - taken_ < BLOCK ? bytes_.size() - taken_ : BLOCK;
    pos_ = bytes_.data() + taken_;
    end_ = pos_ + n;
    taken_ += n;
    return n;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t taken_ = 0;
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
