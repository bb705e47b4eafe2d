// The token stream and the constants that both coders share.
//
// The dictionary coder and the entropy coder meet in a stream of 32-bit
// integers, each stored as 4 bytes, least significant first.  A value of 125
// or more is a literal byte (value - 125); a smaller value is a match length
// (value + 4) and is always followed by a distance token (distance - 4).
// Literals and lengths share one value range so that the entropy coder can
// code them with a single alphabet of 381 symbols; distances are coded
// through their own alphabet of 32 classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zubo {

inline constexpr std::int32_t WINDOW_SIZE = 4096;
inline constexpr std::int32_t LOOKAHEAD_SIZE = 128;
inline constexpr std::int32_t START_POS = WINDOW_SIZE - LOOKAHEAD_SIZE;  // 3968
inline constexpr std::int32_t MIN_MATCH = 4;
inline constexpr std::int32_t MAX_MATCH = 128;
inline constexpr std::int32_t LITERAL_BASE = MAX_MATCH - MIN_MATCH + 1;  // 125
inline constexpr std::int32_t DIST_BIAS = 4;
inline constexpr std::int32_t LITLEN_SYMBOLS = LITERAL_BASE + 256;  // 381
inline constexpr std::int32_t DIST_SYMBOLS = 32;

// What each token counts against token_bytes: a literal is one 4-byte
// integer, a match two (its length, then its distance).
inline constexpr std::uint32_t LITERAL_TOKEN_BYTES = 4;
inline constexpr std::uint32_t MATCH_TOKEN_BYTES = 2 * LITERAL_TOKEN_BYTES;

// The farthest a match may reach back: the window less the lookahead.
inline constexpr std::int32_t MAX_DISTANCE = WINDOW_SIZE - LOOKAHEAD_SIZE;  // 3968

// The header is two 32-bit fields; a stream must fit them.
inline constexpr std::int64_t MAX_RAW_SIZE = INT32_MAX;      // raw_size is read as signed
inline constexpr std::int64_t MAX_TOKEN_BYTES = UINT32_MAX;  // token_bytes counts modulo 2^32

// How often each literal/length symbol and each distance class occurs in a
// token stream: what the entropy coder builds its trees from.
struct TokenCounts {
  std::array<std::uint32_t, LITLEN_SYMBOLS> litlen{};
  std::array<std::uint32_t, DIST_SYMBOLS> dist{};

  TokenCounts& operator+=(const TokenCounts& more) {
    for (std::size_t symbol = 0; symbol < litlen.size(); ++symbol) litlen[symbol] += more.litlen[symbol];
    for (std::size_t cls = 0; cls < dist.size(); ++cls) dist[cls] += more.dist[cls];
    return *this;
  }
};

}  // namespace zubo
