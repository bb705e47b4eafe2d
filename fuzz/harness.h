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
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/byte_io.h"

namespace zubo::fuzz {

// The most output one input may produce before the writer refuses more.
inline constexpr std::size_t OUTPUT_CAP = std::size_t{1} << 24;

// Counts what it is given and keeps a digest of it, which tells two
// outputs apart without storing either: FNV-1a over 8-byte words of the
// whole output, whatever the blocks it came in, so that hashing the 16 MiB
// a hostile input may ask for costs little.  It can take its bytes back, as
// a regular file can, or not, as a pipe cannot.
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(bool can_roll_back = false, std::size_t cap = OUTPUT_CAP)
      : ByteWriter(1 << 12), can_roll_back_(can_roll_back), cap_(cap) {}
  bool can_roll_back() const override { return can_roll_back_; }
  std::size_t count = 0;  // bytes accepted
  bool refused = false;   // the cap was reached
  std::uint64_t digest() const { return (words_ ^ partial_) * PRIME; }

 private:
  static constexpr std::uint64_t BASIS = 0xcbf29ce484222325u;
  static constexpr std::uint64_t PRIME = 0x100000001b3u;
  void take_byte(std::uint8_t b) {
    partial_ |= std::uint64_t{b} << (8 * (count_in_word_++));
    if (count_in_word_ == 8) take_word();
  }
  void take_word() {
    words_ = (words_ ^ partial_) * PRIME;
    partial_ = 0;
    count_in_word_ = 0;
  }
  bool sink(const std::uint8_t* data, std::size_t n) override {
    if (count + n > cap_) {
      refused = true;
      errno = EFBIG;
      return false;
    }
    count += n;
    for (; n != 0 && count_in_word_ != 0; --n) take_byte(*data++);
    for (; n >= 8; n -= 8, data += 8) {
      std::memcpy(&partial_, data, 8);
      take_word();
    }
    for (; n != 0; --n) take_byte(*data++);
    return true;
  }
  bool undo() override {
    count = 0;
    words_ = BASIS;
    partial_ = 0;
    count_in_word_ = 0;
    return can_roll_back_;
  }
  bool can_roll_back_;
  std::size_t cap_;
  std::uint64_t words_ = BASIS;
  std::uint64_t partial_ = 0;
  int count_in_word_ = 0;
};

// An output that takes `capacity` bytes and refuses the rest, as a full
// disk does (taking what fits of the write it refuses), in blocks of
// `block` bytes as a C stream buffered so hands them on.  It keeps the
// count and digest of what it took, as CountingWriter does.
class RefusingWriter final : public ByteWriter {
 public:
  RefusingWriter(std::size_t capacity, std::size_t block, bool can_roll_back)
      : ByteWriter(block), capacity_(capacity), kept_(can_roll_back) {}
  bool can_roll_back() const override { return kept_.can_roll_back(); }
  std::size_t count() {
    kept_.flush();
    return kept_.count;
  }
  std::uint64_t digest() {
    kept_.flush();
    return kept_.digest();
  }

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override {
    kept_.flush();
    const std::size_t room = capacity_ - kept_.count;
    if (n <= room) return kept_.write(data, n);
    kept_.write(data, room);
    partly_taken(room);
    errno = ENOSPC;
    return false;
  }
  bool undo() override { return kept_.roll_back(); }
  std::size_t capacity_;
  CountingWriter kept_;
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

// Differential harnesses run the reference stages, which keep every token
// and every output byte in memory.  So that a few hostile bytes cannot ask
// them for gigabytes (a single-leaf tree reads no bit for its tokens), the
// header's raw_size is capped at 1 MiB and token_bytes at 4 MiB, rewritten
// before any decoder runs.  The cap on token_bytes is a multiple of 8, so it
// keeps whether the count can meet 0 after a whole literal or match.
inline constexpr std::uint32_t RAW_SIZE_CAP = 1 << 20;
inline constexpr std::uint32_t TOKEN_BYTES_CAP = 1 << 22;

inline void cap_header(std::vector<std::uint8_t>& file) {
  auto field = [&](std::size_t at) {
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<std::uint32_t>(file[at + 3]) << 24;
  };
  auto set_field = [&](std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  if (file.size() >= 4) {
    std::uint32_t raw_size = field(0);
    if (static_cast<std::int32_t>(raw_size) > static_cast<std::int32_t>(RAW_SIZE_CAP)) set_field(0, raw_size % RAW_SIZE_CAP);
  }
  if (file.size() >= 8) {
    std::uint32_t token_bytes = field(4);
    if (token_bytes > TOKEN_BYTES_CAP) set_field(4, token_bytes % TOKEN_BYTES_CAP);
  }
}

}  // namespace zubo::fuzz
