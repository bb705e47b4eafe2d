/*
 * Holds the out-of-line parts of BitWriter: failure reporting, code words too wide for one
 * put_bits call, and the flush of the pending partial byte.
 */
#include "huff/bit_writer.h"

#include "common/sites.h"

namespace zubo {

int BitWriter::refuse_width() { return fail(failure_, site::FIELD_TOO_WIDE); }

int BitWriter::refuse_write(bool write_failed) {
  return fail(failure_, write_failed ? site::WRITE_BIT_STREAM : site::BIT_STREAM_TOO_LONG);
}

int BitWriter::put_long_code(std::int32_t len, std::uint64_t code) {
  if (len > MAX_CODE_BITS) return refuse_width();
  if (put_bits(MAX_FIELD_BITS, static_cast<std::uint32_t>(code)) != 0) return -1;
  // The low MAX_FIELD_BITS bits go first, as fields are stored bit 0 first; a 40-bit code writes
  // 32 bits, then 8 from code >> 32.
  return put_bits(len - MAX_FIELD_BITS, static_cast<std::uint32_t>(code >> MAX_FIELD_BITS));
}

int BitWriter::finish() {
  // With bit_pos at 0 no bits are pending, so nothing is written.
  if (bit_pos == 0) return 0;
  if (!out_.put(static_cast<std::uint8_t>(bit_acc))) return fail(failure_, site::WRITE_LAST_BYTE);
  return 0;
}

}  // namespace zubo
