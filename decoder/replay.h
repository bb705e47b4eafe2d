// Replaying tokens: the dictionary decoder's rules, written once.
//
// Every restorer (the one-pass restore and its check pass, the speculative
// ranges, the stream fed piece by piece) replays tokens through the rules
// below, whatever its output is:
//
// - a literal is its byte;
// - a match copies `length` units from `distance` back, as if unit by unit,
//   so one that overlaps its own start repeats it; a distance beyond the
//   window reaches before anything the window holds (a damaged file), and
//   the replay fails there without writing anything of it;
// - the count of restored bytes is a signed 32-bit number: a match that
//   would carry it past 2^31 - 1 (only a damaged raw_size lets one start so
//   late) is cut there;
// - raw_size is tested only between tokens: a match that starts below it is
//   copied whole, and the replay ends before the next token.
//
// The output comes in three kinds, and the one replay is instantiated for
// each:
//
// - bytes: into an array that holds the window's worth of output before the
//   next unit, so a match is a copy within one array;
// - deferred bytes: the same into 16-bit units, for a stretch of the stream
//   whose preceding output is not known yet.  The window in front holds
//   256 + k for its byte k instead of a value; matches copy those units like
//   any other, so every unit that comes out is either a byte (below 256) or
//   names the byte of the earlier output it equals.  Once that output is
//   known, one pass turns the units into bytes.  Every byte of a match is a
//   copy of an earlier byte and a literal is itself, so this is exact
//   however far the references carry: on real data they carry far (a tag of
//   a markup file is copied from its last use over and over), which is why
//   nothing cheaper than a reference per byte would do;
// - none: the tokens are only decoded and counted (checking the stream, or
//   finding where tokens start).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/invariant.h"
#include "tokens/token.h"

namespace zubo {

// One decoded token.
struct Token {
  std::int32_t symbol = 0;           // a literal (LITERAL_BASE and up) or a match length
  std::uint32_t distance_token = 0;  // of a match
  bool literal() const { return symbol >= LITERAL_BASE; }
  std::uint32_t bytes() const { return literal() ? LITERAL_TOKEN_BYTES : MATCH_TOKEN_BYTES; }
  std::int64_t length() const { return literal() ? 1 : std::int64_t{symbol} + MIN_MATCH; }
  std::int64_t distance() const { return std::int64_t{distance_token} + DIST_BIAS; }
};

// A distance is its token plus DIST_BIAS and reaches at most a window back.
// Every distance class gives a token of 0 or more, so no distance is 0.
inline constexpr std::uint32_t MAX_DISTANCE_TOKEN = WINDOW_SIZE - DIST_BIAS;
static_assert(DIST_BIAS > 0, "a distance of 0 would read the byte being written");

// While more than a whole match lies between the output and raw_size, no
// token can reach raw_size, nor carry the count past 2^31 - 1 (raw_size is
// a signed 32-bit field): the fast loop need not test either.
inline constexpr std::int64_t RAW_SIZE_MARGIN = MAX_MATCH;

// copy_match moves whole words when the source lies a word or more back:
// two of them whatever the length (most matches are short, and a test of
// the length would mispredict as often as the lengths vary), then as many
// as the rest needs.  So it may write up to COPY_MIN_WORDS words from a
// match's start, or a word less one unit past its end; the units that
// follow overwrite them.
inline constexpr std::int64_t COPY_WORD_BYTES = 8;
inline constexpr std::int64_t COPY_MIN_WORDS = 2;
template <class Unit>
inline constexpr std::int64_t UNITS_PER_WORD = COPY_WORD_BYTES / static_cast<std::int64_t>(sizeof(Unit));
// What one token that starts before the end of an output array may write
// past that end: a whole match and a word's overhang, or the words a match
// always writes.
template <class Unit>
inline constexpr std::int64_t TOKEN_SLACK_UNITS =
    std::max(MAX_MATCH + UNITS_PER_WORD<Unit> - 1, COPY_MIN_WORDS * UNITS_PER_WORD<Unit>);

// The unit of a deferred replay: a byte below DEFERRED_BASE, else a
// reference to byte (unit - DEFERRED_BASE) of the window before the range.
using DeferredByte = std::uint16_t;
inline constexpr DeferredByte DEFERRED_BASE = 256;
static_assert(DEFERRED_BASE + WINDOW_SIZE - 1 <= UINT16_MAX, "a reference must fit a unit");

// The output of the "none" kind.
struct NoOutput {};
template <class Unit>
inline constexpr bool REPLAYS = !std::is_same_v<Unit, NoOutput>;

// Copies a match as if unit by unit, so a match that overlaps its own start
// repeats it.
template <class Unit>
inline void copy_match(Unit* dst, std::int64_t distance, std::int64_t length) {
  ZUBO_INVARIANT(distance >= 1 && distance <= WINDOW_SIZE && length >= 0 && length <= MAX_MATCH);
  const Unit* src = dst - distance;
  constexpr std::int64_t step = UNITS_PER_WORD<Unit>;
  if (distance >= step) {
    // Whole words; each read lies wholly before what it writes.
    auto copy_word = [&](std::int64_t i) {
      std::uint64_t word;
      std::memcpy(&word, src + i, COPY_WORD_BYTES);
      std::memcpy(dst + i, &word, COPY_WORD_BYTES);
    };
    static_assert(COPY_MIN_WORDS == 2, "one call per word");
    copy_word(0);
    copy_word(step);
    for (std::int64_t i = COPY_MIN_WORDS * step; i < length; i += step) copy_word(i);
  } else {
    for (std::int64_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// Where replayed tokens go, and how far they may.
template <class Unit>
struct Replay {
  Unit* next = nullptr;  // the next unit; WINDOW_SIZE units of earlier output lie before it
  Unit* end = nullptr;   // no token starts at or past it; TOKEN_SLACK_UNITS more may be written
  // Bytes still to restore before raw_size is reached: tokens start only
  // while it is above 0.
  std::int64_t to_raw_size = INT64_MAX;
  // How far the count may pass raw_size before it reaches 2^31 - 1.
  std::int64_t past_raw_size = 0;
};

// Replays one token at out.next.  False for a match reaching outside the
// window: nothing of it is written, and the replay fails there.
template <class Unit>
inline bool replay_token(const Token& token, Replay<Unit>& out) {
  if constexpr (REPLAYS<Unit>) {
    ZUBO_INVARIANT(out.next < out.end && out.to_raw_size > 0);
    if (token.literal()) {
      *out.next++ = static_cast<Unit>(token.symbol - LITERAL_BASE);
      --out.to_raw_size;
      return true;
    }
    if (token.distance() > WINDOW_SIZE) return false;
    const std::int64_t length = std::min(token.length(), out.to_raw_size + out.past_raw_size);
    copy_match(out.next, token.distance(), length);
    out.next += length;
    out.to_raw_size -= length;
  }
  return true;
}

}  // namespace zubo
