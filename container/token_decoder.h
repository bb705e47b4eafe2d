// Tokens from the bit stream: the decoding loops that every restore runs.
//
// Both stored trees become lookup tables (huff/decode_table.h).  A hot loop
// takes the tokens whose code words the tables resolve at once, while the
// input and the output leave no edge to watch; every other token goes
// through the careful path, which makes each check of the format in turn.
// They share the bit refill and the decoding of a distance.
//
// The hot loop comes in three kinds, one per destination of the tokens:
//
// - none: the tokens are only decoded and counted (checking the stream, or
//   finding where tokens start);
// - bytes: each token is replayed at once into an array of bytes that
//   holds the window's worth of output before it, so a match is a copy
//   within one array;
// - deferred bytes: the same into 16-bit units, for a stretch of the stream
//   whose preceding output is not known yet.  The window in front holds
//   256 + k for its byte k instead of a value; matches copy those units
//   like any other, so every unit that comes out is either a byte (below
//   256) or names the byte of the earlier output it equals.  Once that
//   output is known, one pass turns the units into bytes.  Every byte of a
//   match is a copy of an earlier byte and a literal is itself, so this is
//   exact however far the references carry: on real data they carry far
//   (a tag of a markup file is copied from its last use over and over),
//   which is why nothing cheaper than a reference per byte would do.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "common/failure.h"
#include "huff/bits.h"
#include "huff/decode_table.h"
#include "huff/tree.h"
#include "tokens/token.h"

