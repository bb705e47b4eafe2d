#include "huff/bit_reader.h"

#include "common/sites.h"

namespace zubo {

void BitReader::restart(int first_bit) {
  bits = 0;
  bits_in_buffer = 0;
  if (first_bit == 0) return;
  // The byte was read once already, by whoever stood in it before; only
  // an input that changed since has lost it, and then the next bit wanted
  // meets the end.
  const int byte = in.get();
  if (byte < 0) return;
  bits = static_cast<std::uint64_t>(byte) >> first_bit;
  bits_in_buffer = 8 - first_bit;
}

void BitReader::refill_slowly() {
  while (bits_in_buffer <= REFILLED_BITS && in.available() != 0) {
    bits |= static_cast<std::uint64_t>(*in.data()) << bits_in_buffer;
    in.skip(1);
    bits_in_buffer += 8;
  }
}

std::int32_t BitReader::get_bits(std::int32_t n, Failure& failure) {
  if (n > MAX_FIELD_BITS) return fail(failure, site::FIELD_TOO_WIDE);
  if (n <= 0) return 0;
  while (bits_in_buffer < n) {
    const int byte = in.get();
    if (byte < 0) return fail_input(failure, site::BIT_STREAM_ENDED, in.error());
    bits |= static_cast<std::uint64_t>(byte) << bits_in_buffer;
    bits_in_buffer += 8;
  }
  const auto value = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
  consume(n);
  return static_cast<std::int32_t>(value);
}

}  // namespace zubo
