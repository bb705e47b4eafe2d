#include "decoder/token_decoder.h"

#include "common/hot.h"
#include "common/invariant.h"
#include "common/sites.h"
#include "huff/tree_io.h"

namespace zubo {

namespace {

// The classes the fast loop takes: every class whose first token lies
// inside the window.  The classes above it hold only distances outside the
// window (a damaged file), or, where nothing is replayed, ones so rare that
// the careful step takes them.
constexpr std::uint32_t largest_fast_class() {
  std::uint32_t distance_class = 0;
  while (distance_token_of(distance_class + 1, 0) <= MAX_DISTANCE_TOKEN) ++distance_class;
  return distance_class;
}
constexpr std::uint32_t FAST_MAX_CLASS = largest_fast_class();

}  // namespace

// Reads both stored trees and makes the tables.  Returns 0, or -1 with
// failure filled: the bit stream failed, or its tokens would be decoded
// forever from no input at all.
int read_code_book(BitReader& bits, std::uint32_t token_bytes, CodeBook& book, Failure& failure) {
  CodeTables& t = *book.trees;
  book.litlen_root = read_tree(t.litlen_nodes, bits, t.litlen_next, LITLEN_LEAF_BITS, failure);
  if (book.litlen_root < 0) return -1;
  book.dist_root = read_tree(t.dist_nodes, bits, t.dist_next, DIST_LEAF_BITS, failure);
  if (book.dist_root < 0) return -1;
  if (token_bytes == 0) return 0;  // the trees are read even when no token follows

  book.bitless_token_bytes = bitless_token_bytes(book.litlen_root, book.dist_root);
  if (book.bitless_token_bytes != 0) {
    // The count wraps at 32 bits, a multiple of both token sizes: it meets
    // 0 exactly when it starts at a multiple of the bytes per token.
    if (token_bytes % book.bitless_token_bytes != 0) return refuse(failure, site::SINGLE_LEAF_WITHOUT_END);
    return 0;
  }
  book.litlen = make_decode_table(book.litlen_nodes(), book.litlen_root, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS);
  book.dist = make_decode_table(book.dist_nodes(), book.dist_root, DIST_SYMBOLS, DIST_SYMBOLS, DIST_TABLE_BITS);
  book.distances = make_distance_entries(book.dist, FAST_MAX_CLASS);
  return 0;
}

bool careful_token(const CodeBook& book, BitReader& bits, TokenWalk& walk, Token& token) {
  switch (walk.step) {
    case TokenWalk::Step::litlen: {
      const std::int32_t symbol = decode_code(book.litlen, bits, walk.node);
      if (symbol < 0) return false;
      walk.symbol = symbol;
      if (symbol >= LITERAL_BASE) {
        token = Token{symbol, 0};
        return true;
      }
      walk.step = TokenWalk::Step::dist;
      [[fallthrough]];
    }
    case TokenWalk::Step::dist: {
      const std::int32_t distance_class = decode_code(book.dist, bits, walk.node);
      if (distance_class < 0) return false;
      walk.distance_class = static_cast<std::uint32_t>(distance_class);
      walk.step = TokenWalk::Step::extra;
      [[fallthrough]];
    }
    case TokenWalk::Step::extra: {
      const int extra = extra_bits_of(walk.distance_class);
      bits.refill();
      if (bits.bits_in_buffer < extra) return false;
      token = Token{walk.symbol, distance_token_of(walk.distance_class, bits.peek())};
      bits.consume(extra);
      walk.step = TokenWalk::Step::litlen;
      return true;
    }
  }
  return false;
}

namespace {

// ---- The fast loop ----
//
// It runs in rounds.  Each round starts with at least REFILLED_BITS bits in
// the buffer and the entry of its first code word looked up, and takes up
// to ROUND_LITERALS literals, or fewer literals and then a match; it ends
// with one refill, made without a test because the round's start made sure
// a word lies at hand, and with the next entry looked up (before the
// match's copy, so that the lookup's latency hides behind it).  The bounds
// of the input, the output, raw_size and the count are tested once per
// round, against margins that no round can cross.
constexpr int ROUND_LITERALS = 3;
// The code words a round reads: its literals, or the literals before a
// match and the match (a length, a class and the class' extra bits); and
// after the last literal, the lookup of the next round's first.
constexpr int FAST_MATCH_BITS = LITLEN_TABLE_BITS + DIST_TABLE_BITS + extra_bits_of(FAST_MAX_CLASS);
static_assert((ROUND_LITERALS - 1) * LITLEN_TABLE_BITS + FAST_MATCH_BITS <= REFILLED_BITS,
              "one refill covers the literals before a match and the match");
static_assert((ROUND_LITERALS + 1) * LITLEN_TABLE_BITS <= REFILLED_BITS,
              "one refill covers a round's literals and the next lookup");
// The units a round writes before its last token starts.  A round that
// starts more than this far before the end of the output starts every
// token before it, and one that starts more than this plus RAW_SIZE_MARGIN
// before raw_size never reaches it (a match starts at most this far in).
constexpr std::int64_t ROUND_LEAD_UNITS = ROUND_LITERALS - 1;
// The token bytes a round counts at most: while more are left, the count
// cannot meet 0 inside a round (it is tested only after a whole match).
constexpr std::uint32_t ROUND_TOKEN_BYTES = std::max(ROUND_LITERALS * LITERAL_TOKEN_BYTES,
                                                     (ROUND_LITERALS - 1) * LITERAL_TOKEN_BYTES + MATCH_TOKEN_BYTES);

// Its state, all of it held in locals while it runs: the output units it
// stores could otherwise alias any member, and the compiler would reload
// them all after every store.  This is the one place the fast loop lives;
// the decoder below hands it a stretch and takes the state back.
template <class Unit>
struct FastLoop {
  const std::uint32_t* litlen_table;
  const DistanceEntry* distances;
  const std::uint8_t* next_in;      // the next input byte to take into the bit buffer
  const std::uint8_t* last_refill;  // the last place a refill may read its word from
  std::uint64_t bits;
  int bits_in_buffer;
  std::uint32_t token_bytes_left;
  // Replaying only:
  Unit* next_out = nullptr;
  Unit* block_end = nullptr;                   // no token starts at or past it
  std::int64_t bytes_to_raw_size = INT64_MAX;  // no token starts within RAW_SIZE_MARGIN of it
};

// Decodes (and, when replaying, replays) tokens until one needs a check of
// its own, or a bound comes within a round's reach, leaving the state
// consistent for the careful path.  The count never meets 0 in here.
template <class Unit>
[[gnu::always_inline]] inline void fast_rounds(FastLoop<Unit>& loop) {
  constexpr bool Replay = REPLAYS<Unit>;
  constexpr std::uint64_t LITLEN_MASK = (std::uint64_t{1} << LITLEN_TABLE_BITS) - 1;
  constexpr std::uint64_t DIST_MASK = (std::uint64_t{1} << DIST_TABLE_BITS) - 1;
  const std::uint32_t* const litlen_table = loop.litlen_table;
  const DistanceEntry* const distances = loop.distances;
  const std::uint8_t* next_in = loop.next_in;
  const std::uint8_t* const last_refill = loop.last_refill;
  std::uint64_t bits = loop.bits;
  int bits_in_buffer = loop.bits_in_buffer;
  std::uint32_t token_bytes_left = loop.token_bytes_left;
  Unit* next_out = loop.next_out;
  Unit* const out_begin = next_out;
  // Rounds start only below this: ROUND_LEAD_UNITS short of the output's
  // end, and of RAW_SIZE_MARGIN before raw_size.
  Unit* rounds_end = next_out;
  if constexpr (Replay) {
    const std::int64_t room = std::min<std::int64_t>(loop.block_end - next_out - ROUND_LEAD_UNITS,
                                                     loop.bytes_to_raw_size - RAW_SIZE_MARGIN - ROUND_LEAD_UNITS);
    rounds_end += std::max<std::int64_t>(room, 0);
  }

  auto take_bits = [&](int n) {
    ZUBO_INVARIANT(n <= bits_in_buffer);  // every bit taken was loaded from the input
    bits >>= n;
    bits_in_buffer -= n;
  };
  auto take_literal = [&](std::uint32_t entry) {
    take_bits(entry_bits(entry));
    if constexpr (Replay) *next_out++ = static_cast<Unit>(literal_byte(entry));
    token_bytes_left -= LITERAL_TOKEN_BYTES;
  };

  if (next_in > last_refill) return;
  next_in += refill_from(bits, bits_in_buffer, next_in);
  std::uint32_t entry = litlen_table[bits & LITLEN_MASK];
  for (;;) {
    if (next_in > last_refill || token_bytes_left <= ROUND_TOKEN_BYTES) break;
    if constexpr (Replay) {
      if (next_out >= rounds_end) break;
      ZUBO_INVARIANT(loop.block_end - next_out > ROUND_LEAD_UNITS &&
                     loop.bytes_to_raw_size - (next_out - out_begin) > RAW_SIZE_MARGIN + ROUND_LEAD_UNITS);
    }
    ZUBO_INVARIANT(bits_in_buffer >= REFILLED_BITS);
    static_assert(ROUND_LITERALS == 3, "one step per literal");
    if ((entry & LITERAL_FLAG) != 0) {
      take_literal(entry);
      entry = litlen_table[bits & LITLEN_MASK];
      if ((entry & LITERAL_FLAG) != 0) {
        take_literal(entry);
        entry = litlen_table[bits & LITLEN_MASK];
        if ((entry & LITERAL_FLAG) != 0) {
          take_literal(entry);
          entry = litlen_table[bits & LITLEN_MASK];
          next_in += refill_from(bits, bits_in_buffer, next_in);
          continue;
        }
      }
    }
    if ((entry & NODE_FLAG) != 0) break;  // a code word longer than the table
    // A match: the distance class follows the length's code word, and the
    // class' extra bits follow the class.
    const int length_bits = entry_bits(entry);
    const std::uint64_t after_length = bits >> length_bits;
    const DistanceEntry distance_entry = distances[after_length & DIST_MASK];
    if (distance_entry.careful) break;
    const std::uint32_t distance_token =
        distance_entry.base | (static_cast<std::uint32_t>(after_length >> distance_entry.code_bits) & distance_entry.extra_mask);
    if constexpr (Replay) {
      if (distance_token > MAX_DISTANCE_TOKEN) break;  // outside the window: the careful path reports it
    }
    const std::int64_t length = entry_value(entry) + MIN_MATCH;
    take_bits(length_bits + distance_entry.bits);
    token_bytes_left -= MATCH_TOKEN_BYTES;
    next_in += refill_from(bits, bits_in_buffer, next_in);
    entry = litlen_table[bits & LITLEN_MASK];
    if constexpr (Replay) {
      copy_match(next_out, distance_token + DIST_BIAS, length);
      next_out += length;
    }
  }
  loop.next_in = next_in;
  loop.bits = bits;
  loop.bits_in_buffer = bits_in_buffer;
  loop.token_bytes_left = token_bytes_left;
  if constexpr (Replay) {
    loop.bytes_to_raw_size -= next_out - out_begin;
    loop.next_out = next_out;
  }
}

template <class Unit>
void fast_rounds_baseline(FastLoop<Unit>& loop) {
  fast_rounds<Unit>(loop);
}
template <class Unit>
ZUBO_TARGET_BMI2 void fast_rounds_bmi2(FastLoop<Unit>& loop) {
  fast_rounds<Unit>(loop);
}
template <class Unit>
void run_fast(FastLoop<Unit>& loop) {
  cpu_has_bmi2() ? fast_rounds_bmi2<Unit>(loop) : fast_rounds_baseline<Unit>(loop);
}

// ---- The decoder ----

// How far past where the reader stands the fast loop may load its last
// word: within the bytes at hand, and short of any bit at or past
// stop_at_bit, so that every token it completes starts before that bit.
// -1 where it may load none.
std::int64_t last_refill_offset(const BitReader& bits, std::uint64_t stop_at_bit) {
  const auto at_hand = static_cast<std::int64_t>(bits.in.available()) - REFILL_WORD_BYTES;
  if (stop_at_bit == UINT64_MAX) return at_hand;
  const auto stop_byte = static_cast<std::int64_t>(stop_at_bit / 8);
  const auto here = static_cast<std::int64_t>(bits.in.position());
  return std::min(at_hand, stop_byte - REFILL_WORD_BYTES - here);
}

// The stops that fall between two tokens, tested before each.
template <class Unit>
bool stops_between_tokens(const BitReader& bits, const Decoding<Unit>& d, DecodeStop& stop) {
  if constexpr (REPLAYS<Unit>) {
    if (d.out.to_raw_size <= 0) {
      stop = DecodeStop::raw_size;
      return true;
    }
    if (d.out.next >= d.out.end) {
      stop = DecodeStop::full;
      return true;
    }
  }
  if (d.stop_at_bit != UINT64_MAX && bits.bits_taken() >= d.stop_at_bit) {
    stop = DecodeStop::stop_bit;
    return true;
  }
  return false;
}

// Runs the fast loop over as much as it may take.
template <class Unit>
void fast_stretch(const CodeBook& book, BitReader& bits, Decoding<Unit>& d) {
  const std::int64_t last_refill = last_refill_offset(bits, d.stop_at_bit);
  if (last_refill < 0) return;
  FastLoop<Unit> loop{};
  loop.litlen_table = book.litlen.entries.data();
  loop.distances = book.distances.data();
  loop.next_in = bits.in.data();
  loop.last_refill = loop.next_in + last_refill;
  loop.bits = bits.bits;
  loop.bits_in_buffer = bits.bits_in_buffer;
  loop.token_bytes_left = d.token_bytes_left;
  if constexpr (REPLAYS<Unit>) {
    loop.next_out = d.out.next;
    loop.block_end = d.out.end;
    loop.bytes_to_raw_size = d.out.to_raw_size;
  }
  run_fast(loop);
  bits.in.skip(static_cast<std::size_t>(loop.next_in - bits.in.data()));
  bits.bits = loop.bits;
  bits.bits_in_buffer = loop.bits_in_buffer;
  d.token_bytes_left = loop.token_bytes_left;
  if constexpr (REPLAYS<Unit>) {
    ZUBO_INVARIANT(loop.next_out <= d.out.end + TOKEN_SLACK_UNITS<Unit> - (UNITS_PER_WORD<Unit> - 1));
    ZUBO_INVARIANT(d.out.to_raw_size - loop.bytes_to_raw_size == loop.next_out - d.out.next);
    d.out.next = loop.next_out;
    d.out.to_raw_size = loop.bytes_to_raw_size;
  }
}

// Tokens that read no bit: the same token over and over, until the count
// meets 0 (read_code_book made sure that it does).
template <class Unit>
DecodeStop bitless_tokens(const CodeBook& book, const BitReader& bits, Decoding<Unit>& d) {
  if constexpr (!REPLAYS<Unit>) {
    d.token_bytes_left = 0;  // nothing to decode, and the count meets 0
    return DecodeStop::count_met_zero;
  } else {
    const Token token = book.bitless_token();
    for (;;) {
      if (DecodeStop stop; stops_between_tokens(bits, d, stop)) return stop;
      d.token_bytes_left -= token.bytes();
      d.last = token;
      if (!replay_token(token, d.out)) return DecodeStop::outside_window;
      if (d.token_bytes_left == 0) return DecodeStop::count_met_zero;
    }
  }
}

}  // namespace

template <class Unit>
DecodeStop decode_tokens(const CodeBook& book, BitReader& bits, Decoding<Unit>& d) {
  if (d.token_bytes_left == 0) return DecodeStop::count_met_zero;
  if (book.bitless_token_bytes != 0) return bitless_tokens(book, bits, d);
  DecodeStop stop;
  for (;;) {
    if (d.walk.between_tokens()) {
      if (stops_between_tokens(bits, d, stop)) return stop;
      fast_stretch(book, bits, d);
      if (stops_between_tokens(bits, d, stop)) return stop;
      d.token_start_bit = bits.bits_taken();
    }
    Token token;
    if (!careful_token(book, bits, d.walk, token)) return DecodeStop::need_bits;
    d.token_bytes_left -= token.bytes();  // the count is tested only after a whole match
    d.last = token;
    if constexpr (REPLAYS<Unit>) {
      if (!replay_token(token, d.out)) return DecodeStop::outside_window;
    }
    if (d.token_bytes_left == 0) return DecodeStop::count_met_zero;
  }
}

template DecodeStop decode_tokens(const CodeBook&, BitReader&, Decoding<NoOutput>&);
template DecodeStop decode_tokens(const CodeBook&, BitReader&, Decoding<std::uint8_t>&);
template DecodeStop decode_tokens(const CodeBook&, BitReader&, Decoding<DeferredByte>&);

}  // namespace zubo