namespace zubo {

// A distance is its token plus DIST_BIAS and reaches at most a window back.
// Every distance class gives a token of 0 or more, so no distance is 0.
inline constexpr std::uint32_t MAX_DISTANCE_TOKEN = WINDOW_SIZE - DIST_BIAS;
static_assert(DIST_BIAS > 0, "a distance of 0 would read the byte being written");

// The replay tests raw_size only between tokens.  While more than a whole
// match lies between the output and raw_size, no token can reach it, and
// the hot loop need not test at all.
inline constexpr std::int64_t RAW_SIZE_MARGIN = MAX_MATCH;

// copy_match moves whole words when the source lies a word or more back, so
// a match may write up to a word less one unit past its end; the units that
// follow overwrite them.
inline constexpr std::int64_t COPY_WORD_BYTES = 8;
template <class Unit>
inline constexpr std::int64_t UNITS_PER_WORD = COPY_WORD_BYTES / static_cast<std::int64_t>(sizeof(Unit));
// What one token that starts before the end of an output array may write
// past that end: a whole match and a word's overhang.
template <class Unit>
inline constexpr std::int64_t TOKEN_SLACK_UNITS = MAX_MATCH + UNITS_PER_WORD<Unit> - 1;

// The unit of a deferred replay: a byte below DEFERRED_BASE, else a
// reference to byte (unit - DEFERRED_BASE) of the window before the range.
using DeferredByte = std::uint16_t;
inline constexpr DeferredByte DEFERRED_BASE = 256;
static_assert(DEFERRED_BASE + WINDOW_SIZE - 1 <= UINT16_MAX, "a reference must fit a unit");

// The hot loop of the "none" kind.
struct NoOutput {};

// Copies a match as if unit by unit, so a match that overlaps its own start
// repeats it.
template <class Unit>
inline void copy_match(Unit* dst, std::int64_t distance, std::int64_t length) {
  const Unit* src = dst - distance;
  constexpr std::int64_t step = UNITS_PER_WORD<Unit>;
  if (distance >= step) {
    // Whole words; each read lies wholly before what it writes.
    for (std::int64_t i = 0; i < length; i += step) {
      std::uint64_t word;
      std::memcpy(&word, src + i, COPY_WORD_BYTES);
      std::memcpy(dst + i, &word, COPY_WORD_BYTES);
    }
  } else {
    for (std::int64_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// What the two stored trees give the decoder.
struct CodeBook {
  std::unique_ptr<CodeTables> trees = std::make_unique<CodeTables>();
  std::int32_t litlen_root = 0;
  std::int32_t dist_root = 0;
  std::vector<std::uint32_t> litlen_table, dist_table;
  // The shortest of the literal code lengths that two-at-a-time decoding
  // guesses, or 0 for none.
  int pair_bits = 0;
  // The bytes each token counts where tokens read no bit at all, or 0.
  std::uint32_t bitless_token_bytes = 0;

  std::span<const HuffNode> litlen_nodes() const { return trees->litlen_nodes; }
  std::span<const HuffNode> dist_nodes() const { return trees->dist_nodes; }
};

// Reads both stored trees and makes the tables.  Returns 0, or -1 with
// failure filled: the bit stream failed, or its tokens would be decoded
// forever from no input at all.
int read_code_book(BitReader& tree_bits, std::uint32_t token_bytes, CodeBook& book, Failure& failure);

// One token, decoded the careful way.
struct Token {
  std::int32_t symbol = 0;           // a literal (LITERAL_BASE and up) or a match length
  std::uint32_t distance_token = 0;  // of a match
  bool literal() const { return symbol >= LITERAL_BASE; }
  std::uint32_t bytes() const { return literal() ? LITERAL_TOKEN_BYTES : MATCH_TOKEN_BYTES; }
  std::int64_t length() const { return literal() ? 1 : std::int64_t{symbol} + MIN_MATCH; }
  std::int64_t distance() const { return std::int64_t{distance_token} + DIST_BIAS; }
};

// Decodes one token, walking past the tables where a code word is longer;
// false when the bit stream ends first.
bool careful_token(const CodeBook& book, BitSource& bits, Token& token);

// The hot loop's state, all of it held in locals while it runs: the output
// units it stores could otherwise alias any member, and the compiler would
// reload them all after every store.
template <class Unit>
struct FastLoop {
  const std::uint32_t* litlen_table;
  const std::uint32_t* dist_table;
  int pair_bits;
  const std::uint8_t* next_in;      // the next input byte to take into the bit buffer
  const std::uint8_t* last_refill;  // the last place a refill may read its word from
  std::uint64_t bits;
  int bits_in_buffer;
  std::uint32_t token_bytes_left;
  // Replaying only:
  Unit* next_out = nullptr;
  Unit* block_end = nullptr;                  // no token starts at or past it
  std::int64_t bytes_to_raw_size = INT64_MAX;  // bytes: no token starts within RAW_SIZE_MARGIN of it
  // Whether the last token replayed was a match.  The loop stops right
  // after the token that reaches block_end, so that one's kind is known.
  bool last_token_match = false;
};

// The hot loop only starts on real bits with a whole word to refill from.
inline bool fast_ready(const BitSource& bits) {
  return bits.padding_bits == 0 && bits.in.available() >= REFILL_WORD_BYTES;
}

// The hot loop's state from where `bits` stands, reading at most
// max_input_bytes ahead for its refills.
template <class Unit>
FastLoop<Unit> fast_loop_at(const CodeBook& book, const BitSource& bits, std::uint32_t token_bytes_left,
                            std::size_t max_input_bytes) {
  const std::uint8_t* const next_in = bits.in.data();
  FastLoop<Unit> loop{};
  loop.litlen_table = book.litlen_table.data();
  loop.dist_table = book.dist_table.data();
  loop.pair_bits = book.pair_bits;
  loop.next_in = next_in;
  loop.last_refill = next_in + std::min(bits.in.available() - std::size_t{REFILL_WORD_BYTES}, max_input_bytes);
  loop.bits = bits.bits;
  loop.bits_in_buffer = bits.bits_in_buffer;
  loop.token_bytes_left = token_bytes_left;
  return loop;
}

// Decodes (and replays, for a Unit other than NoOutput) tokens until one
// needs a check of its own, leaving the state consistent for the careful
// path.  True once the count of token bytes meets 0.  Built for the three
// units only.
template <class Unit>
bool run_fast(FastLoop<Unit>& loop);

// Hands what the hot loop took back to the careful path.
template <class Unit>
void resume_careful(const FastLoop<Unit>& loop, BitSource& bits) {
  bits.in.skip(static_cast<std::size_t>(loop.next_in - bits.in.data()));
  bits.bits = loop.bits;
  bits.bits_in_buffer = loop.bits_in_buffer;
}

}  // namespace zubo
