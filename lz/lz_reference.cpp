// The reference dictionary encoder: a greedy parse over the ring window,
// exactly as the format defines it.
//
// This is the slow, obviously faithful form of the encoder: byte-keyed
// chains and an exhaustive search of every candidate.  zubo compresses with
// the fast encoder (lz_encode.cpp); this one stays as the yardstick that the
// differential tests and fuzzer hold the fast one against.
//
// At each coding position the encoder asks the match finder once for the
// longest earlier occurrence of the lookahead, shortens it to the bytes that
// are really left, and writes a match if at least MIN_MATCH bytes remain,
// else one literal.  It never looks further ahead for a better parse: the
// format fixes the parse, so any cleverness here would change the output.
//
// After each token the window slides over the covered bytes: the oldest
// dictionary position leaves its chain, the position just coded joins one,
// and the next input byte goes where the oldest one was.  Once the input is
// exhausted the lookahead shrinks instead, and the positions behind it keep
// whatever they last held; the match finder compares those stale bytes like
// any other, which is why near the end of an input a farther candidate can
// beat a nearer one.
#include <memory>

#include "common/sites.h"
#include "lz/lz_reference.h"
#include "lz/window.h"

namespace zubo {

int lz_encode_reference(ByteReader& in, ByteWriter& tokens_out, LzEncodeResult& result, Failure& failure,
                        const LzLimits& limits) {
  constexpr std::int32_t MASK = WINDOW_SIZE - 1;
  auto state = std::make_unique<LzWindow>();
  LzWindow& w = *state;
  result = LzEncodeResult{};
  w.reset();
  w.cur_pos = START_POS;
  w.fill_pos = 0;
  bool input_ended = false;
  std::int64_t bytes_read = 0;
  std::int64_t token_bytes = 0;

  std::int32_t lookahead = 0;
  while (lookahead < LOOKAHEAD_SIZE) {
    int c = in.get();
    if (c < 0) break;
    w.window[static_cast<std::size_t>(START_POS + lookahead)] = static_cast<std::uint8_t>(c);
    ++lookahead;
  }
  bytes_read = lookahead;
  if (in.error()) return fail(failure, site::INPUT_ERROR_AT_FILL);
  if (bytes_read > limits.max_input) return fail(failure, site::INPUT_GREW_TOO_LARGE);

  while (lookahead > 0) {
    std::int32_t match_pos = 0;
    std::int32_t len = w.find_match(w.cur_pos, match_pos);
    if (len > lookahead) len = lookahead;  // the candidate chosen on the full length stays

    std::int32_t covered;
    if (len < MIN_MATCH) {
      if (token_bytes + LITERAL_TOKEN_BYTES > limits.max_token_bytes) return fail(failure, site::TOKENS_TOO_LONG);
      if (!tokens_out.put_u32(static_cast<std::uint32_t>(w.window[static_cast<std::size_t>(w.cur_pos)] + LITERAL_BASE)))
        return fail(failure, site::SPILL_TOKENS);
      token_bytes += LITERAL_TOKEN_BYTES;
      covered = 1;
    } else {
      if (token_bytes + MATCH_TOKEN_BYTES > limits.max_token_bytes) return fail(failure, site::TOKENS_TOO_LONG);
      if (!tokens_out.put_u32(static_cast<std::uint32_t>(len - MIN_MATCH)))
        return fail(failure, site::WRITE_LENGTH_TOKEN);
      std::int32_t distance = (w.cur_pos - match_pos) & MASK;
      if (!tokens_out.put_u32(static_cast<std::uint32_t>(distance - DIST_BIAS)))
        return fail(failure, site::WRITE_DISTANCE_TOKEN);
      token_bytes += MATCH_TOKEN_BYTES;
      covered = len;
    }
    result.token_bytes = static_cast<std::uint32_t>(token_bytes);

    for (std::int32_t k = 0; k < covered; ++k) {
      w.chain_remove(w.fill_pos);
      w.chain_insert(w.cur_pos);
      if (!input_ended) {
        int c = in.get();
        if (c < 0) {
          input_ended = true;
          --lookahead;
        } else {
          w.window[static_cast<std::size_t>(w.fill_pos)] = static_cast<std::uint8_t>(c);
          if (++bytes_read > limits.max_input) return fail(failure, site::INPUT_GREW_TOO_LARGE);
        }
      } else {
        --lookahead;
      }
      w.cur_pos = (w.cur_pos + 1) & MASK;
      w.fill_pos = (w.fill_pos + 1) & MASK;
    }
  }
  result.bytes_read = bytes_read;
  // A read that failed ended the input early; coding what came before it
  // would make a file that silently lacks the rest.
  if (in.error()) return fail(failure, site::INPUT_ERROR_AFTER_FILL);
  return 0;
}

}  // namespace zubo
