// Tokens from the bit stream, replayed: the one decoder every restore runs.
//
// Both stored trees become lookup tables (huff/decode_table.h).
// decode_tokens() takes tokens from a bit reader and replays each
// (decoder/replay.h) into an output of one of the three kinds, until
// something its caller must see: the last token, raw_size, the end of the
// output's room, a distance outside the window, a bit position the caller
// named, or the end of the bits at hand.  Who calls it decides what each
// means: the one-pass restore and its check pass, the speculative ranges
// (decoder/speculative.h) and the stream fed piece by piece
// (stream/stream_decoder.h) all decode through it.
//
// Inside, two paths share the work.  The fast loop takes the tokens whose
// code words the tables resolve at once, while neither the input nor the
// output, raw_size nor the count is near.  It runs in rounds of up to three
// literals, or fewer and a match, with one refill each; its bounds are
// margins that no round can cross, so it tests them once per round and
// never per token.  Every other
// token goes through the careful step, which makes each check of the format
// in turn and can stop inside a token when the bits at hand run out, to go
// on once more come (TokenWalk).  The fast loop never decides an outcome:
// whatever needs a check of its own (a code word longer than the table, a
// distance outside the window, the edge of a margin) it leaves to the
// careful step, so every rule is applied in one place.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/failure.h"
#include "decoder/replay.h"
#include "huff/bit_reader.h"
#include "huff/decode_table.h"
#include "huff/tree.h"
#include "tokens/token.h"

namespace zubo {

// What the two stored trees give the decoder.
struct CodeBook {
  std::unique_ptr<CodeTables> trees = std::make_unique<CodeTables>();
  std::int32_t litlen_root = 0;
  std::int32_t dist_root = 0;
  // Made only for tokens that read bits (bitless_token_bytes is 0).
  DecodeTable litlen, dist;
  std::vector<DistanceEntry> distances;  // dist's classes, ready for the fast loop
  // The bytes each token counts where tokens read no bit at all, or 0.
  std::uint32_t bitless_token_bytes = 0;

  std::span<const HuffNode> litlen_nodes() const { return trees->litlen_nodes; }
  std::span<const HuffNode> dist_nodes() const { return trees->dist_nodes; }
  // Where tokens read no bit: the one token they all are.
  Token bitless_token() const {
    return Token{litlen_root, static_cast<std::uint32_t>(litlen_root < LITERAL_BASE ? dist_root : 0)};
  }
};

// Reads both stored trees and makes the tables.  Returns 0, or -1 with
// failure filled: the bit stream failed, or its tokens would be decoded
// forever from no input at all.
int read_code_book(BitReader& bits, std::uint32_t token_bytes, CodeBook& book, Failure& failure);

// Where the careful decoding of a token stands, for a decoder whose bits
// may run out inside one and come back later.
struct TokenWalk {
  enum class Step : std::uint8_t { litlen, dist, extra };
  Step step = Step::litlen;
  std::int32_t node = -1;  // inside the current code word; -1 before its first bit
  std::int32_t symbol = 0;
  std::uint32_t distance_class = 0;
  // Whether the walk stands between two tokens.
  bool between_tokens() const { return step == Step::litlen && node < 0; }
  // The bits that must be at hand at once before it can go on: a distance's
  // extra bits are taken in one piece, code words bit by bit.
  int bits_awaited() const { return step == Step::extra ? extra_bits_of(distance_class) : 0; }
};

// Decodes the rest of one token with every check, from where `walk` stands;
// false when the bits at hand run out first (the walk then keeps its place,
// and the next call goes on from there once more bits are at hand).
bool careful_token(const CodeBook& book, BitReader& bits, TokenWalk& walk, Token& token);

// Why decode_tokens() returned.  All but need_bits fall between two tokens.
enum class DecodeStop : std::uint8_t {
  count_met_zero,  // the count of token bytes met 0: the stream's last token is done
  raw_size,        // the output reached raw_size (out.to_raw_size is 0 or less)
  full,            // the output reached out.end
  outside_window,  // a match reaching outside the window was decoded and counted; nothing of it was replayed
  stop_bit,        // a token start at or past stop_at_bit
  need_bits,       // the bits at hand ran out inside a token; the walk keeps its place
};

// One decoding's state between calls.
template <class Unit>
struct Decoding {
  TokenWalk walk;
  std::uint32_t token_bytes_left = 0;  // of the header's count; it wraps at 32 bits like the field
  Replay<Unit> out;                    // replaying only
  // Stop at the first token start at or past this bit (counted as the bit
  // reader counts them).
  std::uint64_t stop_at_bit = UINT64_MAX;
  // Where the last token taken the careful way started, and what it was.
  std::uint64_t token_start_bit = 0;
  Token last;
};

// Decodes, and for a Unit other than NoOutput replays, tokens from `bits`
// until one of the stops above.  Built for the three units only.
template <class Unit>
DecodeStop decode_tokens(const CodeBook& book, BitReader& bits, Decoding<Unit>& decoding);

}  // namespace zubo
