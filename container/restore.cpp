// The restorer: the entropy decoder and the dictionary decoder, fused.
//
// The format's decoder runs in two stages.  The first turns every code word
// into a token, into a scratch file; only when the whole bit stream has
// decoded does the second replay the tokens into bytes.  So a damaged bit
// stream leaves no output at all, even where the damage lies behind
// everything the output needs, and a failure of the replay (a distance
// outside the window, a write that fails) counts only after a sound bit
// stream.  Holding every token would cost up to four times the output, so
// zubo never does.  It runs passes over the bit stream instead, each a
// function from a point of the stream (a bit offset, the token bytes still
// to count, the bytes restored so far) to the point where it stops:
//
// - the check pass decodes tokens without writing anything, until the count
//   meets 0 or the bit stream fails: it tells whether the first stage would
//   succeed, and it is the fast half of the work;
// - the replay pass decodes tokens and replays each at once into the output,
//   until the replay ends (raw_size reached, tested between tokens, or its
//   first failure) or the count meets 0.
//
// How the two are combined depends on the destination.  One that can take
// its bytes back (a regular file written at its end, a memory buffer) gets
// a single pass: the replay, then the check from where the replay stopped;
// a failure of the bit stream then cuts the output back to nothing.  Any
// other (a pipe, a device, a file in append mode) gets the check over the
// whole stream first and the replay only once the stream is known sound, so
// that nothing written ever needs taking back.  The replay reads the
// compressed bytes a second time: a seekable input is simply read again,
// and one that can be read only once (a pipe) is copied to the scratch file
// as the check pass reads it.  What is held back is always the compressed
// input, never the restored output.
//
// The output is assembled in a buffer that keeps the window's worth of
// bytes before the next one (at first the zeros of the cleared window), so a
// match is a copy within one array.  Blocks of a megabyte are handed on,
// written by a thread of their own while the next block is restored.
//
// Both passes decode through lookup tables made from the stored trees.  A
// hot loop takes the tokens whose code words the tables resolve at once,
// while the input, the output block and raw_size leave no edge to watch;
// every other token goes through the careful path, which makes each check
// of the format in turn.  They share the bit refill and the decoding of a
// distance.
#include "container/restore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/hot.h"
#include "common/page_buffer.h"
#include "common/sites.h"
#include "common/write_behind.h"
#include "huff/decode_table.h"
#include "huff/tree_io.h"
#include "tokens/token.h"

