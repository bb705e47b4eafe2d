#include "decoder/token_decoder.h"

#include "common/hot.h"
#include "common/invariant.h"
#include "common/sites.h"
#include "huff/tree_io.h"

namespace zubo {

namespace {

// A match whose code words the tables resolve: a length code word, a
// distance class and its extra bits (30 for class 31, the largest).
constexpr int MAX_EXTRA_BITS = DIST_SYMBOLS - 2;
constexpr int FAST_MATCH_BITS = LITLEN_TABLE_BITS + DIST_TABLE_BITS + MAX_EXTRA_BITS;
static_assert(FAST_MATCH_BITS <= REFILLED_BITS, "one refill must cover a whole match");

// Two literals at a time: the second code word is looked up at each of the
// places where the first may end, PAIR_GUESSES neighbouring lengths.
constexpr int PAIR_GUESSES = 3;
constexpr int PAIR_BITS = LITLEN_TABLE_BITS + (PAIR_GUESSES - 1) + LITLEN_TABLE_BITS;
static_assert(PAIR_BITS <= REFILLED_BITS, "one refill must cover both guesses");
constexpr std::uint32_t PAIR_TOKEN_BYTES = 2 * LITERAL_TOKEN_BYTES;
// The guessing pays only when it is nearly always right: when this many
// eighths of the literals have one of the guessed lengths.
constexpr std::size_t PAIR_SHARE_EIGHTHS = 7;

// Counting the table entries of literal codes by length gives each length's
// share of the code space: an entry stands for 2^-LITLEN_TABLE_BITS of it.
int choose_pair_bits(const std::vector<std::uint32_t>& table) {
  std::array<std::size_t, LITLEN_TABLE_BITS + PAIR_GUESSES> by_length{};
  for (std::uint32_t e : table)
    if ((e & LITERAL_FLAG) != 0) ++by_length[static_cast<std::size_t>(entry_bits(e))];
  std::size_t best = 0, best_share = 0;
  for (std::size_t shortest = 1; shortest <= LITLEN_TABLE_BITS; ++shortest) {
    std::size_t share = 0;
    for (std::size_t g = 0; g < PAIR_GUESSES; ++g) share += by_length[shortest + g];
    if (share > best_share) {
      best = shortest;
      best_share = share;
    }
  }
  return best_share * 8 >= table.size() * PAIR_SHARE_EIGHTHS ? static_cast<int>(best) : 0;
}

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
  book.pair_bits = choose_pair_bits(book.litlen.entries);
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
// Its state, all of it held in locals while it runs: the output units it
// stores could otherwise alias any member, and the compiler would reload
// them all after every store.  This is the one place the fast loop lives;
// the decoder below hands it a stretch and takes the state back.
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
  Unit* block_end = nullptr;                   // no token starts at or past it
  std::int64_t bytes_to_raw_size = INT64_MAX;  // no token starts within RAW_SIZE_MARGIN of it
};

// Decodes (and, when replaying, replays) tokens until one needs a check of
// its own, leaving the state consistent for the careful path.  True once
// the count of token bytes meets 0.
template <class Unit, bool Pairs>
[[gnu::always_inline]] inline bool fast_tokens(FastLoop<Unit>& loop) {
  constexpr bool Replay = !std::is_same_v<Unit, NoOutput>;
  constexpr std::uint64_t LITLEN_MASK = (std::uint64_t{1} << LITLEN_TABLE_BITS) - 1;
  constexpr std::uint64_t DIST_MASK = (std::uint64_t{1} << DIST_TABLE_BITS) - 1;
  const std::uint32_t* const litlen_table = loop.litlen_table;
  const std::uint32_t* const dist_table = loop.dist_table;
  const int pair_bits = loop.pair_bits;
  const std::uint8_t* next_in = loop.next_in;
  const std::uint8_t* const last_refill = loop.last_refill;
  std::uint64_t bits = loop.bits;
  int bits_in_buffer = loop.bits_in_buffer;
  std::uint32_t token_bytes_left = loop.token_bytes_left;
  Unit* next_out = loop.next_out;
  Unit* const block_end = loop.block_end;
  std::int64_t bytes_to_raw_size = loop.bytes_to_raw_size;

  // Tops the buffer up to `wanted` bits; false when no whole word is left.
  // A refill adds bits above those already there, so entries looked up
  // before it stay valid.
  auto have_bits = [&](int wanted) {
    if (bits_in_buffer >= wanted) return true;
    if (next_in > last_refill) return false;
    next_in += refill_from(bits, bits_in_buffer, next_in);
    return true;
  };
  auto take_bits = [&](int n) {
    ZUBO_INVARIANT(n <= bits_in_buffer);  // every bit taken was loaded from the input
    bits >>= n;
    bits_in_buffer -= n;
  };

  bool count_met_zero = false;
  for (;;) {
    if constexpr (Replay) {
      if (next_out >= block_end || bytes_to_raw_size <= RAW_SIZE_MARGIN) break;
    }
    if constexpr (Pairs) {
      // Where nearly every literal code has one of three neighbouring
      // lengths, the code after this one is looked up at once, in parallel
      // with it, at each of those places; once this code's length is known
      // the right one is picked (with conditional moves: which one is as
      // random as the data), and two literals cost about the latency of
      // one lookup.  The bounds are settled up front, so that each round
      // does nothing else: the pairs neither pass the block's end nor come
      // within the margin of raw_size, and the count cannot meet 0 inside.
      std::int64_t pairs_left = INT64_MAX;
      if constexpr (Replay)
        pairs_left = std::min<std::int64_t>(block_end - next_out, bytes_to_raw_size - RAW_SIZE_MARGIN - 1) / 2;
      [[maybe_unused]] Unit* const pairs_begin = next_out;
      for (; pairs_left > 0 && token_bytes_left > PAIR_TOKEN_BYTES && have_bits(PAIR_BITS); --pairs_left) {
        const std::uint32_t first = litlen_table[bits & LITLEN_MASK];
        const std::uint64_t behind_shortest = bits >> pair_bits;
        const std::uint32_t second_0 = litlen_table[behind_shortest & LITLEN_MASK];
        const std::uint32_t second_1 = litlen_table[(behind_shortest >> 1) & LITLEN_MASK];
        const std::uint32_t second_2 = litlen_table[(behind_shortest >> 2) & LITLEN_MASK];
        static_assert(PAIR_GUESSES == 3, "one lookup per guess");
        const auto guess = static_cast<std::uint32_t>(entry_bits(first) - pair_bits);
        std::uint32_t second = guess == 0 ? second_0 : second_1;
        second = guess == 2 ? second_2 : second;
        if ((first & second & LITERAL_FLAG) == 0 || guess >= PAIR_GUESSES) break;
        take_bits(entry_bits(first) + entry_bits(second));
        if constexpr (Replay) {
          ZUBO_INVARIANT(next_out + 1 < block_end && bytes_to_raw_size - (next_out - pairs_begin) > RAW_SIZE_MARGIN + 1);
          next_out[0] = static_cast<Unit>(literal_byte(first));
          next_out[1] = static_cast<Unit>(literal_byte(second));
          next_out += 2;
        }
        token_bytes_left -= PAIR_TOKEN_BYTES;
      }
      if constexpr (Replay) {
        bytes_to_raw_size -= next_out - pairs_begin;
        if (next_out >= block_end) break;  // the pair's second literal ended the block
      }
    }

    if (!have_bits(LITLEN_TABLE_BITS)) break;
    const std::uint32_t symbol_entry = litlen_table[bits & LITLEN_MASK];
    if ((symbol_entry & LITERAL_FLAG) != 0) {
      take_bits(entry_bits(symbol_entry));
      if constexpr (Replay) {
        ZUBO_INVARIANT(next_out < block_end && bytes_to_raw_size > RAW_SIZE_MARGIN);
        *next_out++ = static_cast<Unit>(literal_byte(symbol_entry));
        --bytes_to_raw_size;
      }
      token_bytes_left -= LITERAL_TOKEN_BYTES;
      if (token_bytes_left == 0) {
        count_met_zero = true;
        break;
      }
      continue;
    }
    if ((symbol_entry & NODE_FLAG) != 0) break;  // a code word longer than the table
    // A match: the distance class follows the length's code word, and the
    // class' extra bits follow the class.
    if (!have_bits(FAST_MATCH_BITS)) break;
    const int length_bits = entry_bits(symbol_entry);
    const std::uint32_t class_entry = dist_table[(bits >> length_bits) & DIST_MASK];
    if ((class_entry & NODE_FLAG) != 0) break;
    const int class_end = length_bits + entry_bits(class_entry);
    const std::uint32_t distance_class = entry_value(class_entry);
    const std::uint32_t distance_token = distance_token_of(distance_class, bits >> class_end);
    if constexpr (Replay) {
      if (distance_token > MAX_DISTANCE_TOKEN) break;  // outside the window: the careful path reports it
    }
    take_bits(class_end + extra_bits_of(distance_class));
    if constexpr (Replay) {
      const std::int64_t length = entry_value(symbol_entry) + MIN_MATCH;
      // The margins: the token starts inside the block, and a whole match
      // cannot reach raw_size (nor so the count's bound).
      ZUBO_INVARIANT(next_out < block_end && bytes_to_raw_size > RAW_SIZE_MARGIN);
      copy_match(next_out, distance_token + DIST_BIAS, length);
      next_out += length;
      bytes_to_raw_size -= length;
    }
    token_bytes_left -= MATCH_TOKEN_BYTES;  // the count is tested only after a whole match
    if (token_bytes_left == 0) {
      count_met_zero = true;
      break;
    }
  }
  loop.next_in = next_in;
  loop.bits = bits;
  loop.bits_in_buffer = bits_in_buffer;
  loop.token_bytes_left = token_bytes_left;
  loop.next_out = next_out;
  loop.bytes_to_raw_size = bytes_to_raw_size;
  return count_met_zero;
}

template <class Unit, bool Pairs>
bool fast_tokens_baseline(FastLoop<Unit>& loop) {
  return fast_tokens<Unit, Pairs>(loop);
}
template <class Unit, bool Pairs>
ZUBO_TARGET_BMI2 bool fast_tokens_bmi2(FastLoop<Unit>& loop) {
  return fast_tokens<Unit, Pairs>(loop);
}
template <class Unit, bool Pairs>
bool run_fast_with(FastLoop<Unit>& loop) {
  return cpu_has_bmi2() ? fast_tokens_bmi2<Unit, Pairs>(loop) : fast_tokens_baseline<Unit, Pairs>(loop);
}

template <class Unit>
bool run_fast(FastLoop<Unit>& loop) {
  return loop.pair_bits != 0 ? run_fast_with<Unit, true>(loop) : run_fast_with<Unit, false>(loop);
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

// Runs the fast loop over as much as it may take; true once the count met 0.
template <class Unit>
bool fast_stretch(const CodeBook& book, BitReader& bits, Decoding<Unit>& d) {
  const std::int64_t last_refill = last_refill_offset(bits, d.stop_at_bit);
  if (last_refill < 0) return false;
  FastLoop<Unit> loop{};
  loop.litlen_table = book.litlen.entries.data();
  loop.dist_table = book.dist.entries.data();
  loop.pair_bits = book.pair_bits;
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
  const bool count_met_zero = run_fast(loop);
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
  return count_met_zero;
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
      if (fast_stretch(book, bits, d)) return DecodeStop::count_met_zero;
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
