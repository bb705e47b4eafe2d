// The header: the 8 bytes ahead of every bit stream.
//
// Two 32-bit fields, least significant byte first, and nothing else: no
// signature, no version.  raw_size, the input's size, is read as a signed
// number, since the decoder compares its count of restored bytes with it as
// one: a value of 0 or less restores nothing.  token_bytes, the length of
// the token stream (4 per literal, 8 per match), is counted modulo 2^32:
// the decoder counts it down by the same steps until it meets 0 exactly.
//
// Everything that writes or reads the fields comes here, so that their
// offsets, widths and signs are written once.  The limits of what an input
// may be (MAX_RAW_SIZE, MAX_TOKEN_BYTES) stay with the token stream's
// constants, where the stages that enforce them find them.
//
// Since nothing marks a zubo file as one, the header is also the only thing
// that can tell one from other bytes without decoding it: header_is_possible
// says whether any encoder could have written these two fields together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/failure.h"
#include "common/byte_io.h"

namespace zubo {

inline constexpr std::size_t RAW_SIZE_OFFSET = 0;
inline constexpr std::size_t TOKEN_BYTES_OFFSET = 4;
inline constexpr std::size_t HEADER_BYTES = 8;

struct HeaderFields {
  std::int32_t raw_size = 0;      // bytes to restore; 0 or less restores nothing
  std::uint32_t token_bytes = 0;  // the token stream's length in bytes, modulo 2^32
};

// One field as it is stored.
using HeaderFieldBytes = std::array<std::uint8_t, 4>;
HeaderFieldBytes field_bytes(std::uint32_t value);

// The two fields of the first HEADER_BYTES of `bytes`, which must hold them.
HeaderFields parse_header(std::span<const std::uint8_t, HEADER_BYTES> bytes);

// Reads the header from the start of a compressed stream: 0, or -1 with the
// failure filled (the size field missing, then the length field missing).
int read_header(ByteReader& in, HeaderFields& header, Failure& failure);

// Each field on its own, since an encoder learns them at different times:
// raw_size before coding (or once the input has been counted), token_bytes
// once the parse has ended.  False if the output refused the bytes.
bool write_raw_size(ByteWriter& out, std::int64_t raw_size);
bool write_token_bytes(ByteWriter& out, std::uint32_t token_bytes);
// Puts the true size back in place of the one written first; false where
// the output cannot be rewritten there.
bool rewrite_raw_size(ByteWriter& out, std::int64_t raw_size);

// Whether an encoder can write these two fields together.  False is sure:
// such a header is damaged, or the bytes are no compressed stream at all.
// True is only possible: the format has no signature, and about one in
// eleven random 8-byte headers passes.  See header.cpp for what is, and is
// not, ruled out.
bool header_is_possible(const HeaderFields& header);

}  // namespace zubo
