// The header's fields, and which pairs of them an encoder can write.
//
// An encoder writes raw_size as the input's size, or 0 for an input that
// announces none (a pipe, in the format's own encoder), and token_bytes as
// 4 per literal plus 8 per match, modulo 2^32.  What follows from the
// tokens alone, whatever the input:
//
// - token_bytes is a multiple of 4, wrapped or not (2^32 is one too);
// - raw_size is not negative: an input of 2^31 bytes or more has no
//   faithful header, and zubo refuses it (it compresses nothing of it);
// - a raw_size above 0 is the number of bytes the tokens restore.  A
//   literal restores 1 byte from one 4-byte unit of token_bytes, a match 4
//   to 128 bytes from two units.  Of n units, m matches and n - 2m literals
//   restore from n + 2m to n + 126m bytes; no match can come before the
//   first 4 bytes are out, all literals (a match reaches back at least as
//   far as it is long, and at least 4), so m is at most (n - 4) / 2.  The
//   sizes n units can restore are therefore n itself (literals only) and
//   every size from n + 2 to n + 126 * floor((n - 4) / 2).
//
// Nothing else is ruled out, though the greedy parse allows far fewer token
// streams than this: an encoder that follows the format writes these very
// fields for its input, and the check must never refuse a header that one
// wrote.  The true length of the token stream may also exceed 2^32 (the
// format's own encoder lets the field wrap): raw_size bytes take at most
// 4 * raw_size bytes of tokens, so at most one wrap is possible and both
// lengths are tried.
//
// Two kinds of header that an encoder can produce are refused all the same,
// as neither describes its tokens.  An input that changed size while it was
// read, by an encoder that keeps the size it saw first (zubo puts the true
// size back, or fails): the file restores short, or fails.  And an input of
// 2^31 bytes or more, by an encoder that writes the low 32 bits of its size
// where the format has no faithful one (zubo refuses such an input): the
// file restores a part of it, or nothing.
#include "container/header.h"

#include "common/sites.h"
#include "tokens/token.h"

namespace zubo {

namespace {

std::uint32_t field_at(std::span<const std::uint8_t, HEADER_BYTES> bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
         std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

// Whether `units` tokens' worth of 4-byte integers can restore `size` bytes
// (size above 0); see above.
bool units_restore(std::int64_t units, std::int64_t size) {
  if (size == units) return true;
  const std::int64_t most_matches = (units - MIN_MATCH) / 2;
  if (most_matches < 1) return false;
  const std::int64_t longest_gain = MAX_MATCH - 2;  // bytes a match restores beyond its two units
  const std::int64_t shortest_gain = MIN_MATCH - 2;
  return size >= units + shortest_gain && size <= units + longest_gain * most_matches;
}

}  // namespace

HeaderFieldBytes field_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

HeaderFields parse_header(std::span<const std::uint8_t, HEADER_BYTES> bytes) {
  HeaderFields header;
  header.raw_size = static_cast<std::int32_t>(field_at(bytes, RAW_SIZE_OFFSET));
  header.token_bytes = field_at(bytes, TOKEN_BYTES_OFFSET);
  return header;
}

int read_header(ByteReader& in, HeaderFields& header, Failure& failure) {
  std::uint32_t raw_size = 0;
  if (!in.get_u32(raw_size)) return fail_input(failure, site::READ_RAW_SIZE, in.error());
  if (!in.get_u32(header.token_bytes)) return fail_input(failure, site::READ_TOKEN_BYTES, in.error());
  header.raw_size = static_cast<std::int32_t>(raw_size);
  return 0;
}

bool write_raw_size(ByteWriter& out, std::int64_t raw_size) {
  return out.put_u32(static_cast<std::uint32_t>(raw_size));
}

bool write_token_bytes(ByteWriter& out, std::uint32_t token_bytes) { return out.put_u32(token_bytes); }

bool rewrite_raw_size(ByteWriter& out, std::int64_t raw_size) {
  const HeaderFieldBytes field = field_bytes(static_cast<std::uint32_t>(raw_size));
  return out.patch(RAW_SIZE_OFFSET, field.data(), field.size());
}

bool header_is_possible(const HeaderFields& header) {
  if (header.token_bytes % LITERAL_TOKEN_BYTES != 0) return false;
  if (header.raw_size < 0) return false;
  if (header.raw_size == 0) return true;  // an input of unknown size: any tokens
  const std::int64_t size = header.raw_size;
  constexpr std::int64_t WRAP = std::int64_t{1} << 32;
  for (std::int64_t length = header.token_bytes; length <= LITERAL_TOKEN_BYTES * size; length += WRAP)
    if (units_restore(length / LITERAL_TOKEN_BYTES, size)) return true;
  return false;
}

}  // namespace zubo