namespace zubo {

namespace {

// What each token counts against token_bytes.
constexpr std::uint32_t LITERAL_TOKEN_BYTES = 4;
constexpr std::uint32_t MATCH_TOKEN_BYTES = 8;

// ---- The output ----

// The output is handed on in blocks of this size.
constexpr std::int64_t OUTPUT_BLOCK_BYTES = std::int64_t{1} << 20;
// copy_match moves whole words when the source lies a word or more back, so
// a match may write up to a word less one byte past its end; the bytes that
// follow overwrite them.
constexpr std::int64_t COPY_WORD_BYTES = 8;
// What a token that starts inside a block may write past the block's end.
constexpr std::int64_t BLOCK_SLACK_BYTES = MAX_MATCH + COPY_WORD_BYTES - 1;
// A buffer: the window's worth of bytes a match may reach back into, the
// block, and its slack.
constexpr std::size_t OUTPUT_BUFFER_BYTES = WINDOW_SIZE + OUTPUT_BLOCK_BYTES + BLOCK_SLACK_BYTES;

// The replay tests raw_size only between tokens.  While more than a whole
// match lies between the output and raw_size, no token can reach it, and
// the hot loop need not test at all.
constexpr std::int64_t RAW_SIZE_MARGIN = MAX_MATCH;

// A distance is its token plus DIST_BIAS and reaches at most a window back.
// Every distance class gives a token of 0 or more, so no distance is 0.
constexpr std::uint32_t MAX_DISTANCE_TOKEN = WINDOW_SIZE - DIST_BIAS;
static_assert(DIST_BIAS > 0, "a distance of 0 would read the byte being written");

// ---- Bits the hot loop needs ----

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

// While checking, the hot loop comes up for air after this much input, and
// progress is told as often.
constexpr std::size_t CHECK_STRIDE_BYTES = std::size_t{1} << 20;


// Copies a match as if byte by byte, so a match that overlaps its own start
// repeats it.
inline void copy_match(std::uint8_t* dst, std::int64_t distance, std::int64_t length) {
  const std::uint8_t* src = dst - distance;
  if (distance >= COPY_WORD_BYTES) {
    // Whole words; each read lies wholly before what it writes.
    for (std::int64_t i = 0; i < length; i += COPY_WORD_BYTES) {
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

// Reads both stored trees and makes the tables.  Returns 0, or -1 with
// failure filled: the bit stream failed, or its tokens would be decoded
// forever from no input at all.
int read_code_book(BitReader& tree_bits, std::uint32_t token_bytes, CodeBook& book, Failure& failure) {
  CodeTables& t = *book.trees;
  book.litlen_root = read_tree(t.litlen_nodes, tree_bits, t.litlen_next, LITLEN_LEAF_BITS, failure);
  if (book.litlen_root < 0) return -1;
  book.dist_root = read_tree(t.dist_nodes, tree_bits, t.dist_next, DIST_LEAF_BITS, failure);
  if (book.dist_root < 0) return -1;
  if (token_bytes == 0) return 0;  // the trees are read even when no token follows

  book.bitless_token_bytes = bitless_token_bytes(book.litlen_root, book.dist_root);
  if (book.bitless_token_bytes != 0) {
    // The count wraps at 32 bits, a multiple of both token sizes: it meets
    // 0 exactly when it starts at a multiple of the bytes per token.
    if (token_bytes % book.bitless_token_bytes != 0) return refuse(failure, site::SINGLE_LEAF_WITHOUT_END);
    return 0;
  }
  book.litlen_table =
      build_decode_table(book.litlen_nodes(), book.litlen_root, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS);
  book.dist_table = build_decode_table(book.dist_nodes(), book.dist_root, DIST_SYMBOLS, DIST_SYMBOLS, DIST_TABLE_BITS);
  book.pair_bits = choose_pair_bits(book.litlen_table);
  return 0;
}

// One token, decoded the careful way.
struct Token {
  std::int32_t symbol = 0;             // a literal (LITERAL_BASE and up) or a match length
  std::uint32_t distance_token = 0;    // of a match
  bool literal() const { return symbol >= LITERAL_BASE; }
  std::uint32_t bytes() const { return literal() ? LITERAL_TOKEN_BYTES : MATCH_TOKEN_BYTES; }
};

// Decodes one token, walking past the tables where a code word is longer;
// false when the bit stream ends first.
bool careful_token(const CodeBook& book, BitSource& bits, Token& token) {
  token.symbol = bits.decode(book.litlen_table, LITLEN_TABLE_BITS, book.litlen_nodes(), LITLEN_SYMBOLS);
  if (token.symbol < 0) return false;
  if (token.literal()) return true;
  const std::int32_t distance_class = bits.decode(book.dist_table, DIST_TABLE_BITS, book.dist_nodes(), DIST_SYMBOLS);
  if (distance_class < 0) return false;
  const auto k = static_cast<std::uint32_t>(distance_class);
  bits.refill();
  token.distance_token = distance_token_of(k, bits.peek());
  bits.consume(extra_bits_of(k));
  return !bits.overrun();
}

// ---- The hot loop ----

// Its state, all of it held in locals while it runs: the output bytes it
// stores could otherwise alias any member, and the compiler would reload
// them all after every store.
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
  std::uint8_t* next_out;
  std::uint8_t* block_end;
  std::int64_t bytes_to_raw_size;
};

// Decodes (and, when replaying, replays) tokens until one needs a check of
// its own, leaving the state consistent for the careful path.  True once
// the count of token bytes meets 0.
template <bool Replay, bool Pairs>
[[gnu::always_inline]] inline bool fast_tokens(FastLoop& loop) {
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
  std::uint8_t* next_out = loop.next_out;
  std::uint8_t* const block_end = loop.block_end;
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
      std::uint8_t* const pairs_begin = next_out;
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
          next_out[0] = literal_byte(first);
          next_out[1] = literal_byte(second);
          next_out += 2;
        }
        token_bytes_left -= PAIR_TOKEN_BYTES;
      }
      bytes_to_raw_size -= next_out - pairs_begin;
    }

