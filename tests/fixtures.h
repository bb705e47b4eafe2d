// Inputs that tests, fuzzers and benchmarks share: the worked examples of
// the format, pseudo-random bytes and a random block repeated.  Only the
// standard library: the fuzz harnesses and benchmarks include this too,
// without the test framework.
//
// The generator is a xorshift, seeded by the caller: the inputs are the
// same on every machine and in every run, so a failure reproduces, and a
// regression input once found stays the input it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zubo::test {

using Bytes = std::vector<std::uint8_t>;

// Bytes written in hex, "04 10 40" or "041040"; anything but hex digits
// is skipped.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// Small inputs with the compressed file the format defines for each, byte
// by byte, and the count compression returns.
struct WorkedExample {
  std::string_view name;
  std::string_view input;
  std::string_view compressed_hex;
  std::int32_t count;

  Bytes original() const { return Bytes(input.begin(), input.end()); }
  Bytes compressed() const { return from_hex(compressed_hex); }
};
inline constexpr WorkedExample WORKED_EXAMPLES[] = {
    {"empty", "", "00 00 00 00 00 00 00 00 01 04", 2},
    {"A", "A", "01 00 00 00 04 00 00 00 04 10 40 5f 41", 4},
    {"abcdabcd", "abcdabcd", "08 00 00 00 18 00 00 00 04 30 9c df 04 d7 1b 41 10 bc 49", 10},
};

// The worked example of this name.
inline const WorkedExample& worked_example(std::string_view name) {
  for (const WorkedExample& example : WORKED_EXAMPLES)
    if (example.name == name) return example;
  throw std::out_of_range("no worked example " + std::string(name));
}

// The two fields of the header, each 4 bytes, least significant first:
// the restored size, read as signed, and the token stream's length in
// bytes, which counts modulo 2^32.
enum class HeaderField : std::size_t { RAW_SIZE = 0, TOKEN_BYTES = 4 };

inline std::uint32_t header_field(std::span<const std::uint8_t> file, HeaderField field) {
  const auto at = static_cast<std::size_t>(field);
  return std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 | std::uint32_t{file[at + 2]} << 16 |
         std::uint32_t{file[at + 3]} << 24;
}

// A compressed file whose header says `value` in `field`: damage that
// nothing in the format can tell from a sound file.
inline Bytes with_header_field(Bytes file, HeaderField field, std::uint32_t value) {
  const auto at = static_cast<std::size_t>(field);
  for (std::size_t i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return file;
}

// n pseudo-random bytes; the same seed gives the same bytes.
inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// `unit` over and over, up to `total` bytes.
inline Bytes repeated(std::span<const std::uint8_t> unit, std::size_t total) {
  Bytes out;
  out.reserve(total + unit.size());
  while (out.size() < total) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(total);
  return out;
}

// A random block of `block` bytes repeated up to `total` bytes: after its
// first copy, the dictionary coder makes nothing but long matches of it
// (when the block fits the window) or nothing but literals (when it does
// not).
inline Bytes repeated_block(std::size_t block, std::size_t total, std::uint32_t seed) {
  return repeated(random_bytes(block, seed), total);
}

// An input of `size` bytes, 3973 to 4096, whose last match is decided by
// the window byte that stands where input byte 4096 would go: the byte the
// ring held there from its first lap, input byte 0.  It ends in ABCD, the
// lookahead then holds the zeros the window started with up to that
// place; two earlier ABCDs are followed by as many zeros, the nearer one
// then by R and the farther by Q, which is byte 0.  The farther candidate
// is one byte longer, and stays chosen when the match is cut to the 4
// bytes left: the last token is (4, size - 1004).  The bytes before the
// three ABCDs differ, so that no match starts earlier.
inline Bytes first_lap_end(std::size_t size) {
  if (size < 3973 || size > 4096) throw std::out_of_range("the first lap ends within 124 bytes of 4096");
  Bytes b = random_bytes(size, 31);
  const std::size_t zeros = 4096 - size;
  auto put = [&](std::size_t at, std::uint8_t before, std::uint8_t last) {
    b[at - 1] = before;
    std::copy_n("ABCD", 4, b.begin() + static_cast<std::ptrdiff_t>(at));
    if (at + 4 == size) return;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 4), zeros, std::uint8_t{0});
    b[at + 4 + zeros] = last;
  };
  b[0] = 'Q';
  put(1000, '1', 'Q');
  put(2000, '2', 'R');
  put(size - 4, '3', 0);
  return b;
}

// Whether `part` is where `whole` begins: what an output that failed part
// way must hold.
inline bool is_prefix(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace zubo::test
