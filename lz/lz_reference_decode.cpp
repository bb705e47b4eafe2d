// The reference dictionary decoder: tokens back into bytes, one token and
// one byte at a time, exactly as the format defines it.
//
// zubo restores files with the fused decoder (decoder/token_decoder.h), which
// does this and the entropy decoding in one pass; this form stays as the
// yardstick the tests and the token-replay fuzzer hold that one against.
//
// Output byte n goes to window position (START_POS + n) mod 4096, exactly
// where the encoder kept input byte n, so a distance means the same on both
// sides.  A match is copied one byte at a time, each byte stored before the
// next is taken, so a match longer than its distance repeats its own start.
//
// The token stream comes from the entropy decoder, which a damaged file can
// make deliver any distance; the decoder refuses a distance that would reach
// outside its window rather than read there.  The count of written bytes is
// compared with raw_size only between tokens, so a match that crosses
// raw_size is written whole.
#include <array>
#include <memory>

#include "common/sites.h"
#include "lz/lz_reference.h"

namespace zubo {

std::int32_t lz_decode(ByteReader& tokens_in, ByteWriter& out, std::int32_t raw_size, Failure& failure) {
  constexpr std::int32_t MASK = WINDOW_SIZE - 1;
  auto window = std::make_unique<std::array<std::uint8_t, WINDOW_SIZE>>();
  window->fill(0);
  std::uint8_t* win = window->data();
  std::int32_t fill_pos = START_POS;
  std::int32_t written = 0;

  while (written < raw_size) {
    std::uint32_t token;
    if (!tokens_in.get_u32(token)) return fail_input(failure, site::TOKENS_RAN_OUT, tokens_in.error());
    auto t = static_cast<std::int32_t>(token);
    if (t >= LITERAL_BASE) {
      auto byte = static_cast<std::uint8_t>(t - LITERAL_BASE);
      win[fill_pos] = byte;
      if (!out.put(byte)) return fail(failure, site::WRITE_LITERAL_BYTE);
      fill_pos = (fill_pos + 1) & MASK;
      ++written;
      continue;
    }
    std::int64_t len = static_cast<std::int64_t>(t) + MIN_MATCH;
    std::uint32_t dist_token;
    if (!tokens_in.get_u32(dist_token)) return fail_input(failure, site::DISTANCE_TOKEN_MISSING, tokens_in.error());
    if (len <= 0) continue;  // nothing to copy
    std::int64_t distance = static_cast<std::int64_t>(static_cast<std::int32_t>(dist_token)) + DIST_BIAS;
    if (distance < 0 || distance > WINDOW_SIZE) return refuse(failure, site::DISTANCE_OUTSIDE_WINDOW);
    // The result is a signed 32-bit count; a match that would carry it past
    // that (only a damaged raw_size lets one start so late) stops there.
    if (len > INT32_MAX - static_cast<std::int64_t>(written)) len = INT32_MAX - static_cast<std::int64_t>(written);
    std::int32_t src_pos = (fill_pos - static_cast<std::int32_t>(distance)) & MASK;
    for (std::int64_t k = 0; k < len; ++k) {
      std::uint8_t byte = win[src_pos];
      win[fill_pos] = byte;
      if (!out.put(byte)) return fail(failure, site::WRITE_MATCH_BYTE);
      fill_pos = (fill_pos + 1) & MASK;
      src_pos = (src_pos + 1) & MASK;
      ++written;
    }
  }
  return written;
}

}  // namespace zubo