    if (!have_bits(LITLEN_TABLE_BITS)) break;
    const std::uint32_t symbol_entry = litlen_table[bits & LITLEN_MASK];
    if ((symbol_entry & LITERAL_FLAG) != 0) {
      take_bits(entry_bits(symbol_entry));
      if constexpr (Replay) {
        *next_out++ = literal_byte(symbol_entry);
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

template <bool Replay, bool Pairs>
bool fast_tokens_baseline(FastLoop& loop) {
  return fast_tokens<Replay, Pairs>(loop);
}
template <bool Replay, bool Pairs>
ZUBO_TARGET_BMI2 bool fast_tokens_bmi2(FastLoop& loop) {
  return fast_tokens<Replay, Pairs>(loop);
}
template <bool Replay, bool Pairs>
bool run_fast(FastLoop& loop) {
  return cpu_has_bmi2() ? fast_tokens_bmi2<Replay, Pairs>(loop) : fast_tokens_baseline<Replay, Pairs>(loop);
}

// The hot loop starts only on real bits with a whole word to refill from.
bool fast_ready(const BitSource& bits) {
  return bits.padding_bits == 0 && bits.in.available() >= REFILL_WORD_BYTES;
}

// The hot loop's state from where `bits` stands, reading at most
// max_input_bytes ahead.
FastLoop fast_loop_at(const CodeBook& book, const BitSource& bits, std::uint32_t token_bytes_left,
                      std::size_t max_input_bytes) {
  const std::uint8_t* const next_in = bits.in.data();
  FastLoop loop{};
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

// Hands what the hot loop took back to the careful path.
void resume_careful(const FastLoop& loop, BitSource& bits) {
  bits.in.skip(static_cast<std::size_t>(loop.next_in - bits.in.data()));
  bits.bits = loop.bits;
  bits.bits_in_buffer = loop.bits_in_buffer;
}

// ---- The input read a second time ----

// An input that can be read only once, copied to the scratch file as it is
// read, so that the replay can read it again.  A copy that fails ends this
// reader at once, as a read error.
class SpillingReader final : public ByteReader {
 public:
  SpillingReader(ByteReader& source, ByteWriter& spill) : source_(source), spill_(spill) {}
  bool spill_failed() const { return spill_failed_; }
  int spill_errno() const { return spill_errno_; }

 private:
  std::size_t underflow() override {
    if (spill_failed_) return 0;
    if (!source_.refill()) {
      error_ = source_.error();
      return 0;
    }
    const std::uint8_t* block = source_.data();
    const std::size_t n = source_.available();
    if (!spill_.write(block, n)) {
      spill_failed_ = true;
      spill_errno_ = errno;
      error_ = true;
      return 0;
    }
    source_.skip(n);
    pos_ = block;
    end_ = block + n;
    return n;
  }

  ByteReader& source_;
  ByteWriter& spill_;
  bool spill_failed_ = false;
  int spill_errno_ = 0;
};

// ---- The restorer ----

// Where a pass starts, and where it stopped.
struct StreamPoint {
  std::uint64_t bit_offset = 0;        // from the first bit of the compressed file (the header's)
  std::uint32_t token_bytes_left = 0;  // of the header's count; it wraps at 32 bits like the field
  std::int64_t bytes_out = 0;          // restored bytes before this point
};

// The replay's state.
enum class Replay : std::uint8_t {
  running,   // tokens are replayed into the output
  finished,  // raw_size was reached: the tokens that follow are only decoded
  failed,    // the replay met its first failure (held in replay_failure_)
};

class Restorer {
 public:
  Restorer(ByteWriter& out, const Header& header, Failure& failure, const RestoreSettings& settings, Workers& workers)
      : out_(out), raw_size_(header.raw_size), token_bytes_(header.token_bytes), failure_(failure),
        progress_(settings.progress), writer_(out, workers) {}

  std::int32_t run(ByteReader& in, Scratch& scratch);

 private:
  // The ways of combining the passes.
  std::int32_t in_one_pass(ByteReader& in);
  std::int32_t check_then_replay(ByteReader& in);
  std::int32_t check_then_replay_spilled(ByteReader& in, Scratch& scratch);

  // The passes.  `bits` stands at `at`, read from a reader whose first byte
  // is byte `origin` of the compressed file.  Each returns 0, or -1 with
  // failure filled where the bit stream fails, and leaves `at` where it
  // stopped.
  int check_pass(BitSource& bits, std::uint64_t origin, StreamPoint& at);
  int replay_pass(BitSource& bits, std::uint64_t origin, StreamPoint& at);
  bool fast_check(BitSource& bits, StreamPoint& at);
  bool fast_replay(BitSource& bits, StreamPoint& at);
  void replay_bitless(StreamPoint& at);
  int past_end(const BitSource& bits) { return fail_input(failure_, site::BIT_STREAM_ENDED, bits.in.error()); }
  void note_input(const BitSource& bits, std::uint64_t origin, StreamPoint& at);

  // The replay of one token, and its output.
  void literal(std::uint8_t byte);
  void match(std::int64_t length, std::int64_t distance);
  void stop_replay(std::int32_t site, bool by_the_data);
  void begin_output();
  void flush_block(std::int32_t write_site, bool last = false);

  // After a sound bit stream: the replay's outcome.  After a failed one:
  // the output as it was.
  std::int32_t finish();
  void take_back();

  ByteWriter& out_;
  const std::int32_t raw_size_;
  const std::uint32_t token_bytes_;
  Failure& failure_;
  const ProgressFn& progress_;
  CodeBook book_;
  std::uint64_t bytes_in_ = 0;  // of the compressed file, for progress

  Replay replay_ = Replay::running;
  Failure replay_failure_;  // the replay's first failure, told only after a sound bit stream
  std::int64_t bytes_out_ = 0;
  // Two output buffers, taking turns: while one block is being written out,
  // the next is restored into the other.
  PageBuffer output_buffers_[2];
  int current_buffer_ = 0;
  std::uint8_t* block_start_ = nullptr;  // the next byte to hand on
  std::uint8_t* next_out_ = nullptr;     // the next byte to restore
  WriteBehind writer_;  // after the buffers: it finishes with them before they go
};

std::int32_t Restorer::run(ByteReader& in, Scratch& scratch) {
  if (out_.can_roll_back()) return in_one_pass(in);
  if (in.seekable()) return check_then_replay(in);
  return check_then_replay_spilled(in, scratch);
}

// Replay, then check what the replay did not need; a failure of the bit
// stream takes every byte back.
std::int32_t Restorer::in_one_pass(ByteReader& in) {
  BitReader tree_bits(in, failure_);
  if (read_code_book(tree_bits, token_bytes_, book_, failure_) != 0) return -1;
  BitSource bits(in, tree_bits);
  StreamPoint at{bits.bits_taken(), token_bytes_, 0};
  int result = replay_pass(bits, 0, at);
  if (result == 0) result = check_pass(bits, 0, at);
  if (result != 0) {
    take_back();
    return -1;
  }
  if (in.seekable()) in.seek((at.bit_offset + 7) / 8);
  return finish();
}

// Check the whole bit stream, then read it again and replay it.
std::int32_t Restorer::check_then_replay(ByteReader& in) {
  BitReader tree_bits(in, failure_);
  if (read_code_book(tree_bits, token_bytes_, book_, failure_) != 0) return -1;
  BitSource bits(in, tree_bits);
  const StreamPoint tokens_start{bits.bits_taken(), token_bytes_, 0};
  StreamPoint at = tokens_start;
  if (check_pass(bits, 0, at) != 0) return -1;
  const std::uint64_t bytes_used = (at.bit_offset + 7) / 8;

  // The input could change, or fail to read, between the passes; then the
  // bytes replayed before that stay, as after any failure of the platform.
  if (!in.seek(tokens_start.bit_offset / 8)) return fail(failure_, site::BIT_STREAM_ENDED);
  BitSource again(in, static_cast<int>(tokens_start.bit_offset % 8));
  StreamPoint from = tokens_start;
  const int result = replay_pass(again, 0, from);
  in.seek(bytes_used);
  if (result != 0) {
    writer_.drain();
    return -1;
  }
  return finish();
}

// The same for an input that can be read only once: the check pass copies
// it to the scratch file, and the replay reads it from there.
std::int32_t Restorer::check_then_replay_spilled(ByteReader& in, Scratch& scratch) {
  const std::uint64_t origin = in.position();  // the scratch file starts with the bit stream
  SpillingReader spilling(in, scratch.writer());
  auto spill_failure = [&] {
    errno = spilling.spill_errno();
    return fail(failure_, site::DEC_SCRATCH_SPILL);
  };
  BitReader tree_bits(spilling, failure_);
  if (read_code_book(tree_bits, token_bytes_, book_, failure_) != 0)
    return spilling.spill_failed() ? spill_failure() : -1;
  BitSource bits(spilling, tree_bits);
  const StreamPoint tokens_start{8 * origin + bits.bits_taken(), token_bytes_, 0};
  StreamPoint at = tokens_start;
  const int checked = check_pass(bits, origin, at);
  if (spilling.spill_failed()) return spill_failure();
  if (checked != 0) return -1;

  ByteReader& spilled = scratch.reader();
  if (!scratch.rewind() || !spilled.seek(tokens_start.bit_offset / 8 - origin)) return fail(failure_, site::DEC_SCRATCH_SPILL);
  BitSource again(spilled, static_cast<int>(tokens_start.bit_offset % 8));
  StreamPoint from = tokens_start;
  if (replay_pass(again, origin, from) != 0) {
    // The scratch file could not be read back; the bytes replayed stay.
    if (spilled.error()) failure_.err_site = site::DEC_SCRATCH_SPILL;
    writer_.drain();
    return -1;
  }
  return finish();
}

void Restorer::note_input(const BitSource& bits, std::uint64_t origin, StreamPoint& at) {
  bytes_in_ = std::max(bytes_in_, origin + bits.in.position());
  at.bit_offset = 8 * origin + bits.bits_taken();
}

int Restorer::check_pass(BitSource& bits, std::uint64_t origin, StreamPoint& at) {
  // Tokens that read no bit: the count was found to meet 0 with the trees.
  if (book_.bitless_token_bytes != 0) at.token_bytes_left = 0;
  std::uint64_t report_at = bytes_in_ + CHECK_STRIDE_BYTES;
  while (at.token_bytes_left != 0) {
    const bool count_met_zero = fast_check(bits, at);
    note_input(bits, origin, at);
    if (bytes_in_ >= report_at) {
      report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
      report_at = bytes_in_ + CHECK_STRIDE_BYTES;
    }
    if (count_met_zero) break;
    Token token;
    if (!careful_token(book_, bits, token)) return past_end(bits);
    at.token_bytes_left -= token.bytes();
  }
  note_input(bits, origin, at);
  return 0;
}

int Restorer::replay_pass(BitSource& bits, std::uint64_t origin, StreamPoint& at) {
  begin_output();
  bytes_out_ = at.bytes_out;
  // Tokens that read no bit replay without the bit stream; the loop then
  // has nothing left to do.
  if (book_.bitless_token_bytes != 0) replay_bitless(at);
  while (replay_ == Replay::running && at.token_bytes_left != 0) {
    if (bytes_out_ >= raw_size_) {
      replay_ = Replay::finished;
      break;
    }
    const bool count_met_zero = fast_replay(bits, at);
    note_input(bits, origin, at);
    if (count_met_zero || replay_ != Replay::running) break;
    if (bytes_out_ >= raw_size_) {
      replay_ = Replay::finished;
      break;
    }
    Token token;
    if (!careful_token(book_, bits, token)) return past_end(bits);
    at.token_bytes_left -= token.bytes();
    if (token.literal())
      literal(static_cast<std::uint8_t>(token.symbol - LITERAL_BASE));
    else
      match(token.symbol + MIN_MATCH, static_cast<std::int64_t>(token.distance_token) + DIST_BIAS);
  }
  note_input(bits, origin, at);
  at.bytes_out = bytes_out_;
  return 0;
}

bool Restorer::fast_check(BitSource& bits, StreamPoint& at) {
  if (!fast_ready(bits)) return false;
  FastLoop loop = fast_loop_at(book_, bits, at.token_bytes_left, CHECK_STRIDE_BYTES);
  const bool count_met_zero = book_.pair_bits != 0 ? run_fast<false, true>(loop) : run_fast<false, false>(loop);
  resume_careful(loop, bits);
  at.token_bytes_left = loop.token_bytes_left;
  return count_met_zero;
}

bool Restorer::fast_replay(BitSource& bits, StreamPoint& at) {
  if (!fast_ready(bits)) return false;
  FastLoop loop = fast_loop_at(book_, bits, at.token_bytes_left, SIZE_MAX);
  loop.next_out = next_out_;
  loop.block_end = block_start_ + OUTPUT_BLOCK_BYTES;
  loop.bytes_to_raw_size = raw_size_ - bytes_out_;
  const bool count_met_zero = book_.pair_bits != 0 ? run_fast<true, true>(loop) : run_fast<true, false>(loop);
  resume_careful(loop, bits);
  at.token_bytes_left = loop.token_bytes_left;
  bytes_out_ += loop.next_out - next_out_;
  next_out_ = loop.next_out;
  // The loop may end with a match that ran into the block's slack; the
  // careful path expects room for a whole match before the block's end.
  if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES) flush_block(site::WRITE_MATCH_BYTE);
  return count_met_zero;
}

// A single-leaf literal/length tree: the same token over and over.
void Restorer::replay_bitless(StreamPoint& at) {
  while (replay_ == Replay::running && at.token_bytes_left != 0) {
    if (bytes_out_ >= raw_size_) {
      replay_ = Replay::finished;
      break;
    }
    if (book_.litlen_root >= LITERAL_BASE)
      literal(static_cast<std::uint8_t>(book_.litlen_root - LITERAL_BASE));
    else
      match(book_.litlen_root + MIN_MATCH, book_.dist_root + DIST_BIAS);
    at.token_bytes_left -= book_.bitless_token_bytes;
  }
}

void Restorer::stop_replay(std::int32_t site, bool by_the_data) {
  if (replay_ != Replay::failed) {
    if (by_the_data)
      refuse(replay_failure_, site);
    else
      fail(replay_failure_, site);
  }
  replay_ = Replay::failed;
}

void Restorer::literal(std::uint8_t byte) {
  *next_out_++ = byte;
  ++bytes_out_;
  if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES) flush_block(site::WRITE_LITERAL_BYTE);
}

void Restorer::match(std::int64_t length, std::int64_t distance) {
  if (distance > WINDOW_SIZE) return stop_replay(site::DISTANCE_OUTSIDE_WINDOW, true);
  // The result is a signed 32-bit count; a match that would carry it past
  // that (only a damaged raw_size lets one start so late) stops there.
  length = std::min<std::int64_t>(length, INT32_MAX - bytes_out_);
  copy_match(next_out_, distance, length);
  next_out_ += length;
  bytes_out_ += length;
  if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES) flush_block(site::WRITE_MATCH_BYTE);
}

// Mapped pages start as zeros, the cleared window in front of the first
// block, and are touched only as output fills them: a small file pays for
// neither buffer in full.
void Restorer::begin_output() {
  if (output_buffers_[0]) return;
  for (PageBuffer& buffer : output_buffers_) buffer = allocate_pages(OUTPUT_BUFFER_BYTES);
  block_start_ = next_out_ = output_buffers_[0].get() + WINDOW_SIZE;
}

// Hands the finished bytes on, and goes on in the other buffer with the
// last window's worth of bytes in front.
void Restorer::flush_block(std::int32_t write_site, bool last) {
  const auto n = static_cast<std::size_t>(next_out_ - block_start_);
  if (n != 0 && !writer_.write(block_start_, n, last)) stop_replay(write_site, false);
  report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
  if (last) return;
  current_buffer_ ^= 1;
  std::uint8_t* const buffer = output_buffers_[current_buffer_].get();
  std::memcpy(buffer, next_out_ - WINDOW_SIZE, WINDOW_SIZE);
  block_start_ = next_out_ = buffer + WINDOW_SIZE;
}

// The bytes before a failure of the replay stay in the output, as the
// dictionary decoder would have left them; that failure is the one told.
std::int32_t Restorer::finish() {
  if (replay_ == Replay::running && bytes_out_ < raw_size_) stop_replay(site::TOKENS_RAN_OUT, true);  // the tokens ran out
  if (output_buffers_[0]) flush_block(site::WRITE_LITERAL_BYTE, true);
  if (!writer_.drain()) stop_replay(site::WRITE_LITERAL_BYTE, false);
  if (replay_ == Replay::failed) {
    failure_ = replay_failure_;
    return -1;
  }
  return static_cast<std::int32_t>(bytes_out_);
}

void Restorer::take_back() {
  writer_.drain();
  out_.roll_back();
}

}  // namespace

std::int32_t restore(ByteReader& in, ByteWriter& out, Scratch& scratch, const Header& header, Failure& failure,
                     const RestoreSettings& settings) {
  Workers none(1);
  Restorer restorer(out, header, failure, settings, settings.workers != nullptr ? *settings.workers : none);
  return restorer.run(in, scratch);
}

}  // namespace zubo
