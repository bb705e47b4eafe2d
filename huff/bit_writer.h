// Writing the bit stream: bit fields -> bytes, least significant bit first.
//
// A field is stored from its bit 0 upward and each byte fills from its bit 0
// to its bit 7, with no alignment anywhere, so a field can start at any bit
// and span any number of bytes.  The writer emits a byte in the very call
// that completes it; the incomplete last byte waits until the stream is
// finished.  huff/bit_reader.h reads the fields back.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/failure.h"
#include "common/byte_io.h"
#include "huff/bits.h"

namespace zubo {

class BitWriter {
 public:
  BitWriter(ByteWriter& out, Failure& failure) : out_(out), failure_(failure) {}

  // Appends the low n bits of value; n <= 0 appends nothing.  Returns 0, or
  // -1 with the failure record filled.
  //
  // The pending bits and the new field are merged into one 64-bit word, all
  // of it is stored, and the output advances by the whole bytes it holds:
  // the same bytes as a bit at a time, with no loop.
  int put_bits(std::int32_t n, std::uint32_t value) {
    if (n <= 0) return 0;
    if (n > MAX_FIELD_BITS) return refuse_width();
    std::uint64_t field = value & ((std::uint64_t{1} << n) - 1);
    std::uint64_t acc = static_cast<std::uint64_t>(bit_acc) | field << bit_pos;
    std::int32_t total = bit_pos + n;  // at most 39 bits
    std::int32_t bytes = total >> 3;
    if (bytes != 0) {
      std::uint8_t* dst = out_.reserve(8);
      if (dst == nullptr || counter_ > INT32_MAX - bytes) return refuse_write(dst == nullptr);
      std::memcpy(dst, &acc, 8);
      out_.commit(static_cast<std::size_t>(bytes));
      counter_ += bytes;
      acc >>= 8 * bytes;
    }
    bit_acc = static_cast<std::int32_t>(acc);
    bit_pos = total & 7;
    return 0;
  }

  // Appends a code word of up to MAX_CODE_BITS bits, bit 0 first.
  int put_code(std::int32_t len, std::uint64_t code) {
    if (len <= MAX_FIELD_BITS) return put_bits(len, static_cast<std::uint32_t>(code));
    return put_long_code(len, code);
  }
  // Writes the incomplete last byte, if any, padded with 0 bits.  It is not
  // counted in count().
  int finish();

  // After bytes were written to the output past the packer: counts them and
  // takes the bits pending behind them.
  int resume(std::size_t bytes, std::uint64_t acc, int nbits) {
    if (static_cast<std::size_t>(INT32_MAX - counter_) < bytes) return refuse_write(false);
    counter_ += static_cast<std::int32_t>(bytes);
    bit_acc = static_cast<std::int32_t>(acc);
    bit_pos = nbits;
    return 0;
  }

  // Whole bytes written so far.
  std::int32_t count() const { return counter_; }
  Failure& failure() { return failure_; }

  std::int32_t bit_acc = 0;  // the byte being assembled
  std::int32_t bit_pos = 0;  // the bit of bit_acc that receives the next bit

 private:
  int refuse_width();
  int refuse_write(bool write_failed);
  int put_long_code(std::int32_t len, std::uint64_t code);

  ByteWriter& out_;
  Failure& failure_;
  std::int32_t counter_ = 0;
};

}  // namespace zubo
