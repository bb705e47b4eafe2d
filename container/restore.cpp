// The restorer: the entropy decoder and the dictionary decoder fused.
//
// The format's decoder runs in two stages, the first decoding every token
// into a scratch file and the second replaying them into bytes.  Their
// results only depend on each other in one way: the second stage runs only
// if the first succeeded, so a damaged bit stream leaves no output, even
// when the damage lies after everything the output needs.  Here both run in
// one pass over the bit stream: each token is decoded and at once replayed
// into the output window, the output goes to a pending output that is
// committed once the last token has decoded, and the bookkeeping of each
// stage is kept as it would be:
//
// - The replay stops, as the dictionary decoder does, once raw_size bytes
//   are out (tested only between tokens), or at its first failure (a
//   distance outside the window, a failed write); decoding goes on to the
//   last token regardless, as the entropy decoder does.
// - A failure of the bit stream wins over everything the replay met, since
//   the dictionary decoder would never have run; only after a clean bit
//   stream is the replay's own outcome reported.
//
// The output is assembled in a buffer that keeps the last 4096 bytes (at
// first the zeros of the cleared window) in front of the next byte, so a
// match is a copy within one array.  The hot loop takes the tokens whose
// codes the tables resolve at once while input, output room and raw_size
// leave no edge to watch; every other token goes through the careful path,
// which does each check of the format one by one.
#include "container/restore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/hot.h"
#include "common/page_buffer.h"
#include "common/sites.h"
#include "tokens/token.h"
#include "huff/decode_table.h"
#include "huff/tree_io.h"

