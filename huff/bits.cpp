#include "huff/bits.h"

#include <cstring>

#include "common/sites.h"

namespace zubo {

// The pending bits and the new field are merged into one 64-bit word, all of
// it is stored, and the output advances by the whole bytes it holds: the
// same bytes as a bit at a time, with no loop.
int BitWriter::put_bits(std::int32_t n, std::uint32_t value) {
  if (n <= 0) return 0;
  if (n > MAX_FIELD_BITS) return fail(failure_, site::BIT_WIDTH);
  std::uint64_t field = value & ((std::uint64_t{1} << n) - 1);
  std::uint64_t acc = static_cast<std::uint64_t>(bit_acc) | field << bit_pos;
  std::int32_t total = bit_pos + n;  // at most 39 bits
  std::int32_t bytes = total >> 3;
  if (bytes != 0) {
    if (counter_ > INT32_MAX - bytes) return fail(failure_, site::BIT_STREAM_TOO_LONG);
    std::uint8_t* dst = out_.reserve(8);
    if (dst == nullptr) return fail(failure_, site::PUT_BITS_WRITE);
    std::memcpy(dst, &acc, 8);  // little-endian host: the first bit lands in bit 0 of the first byte
    out_.commit(static_cast<std::size_t>(bytes));
    counter_ += bytes;
    acc >>= 8 * bytes;
  }
  bit_acc = static_cast<std::int32_t>(acc);
  bit_pos = total & 7;
  return 0;
}

int BitWriter::put_code(std::int32_t len, std::uint64_t code) {
  if (len > MAX_CODE_BITS) return fail(failure_, site::BIT_WIDTH);
  if (len <= MAX_FIELD_BITS) return put_bits(len, static_cast<std::uint32_t>(code));
  if (put_bits(MAX_FIELD_BITS, static_cast<std::uint32_t>(code)) != 0) return -1;
  return put_bits(len - MAX_FIELD_BITS, static_cast<std::uint32_t>(code >> MAX_FIELD_BITS));
}

int BitWriter::finish() {
  if (bit_pos == 0) return 0;
  if (!out_.put(static_cast<std::uint8_t>(bit_acc))) return fail(failure_, site::WRITE_LAST_BYTE);
  return 0;
}

std::int32_t BitReader::get_bits(std::int32_t n) {
  if (n > MAX_FIELD_BITS) return fail(failure_, site::BIT_WIDTH);
  std::uint32_t result = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (bit_pos == 0) {
      bit_acc = in_.get();
      if (bit_acc < 0) return fail(failure_, site::GET_BITS_END);
    }
    if ((static_cast<std::uint32_t>(bit_acc) & bit_mask[static_cast<std::size_t>(bit_pos)]) != 0)
      result |= bit_mask[static_cast<std::size_t>(i)];
    if (++bit_pos > 7) bit_pos = 0;
  }
  return static_cast<std::int32_t>(result);
}

}  // namespace zubo
