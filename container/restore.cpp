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
// written by a thread of their own while the next block is restored.  Both
// passes decode with the loops of container/token_decoder.h.
#include "container/restore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/page_buffer.h"
#include "common/sites.h"
#include "common/write_behind.h"
#include "container/token_decoder.h"

namespace zubo {

namespace {

// ---- The output ----

// The output is handed on in blocks of this size.
constexpr std::int64_t OUTPUT_BLOCK_BYTES = std::int64_t{1} << 20;
// What a token that starts inside a block may write past the block's end.
constexpr std::int64_t BLOCK_SLACK_BYTES = TOKEN_SLACK_UNITS<std::uint8_t>;
// A buffer: the window's worth of bytes a match may reach back into, the
// block, and its slack.
constexpr std::size_t OUTPUT_BUFFER_BYTES = WINDOW_SIZE + OUTPUT_BLOCK_BYTES + BLOCK_SLACK_BYTES;

// While checking, the hot loop comes up for air after this much input, and
// progress is told as often.
constexpr std::size_t CHECK_STRIDE_BYTES = std::size_t{1} << 20;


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
  auto loop = fast_loop_at<NoOutput>(book_, bits, at.token_bytes_left, CHECK_STRIDE_BYTES);
  const bool count_met_zero = run_fast(loop);
  resume_careful(loop, bits);
  at.token_bytes_left = loop.token_bytes_left;
  return count_met_zero;
}

bool Restorer::fast_replay(BitSource& bits, StreamPoint& at) {
  if (!fast_ready(bits)) return false;
  auto loop = fast_loop_at<std::uint8_t>(book_, bits, at.token_bytes_left, SIZE_MAX);
  loop.next_out = next_out_;
  loop.block_end = block_start_ + OUTPUT_BLOCK_BYTES;
  loop.bytes_to_raw_size = raw_size_ - bytes_out_;
  const bool count_met_zero = run_fast(loop);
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