namespace zubo {

namespace {

constexpr std::int64_t BLOCK = 1 << 20;
constexpr std::int64_t ROOM = MAX_MATCH + 16;  // output room the hot loop needs per token, over-copy included

// Copies a match as if byte by byte.
inline void copy_match(std::uint8_t* dst, std::int64_t distance, std::int64_t len) {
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

class Restorer {
 public:
  Restorer(ByteReader& in, PendingOutput& out, std::int32_t raw_size, Failure& failure, const ProgressFn& progress)
      : in_(in), out_(out), raw_size_(raw_size), failure_(failure), progress_(progress),
        // Mapped pages start as zeros and are touched only as output fills
        // them: a small file pays for neither buffer in full.
        windows_{allocate_pages(static_cast<std::size_t>(WINDOW_SIZE + BLOCK + ROOM)),
                 allocate_pages(static_cast<std::size_t>(WINDOW_SIZE + BLOCK + ROOM))} {
    start_ = windows_[0].get() + WINDOW_SIZE;  // the bytes before it: the cleared window
    pos_ = start_;
  }

  std::int32_t run(std::uint32_t token_bytes);

 private:
  // The replay of one token.
  void literal(std::uint8_t byte);
  void match(std::int64_t len, std::int64_t distance);
  void stop_replay(std::int32_t site);
  void flush_block(std::int32_t write_site, bool last = false);
  bool decode_fast(BitSource& bits, std::uint32_t& remaining);
  static int choose_pair_bits(const std::vector<std::uint32_t>& table);
  std::int32_t finish(std::int32_t bit_stream_site);

  ByteReader& in_;
  PendingOutput& out_;
  const std::int32_t raw_size_;
  Failure& failure_;
  const ProgressFn& progress_;
  // Two output buffers, taking turns: while one block is being written out,
  // the next is restored into the other.
  PageBuffer windows_[2];
  int current_ = 0;
  std::uint8_t* start_;  // the next byte to hand to the output
  std::uint8_t* pos_;    // the next byte to restore
  std::int64_t written_ = 0;
  bool replaying_ = true;
  bool replay_failed_ = false;
  Failure replay_failure_;  // the replay's first failure, reported after a clean bit stream
  bool scratch_failed_ = false;
  std::vector<std::uint32_t> litlen_table_, dist_table_;
  int pair_bits_ = 0;  // the shortest of the literal code lengths that two-at-a-time decoding guesses, or 0
  std::span<const HuffNode> litlen_, dist_;
};

void Restorer::stop_replay(std::int32_t site) {
  replaying_ = false;
  if (!replay_failed_) {
    // The tokens running out and a distance outside the window are faults
    // of the data; only a write that failed has an errno to tell.
    if (site == site::TOKENS_RAN_OUT || site == site::DISTANCE_OUTSIDE_WINDOW)
      refuse(replay_failure_, site);
    else
      fail(replay_failure_, site);
  }
  replay_failed_ = true;
}

// Hands the finished bytes on and keeps the last window's worth in front.
void Restorer::flush_block(std::int32_t write_site, bool last) {
  std::size_t n = static_cast<std::size_t>(pos_ - start_);
  if (n != 0 && !out_.write(start_, n, last)) {
    if (out_.direct()) {
      stop_replay(write_site);
    } else {
      replaying_ = false;
      scratch_failed_ = true;
      fail(failure_, site::SPILL_PENDING_OUTPUT);  // the scratch file failed: the decoder's own failure
    }
  }
  report(progress_, in_.position(), static_cast<std::uint64_t>(written_));
  // The other buffer continues: the last window's worth goes in front.
  current_ ^= 1;
  std::memcpy(windows_[current_].get(), pos_ - WINDOW_SIZE, WINDOW_SIZE);
  start_ = windows_[current_].get() + WINDOW_SIZE;
  pos_ = start_;
}

void Restorer::literal(std::uint8_t byte) {
  *pos_++ = byte;
  ++written_;
  if (pos_ - start_ >= BLOCK) flush_block(site::WRITE_LITERAL_BYTE);
}

void Restorer::match(std::int64_t len, std::int64_t distance) {
  if (distance < 0 || distance > WINDOW_SIZE) return stop_replay(site::DISTANCE_OUTSIDE_WINDOW);
  if (distance == 0) distance = WINDOW_SIZE;  // the ring slot itself: the byte a whole window back
  // The result is a signed 32-bit count; a match that would carry it past
  // that (only a damaged raw_size lets one start so late) stops there.
  if (len > INT32_MAX - written_) len = INT32_MAX - written_;
  copy_match(pos_, distance, len);
  pos_ += len;
  written_ += len;
  if (pos_ - start_ >= BLOCK) flush_block(site::WRITE_MATCH_BYTE);
}

// The state the hot loop works on, all of it held in locals while it runs:
// the output bytes it stores could otherwise alias any member, and the
// compiler would reload them all after every store.
struct HotState {
  const std::uint32_t* lt;
  const std::uint32_t* dt;
  const std::uint8_t* ip;
  const std::uint8_t* ip_last;
  std::uint64_t buf;
  int count;
  std::uint32_t remaining;
  std::uint8_t* op;
  std::uint8_t* op_last;
  std::int64_t left;
  int pair_bits;
  bool more;
};

// The hot loop.  It stops before any token it cannot finish without a check
// of its own, leaving all state consistent for the careful path; more turns
// false once the count of token bytes reaches 0.
template <bool Replay, bool Pairs>
[[gnu::always_inline]] inline void hot_loop(HotState& state) {
  constexpr std::uint32_t LMASK = (1u << LITLEN_TABLE_BITS) - 1;
  constexpr std::uint32_t DMASK = (1u << DIST_TABLE_BITS) - 1;
  const std::uint32_t* const lt = state.lt;
  const std::uint32_t* const dt = state.dt;
  const std::uint8_t* ip = state.ip;
  const std::uint8_t* const ip_last = state.ip_last;
  std::uint64_t buf = state.buf;
  int count = state.count;
  std::uint32_t remaining = state.remaining;
  std::uint8_t* op = state.op;
  std::uint8_t* const op_last = state.op_last;
  std::int64_t left = state.left;
  const int pair_bits = state.pair_bits;
  bool more = true;
  for (;;) {
    if constexpr (Replay) {
      if (op > op_last || left <= MAX_MATCH) break;
    }
    if constexpr (Pairs && Replay) {
      // Where nearly every literal code has one of three neighbouring
      // lengths, the code after this one is looked up at once, in parallel
      // with it, at each of those three places; once this code's length is
      // known the right one is picked (with conditional moves: which one is
      // as random as the data), and two literals cost about the latency of
      // one lookup.  The loop's bounds are settled up front so that each
      // round does nothing else.
      std::uint8_t* const op_stop = op + std::min<std::int64_t>(op_last - op, left - MAX_MATCH - 2);
      std::uint8_t* const op_begin = op;
      while (op < op_stop && remaining > 8) {
        if (count < 32) {
          if (ip > ip_last) break;
          std::uint64_t word;
          std::memcpy(&word, ip, 8);
          buf |= word << count;
          ip += (63 - count) >> 3;
          count |= 56;
        }
        std::uint32_t e = lt[buf & LMASK];
        std::uint64_t t = buf >> pair_bits;
        std::uint32_t c0 = lt[t & LMASK];
        std::uint32_t c1 = lt[(t >> 1) & LMASK];
        std::uint32_t c2 = lt[(t >> 2) & LMASK];
        auto guess = static_cast<std::uint32_t>(entry_bits(e) - pair_bits);
        std::uint32_t e2 = guess == 0 ? c0 : c1;
        e2 = guess == 2 ? c2 : e2;
        if ((e & e2 & LITERAL_FLAG) == 0 || guess > 2) break;
        int n = entry_bits(e) + entry_bits(e2);
        buf >>= n;
        count -= n;
        op[0] = static_cast<std::uint8_t>(e >> 16);
        op[1] = static_cast<std::uint8_t>(e2 >> 16);
        op += 2;
        remaining -= 8;
      }
      left -= op - op_begin;
    }
    // A code word takes at most LITLEN_TABLE_BITS here, a whole match at
    // most 50 bits; topping up adds bits above the ones looked at, so the
    // entries stay valid across it.
    auto refill = [&] {
      std::uint64_t word;
      std::memcpy(&word, ip, 8);
      buf |= word << count;
      ip += (63 - count) >> 3;
      count |= 56;
    };
    if (count < 32) {
      if (ip > ip_last) break;
      refill();
    }
    std::uint32_t e = lt[buf & LMASK];
    if ((e & LITERAL_FLAG) != 0) {
      buf >>= e & 63;
      count -= static_cast<int>(e & 63);
      if constexpr (Replay) {
        *op++ = static_cast<std::uint8_t>(e >> 16);
        --left;
      }
      remaining -= 4;
      if (remaining == 0) {
        more = false;
        break;
      }
      continue;
    }
    if ((e & NODE_FLAG) != 0) break;
    int len = entry_bits(e);
    std::uint32_t sym = entry_value(e);
    if (count < 56) {
      if (ip > ip_last) break;
      refill();
    }
    std::uint32_t d = dt[(buf >> len) & DMASK];
    if ((d & NODE_FLAG) != 0) break;
    int total = len + entry_bits(d);
    std::uint32_t k = entry_value(d);
    std::uint32_t v = k;
    if (k > 1) {
      v = static_cast<std::uint32_t>((buf >> total) & ((std::uint64_t{1} << (k - 1)) - 1)) | 1u << (k - 1);
      total += static_cast<int>(k - 1);
    }
    if (total > count) break;
    if constexpr (Replay) {
      if (v > static_cast<std::uint32_t>(WINDOW_SIZE - DIST_BIAS)) break;
    }
    buf >>= total;
    count -= total;
    if constexpr (Replay) {
      std::int64_t length = sym + MIN_MATCH;
      std::int64_t distance = v + DIST_BIAS;
      copy_match(op, distance == 0 ? WINDOW_SIZE : distance, length);
      op += length;
      left -= length;
    }
    remaining -= 8;  // the count is tested only after a whole match
    if (remaining == 0) {
      more = false;
      break;
    }
  }
  state.ip = ip;
  state.buf = buf;
  state.count = count;
  state.remaining = remaining;
  state.op = op;
  state.left = left;
  state.more = more;
}

template <bool Replay, bool Pairs>
void hot_baseline(HotState& state) {
  hot_loop<Replay, Pairs>(state);
}
template <bool Replay, bool Pairs>
ZUBO_TARGET_BMI2 void hot_bmi2(HotState& state) {
  hot_loop<Replay, Pairs>(state);
}
template <bool Replay, bool Pairs>
void hot(HotState& state) {
  if (cpu_has_bmi2())
    hot_bmi2<Replay, Pairs>(state);
  else
    hot_baseline<Replay, Pairs>(state);
}

bool Restorer::decode_fast(BitSource& bits, std::uint32_t& remaining) {
  if (bits.in.available() < 8 || bits.padding != 0) return true;
  HotState state{litlen_table_.data(), dist_table_.data(), bits.in.data(), bits.in.data() + bits.in.available() - 8,
                 bits.buf, bits.count, remaining, pos_, start_ + BLOCK - 1, raw_size_ - written_, pair_bits_, true};
  if (pair_bits_ != 0)
    replaying_ ? hot<true, true>(state) : hot<false, true>(state);
  else
    replaying_ ? hot<true, false>(state) : hot<false, false>(state);
  bits.in.skip(static_cast<std::size_t>(state.ip - bits.in.data()));
  bits.buf = state.buf;
  bits.count = state.count;
  remaining = state.remaining;
  if (replaying_) {
    written_ += state.op - pos_;
    pos_ = state.op;
    // The loop may end with a match that ran into the block's spare room;
    // the careful path expects room for a whole match before the block's end.
    if (pos_ - start_ >= BLOCK) flush_block(site::WRITE_MATCH_BYTE);
  }
  return state.more;
}

// The guess pays only when it is nearly always right (data with little
// repetition, whose literals are all about equally likely); otherwise the
// plain loop is faster.  A table entry stands for 2^-bits of the code space,
// so counting the entries of literal codes by length gives each length's
// share of the literals.
int Restorer::choose_pair_bits(const std::vector<std::uint32_t>& table) {
  std::array<std::size_t, 64> by_length{};
  for (std::uint32_t e : table)
    if ((e & LITERAL_FLAG) != 0) ++by_length[static_cast<std::size_t>(entry_bits(e))];
  std::size_t best = 0, best_share = 0;
  for (std::size_t len = 1; len + 2 < by_length.size(); ++len) {
    std::size_t share = by_length[len] + by_length[len + 1] + by_length[len + 2];
    if (share > best_share) {
      best = len;
      best_share = share;
    }
  }
  return best_share * 8 >= table.size() * 7 ? static_cast<int>(best) : 0;
}

std::int32_t Restorer::run(std::uint32_t token_bytes) {
  auto tables = std::make_unique<CodeTables>();
  BitReader tree_bits(in_, failure_);
  std::int32_t litlen_root = read_tree(tables->litlen_nodes, tree_bits, tables->litlen_next, LITLEN_LEAF_BITS, failure_);
  if (litlen_root < 0) return finish(-1);
  std::int32_t dist_root = read_tree(tables->dist_nodes, tree_bits, tables->dist_next, DIST_LEAF_BITS, failure_);
  if (dist_root < 0) return finish(-1);

  // The count wraps at 32 bits like the header field it comes from.
  std::uint32_t remaining = token_bytes;
  if (remaining == 0) return finish(0);
  // A single-leaf tree reads no bit per token: the count would never be met.
  if (litlen_root < LITLEN_SYMBOLS) return finish(refuse(failure_, site::SINGLE_LEAF_WITH_TOKENS));

  litlen_ = tables->litlen_nodes;
  dist_ = tables->dist_nodes;
  litlen_table_ = build_decode_table(litlen_, litlen_root, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS);
  dist_table_ = build_decode_table(dist_, dist_root, DIST_SYMBOLS, DIST_SYMBOLS, DIST_TABLE_BITS);
  pair_bits_ = choose_pair_bits(litlen_table_);
  BitSource bits(in_, tree_bits);
  // A read error shows as the end of the input, as in the tree reader.
  auto past_end = [&] { return finish(fail_input(failure_, site::BIT_STREAM_ENDED, in_.error())); };

  for (;;) {
    if (!decode_fast(bits, remaining)) break;
    if (replaying_ && written_ >= raw_size_) replaying_ = false;

    std::int32_t n = bits.decode(litlen_table_, LITLEN_TABLE_BITS, litlen_, LITLEN_SYMBOLS);
    if (n < 0) return past_end();
    remaining -= 4;
    if (n >= LITERAL_BASE) {
      if (replaying_) literal(static_cast<std::uint8_t>(n - LITERAL_BASE));
    } else {
      std::int32_t k = bits.decode(dist_table_, DIST_TABLE_BITS, dist_, DIST_SYMBOLS);
      if (k < 0) return past_end();
      std::uint32_t v = static_cast<std::uint32_t>(k);
      if (k > 1) {
        // The class' top bit is implied; its k - 1 lower bits follow.
        bits.refill();
        v = (bits.peek() & ((1u << (k - 1)) - 1)) | 1u << (k - 1);
        bits.consume(k - 1);
        if (bits.overrun()) return past_end();
      }
      remaining -= 4;
      if (replaying_) match(n + MIN_MATCH, static_cast<std::int64_t>(v) + DIST_BIAS);
    }
    if (scratch_failed_) return finish(-1);
    if (remaining == 0) break;
  }
  return finish(0);
}

// Settles the outcome: a failed bit stream (result -1) leaves no output;
// after a clean one the replay's own failure, if any, is reported, and the
// bytes before it stay.
std::int32_t Restorer::finish(std::int32_t bit_stream_result) {
  if (bit_stream_result < 0) {
    int error_number = errno;
    out_.abort();
    errno = error_number;
    return -1;
  }
  if (replaying_ && written_ < raw_size_) stop_replay(site::TOKENS_RAN_OUT);  // the tokens ran out
  flush_block(site::WRITE_LITERAL_BYTE, true);
  if (out_.direct() && !out_.drain()) stop_replay(site::WRITE_LITERAL_BYTE);
  if (scratch_failed_) {
    out_.abort();
    return -1;
  }
  // The bytes before a failure of the replay stay in the output, as the
  // dictionary decoder would have left them; that failure is the one told.
  bool committed = out_.commit();
  if (replay_failed_) {
    failure_ = replay_failure_;
    return -1;
  }
  if (!committed) return fail(failure_, site::DEC_OUTPUT_FLUSH);
  return static_cast<std::int32_t>(written_);
}

}  // namespace

std::int32_t restore(ByteReader& in, PendingOutput& out, std::int32_t raw_size, std::int32_t token_bytes,
                     Failure& failure, const ProgressFn& progress) {
  Restorer restorer(in, out, raw_size, failure, progress);
  return restorer.run(static_cast<std::uint32_t>(token_bytes));
}

}  // namespace zubo
