// The dictionary decoder: tokens back into bytes.
//
// Output byte n is the byte the encoder coded as input byte n, so a distance
// means the same on both sides.  The format describes the decoder over the
// same 4096-byte ring as the encoder, cleared at the start; here the output
// is assembled in a plain buffer that always keeps the last 4096 bytes (or
// the zeros the window starts with) in front of the next byte, so a match is
// a copy within one array.  A match is copied as if one byte at a time, each
// byte stored before the next is taken: a match longer than its distance
// repeats its own start.
//
// The tokens come from the entropy decoder, which a damaged file can make
// deliver any distance; a distance that would reach outside the window is
// refused rather than read.  The count of written bytes is compared with
// raw_size only between tokens, so a match that crosses raw_size is written
// whole.
#include <cstring>
#include <vector>

#include "common/sites.h"
#include "lz/lz.h"

namespace zubo {

namespace {

constexpr std::int64_t BLOCK = 1 << 20;
constexpr std::int64_t SLACK = MAX_MATCH + 16;  // room for the widest over-copy

void copy_match(std::uint8_t* dst, std::int64_t distance, std::int64_t len) {
  const std::uint8_t* src = dst - distance;
  if (distance >= 8) {
    // Eight bytes at a time; each read lies wholly before what it writes.
    for (std::int64_t i = 0; i < len; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, src + i, 8);
      std::memcpy(dst + i, &v, 8);
    }
  } else {
    for (std::int64_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

}  // namespace

std::int32_t lz_decode(TokenSpool& tokens_in, ByteWriter& out, std::int32_t raw_size, Failure& failure) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(WINDOW_SIZE + BLOCK + SLACK), 0);
  std::uint8_t* const start = buf.data() + WINDOW_SIZE;  // bytes before it: the cleared window
  std::uint8_t* pos = start;
  std::int64_t written = 0;
  std::int32_t site_of_last = site::WRITE_LITERAL_BYTE;
  TokenCursor tokens(tokens_in);

  // Passes the finished bytes on and keeps the last window's worth in front.
  auto flush = [&]() {
    bool ok = out.write(start, static_cast<std::size_t>(pos - start));
    std::memmove(buf.data(), pos - WINDOW_SIZE, WINDOW_SIZE);
    pos = start;
    return ok;
  };
  auto give_up = [&](std::int32_t site) {
    int error_number = errno;
    flush();  // the bytes before the failure stay in the output
    errno = error_number;
    return fail(failure, site);
  };

  while (written < raw_size) {
    std::uint32_t token;
    if (!tokens.next(token)) return give_up(site::READ_TOKEN);
    auto t = static_cast<std::int32_t>(token);
    if (t >= LITERAL_BASE) {
      *pos++ = static_cast<std::uint8_t>(t - LITERAL_BASE);
      ++written;
      site_of_last = site::WRITE_LITERAL_BYTE;
    } else {
      std::int64_t len = static_cast<std::int64_t>(t) + MIN_MATCH;
      std::uint32_t dist_token;
      if (!tokens.next(dist_token)) return give_up(site::READ_DISTANCE_TOKEN);
      if (len <= 0) continue;  // nothing to copy
      std::int64_t distance = static_cast<std::int64_t>(static_cast<std::int32_t>(dist_token)) + DIST_BIAS;
      if (distance < 0 || distance > WINDOW_SIZE) return give_up(site::DISTANCE_OUTSIDE_WINDOW);
      if (distance == 0) distance = WINDOW_SIZE;  // the ring slot itself: the byte a whole window back
      // The result is a signed 32-bit count; a match that would carry it past
      // that (only a damaged raw_size lets one start so late) stops there.
      if (len > INT32_MAX - written) len = INT32_MAX - written;
      copy_match(pos, distance, len);
      pos += len;
      written += len;
      site_of_last = site::WRITE_MATCH_BYTE;
    }
    if (pos - start >= BLOCK && !flush()) return fail(failure, site_of_last);
  }
  if (!flush()) return fail(failure, site_of_last);
  return static_cast<std::int32_t>(written);
}

std::int32_t lz_decode(ByteReader& tokens_in, ByteWriter& out, std::int32_t raw_size, Failure& failure) {
  TokenSpool spool;
  std::uint32_t token;
  while (tokens_in.get_u32(token)) spool.put(token);
  spool.rewind();
  return lz_decode(spool, out, raw_size, failure);
}

}  // namespace zubo
