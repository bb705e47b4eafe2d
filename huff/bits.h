// The bit packer's shared terms: what both directions of huff/bit_writer.h
// and huff/bit_reader.h take.
#pragma once

#include <bit>
#include <cstdint>

namespace zubo {

// The packers store and load whole 64-bit words whose first bit is bit 0 of
// the first byte: that is the byte order of a little-endian host.
static_assert(std::endian::native == std::endian::little, "the bit packer assumes a little-endian host");

// The widest field put_bits and get_bits take.
inline constexpr std::int32_t MAX_FIELD_BITS = 32;
// The longest code word: a tree over fewer than 2^31 tokens is never deeper.
inline constexpr std::int32_t MAX_CODE_BITS = 64;

}  // namespace zubo
