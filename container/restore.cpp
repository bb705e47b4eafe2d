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
// match is a copy within one array.  Blocks of exactly a megabyte are
// handed on, written by a thread of the operation's pool while the next
// block is restored.  Both passes decode with the loops of
// decoder/token_decoder.h.
//
// With more than one thread, both passes hand long stretches of the stream
// to the speculative decoder (decoder/speculative.h), one round at a
// time: its threads decode ranges of the stretch at once, and the pass goes
// on from where the settled ranges end.  The pass itself decodes on its own
// thread wherever a round would take it near the end of the tokens or of
// raw_size, or past anything the format checks (a distance outside the
// window, the end of the input), so every outcome, and where it is met, is
// one thread's.
#include "container/restore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/page_buffer.h"
#include "common/parallel.h"
#include "common/sites.h"
#include "common/write_behind.h"
#include "decoder/input_window.h"
#include "decoder/speculative.h"
#include "decoder/token_decoder.h"

namespace zubo {

namespace {

// ---- The output ----

// The output is handed on in blocks of exactly this size, the last one
// shorter, wherever the tokens happen to end: a destination that takes a
// block whole or not at all then holds the same bytes after a failure
// however the restore was split into work.  Every page of the buffers is
// fresh the first time it is written, which costs about 10 us: blocks of
// half a megabyte keep the rounds' buffers as small as one thread's were
// with blocks of a megabyte.
constexpr std::int64_t OUTPUT_BLOCK_BYTES = std::int64_t{1} << 19;
// What a token that starts inside a block may write past the block's end.
constexpr std::int64_t BLOCK_SLACK_BYTES = TOKEN_SLACK_UNITS<std::uint8_t>;
// A round of the speculative decoder fills a buffer up to this (short of
// two blocks, so that a round completes one block at most); the one-thread
// loops fill a block and its slack.
constexpr std::int64_t ROUND_OUTPUT_BYTES = 2 * OUTPUT_BLOCK_BYTES - 1;
// A buffer: the window's worth of bytes a match may reach back into, the
// output of a round (or all of a smaller raw_size), and its slack.
std::size_t output_buffer_bytes(std::int64_t output_room) {
  return static_cast<std::size_t>(WINDOW_SIZE + output_room + BLOCK_SLACK_BYTES);
}
// The most input shown to a round at once: more than a replaying round
// needs for its output (a bit gives at most about a byte on real files),
// and a checking round's.
constexpr std::size_t INPUT_WINDOW_BYTES = std::size_t{1} << 20;

// While checking, the hot loop comes up for air after this much input, and
// progress is told as often.
constexpr std::size_t CHECK_STRIDE_BYTES = std::size_t{1} << 20;


// ---- The input read a second time ----

// An input that can be read only once, copied to the scratch file as it is
// read, so that the replay can read it again.  A copy that fails is noted,
// and the input read on: the restore fails for it only where the replay
// needs a byte that did not reach the scratch file.  How far ahead of the
// decoder the input happens to be read (by one thread or many) then
// changes nothing.
class SpillingReader final : public ByteReader {
 public:
  SpillingReader(ByteReader& source, ByteWriter& spill) : source_(source), spill_(spill) {}
  bool spill_failed() const { return spill_failed_; }
  int spill_errno() const { return spill_errno_; }
  // Bytes copied before the first copy that failed.
  std::uint64_t spilled() const { return spilled_; }

 private:
  std::size_t underflow() override {
    if (!source_.refill()) {
      error_ = source_.error();
      return 0;
    }
    const std::uint8_t* block = source_.data();
    const std::size_t n = source_.available();
    if (!spill_failed_) {
      if (spill_.write(block, n)) {
        spilled_ += n;
      } else {
        spill_failed_ = true;
        spill_errno_ = errno;
      }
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
  std::uint64_t spilled_ = 0;
};

// ---- The restorer ----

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
        progress_(settings.progress), workers_(workers), limits_(settings.speculation),
        output_room_(std::clamp<std::int64_t>(header.raw_size, 0, ROUND_OUTPUT_BYTES)), writer_(out, workers) {}

  std::int32_t run(ByteReader& in, Scratch& scratch);
  SpeculativeDecoder::Tally tally() const { return speculative_ ? speculative_->tally() : SpeculativeDecoder::Tally{}; }

 private:
  // The ways of combining the passes.
  std::int32_t in_one_pass(ByteReader& in);
  std::int32_t check_then_replay(ByteReader& in);
  std::int32_t check_then_replay_spilled(ByteReader& in, Scratch& scratch);
  int read_trees(BitReader& bits);
  bool next_token(const InputWindow& in, BitReader& bits, Token& token);

  // The passes.  `bits` stands at `at`, read from `in`, whose first byte is
  // byte `origin` of the compressed file.  Each returns 0, or -1 with
  // failure filled where the bit stream fails, and leaves `at` where it
  // stopped.
  int check_pass(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  int replay_pass(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  bool fast_check(BitReader& bits, StreamPoint& at);
  bool fast_replay(BitReader& bits, StreamPoint& at);
  void replay_bitless(StreamPoint& at);
  int past_end(const InputWindow& in);
  void note_input(const BitReader& bits, std::uint64_t origin, StreamPoint& at);

  // Rounds of the speculative decoder, where they may run: they move `at`
  // and leave `bits` standing there.
  bool round_due(const BitReader& bits, std::uint64_t origin, StreamPoint& at);
  void check_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  void replay_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  std::span<const std::uint8_t> show_window(InputWindow& in, std::uint64_t origin, const StreamPoint& at,
                                            std::size_t want);
  void after_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at, std::uint64_t window_byte,
                   const RoundOutcome& outcome);
  // Input bytes the one-thread loops may go before a round is due again.
  std::size_t until_round(const StreamPoint& at, std::size_t otherwise) const;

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
  // After the input failed the replay: the bytes replayed so far stay.
  void keep_output();

  ByteWriter& out_;
  const std::int32_t raw_size_;
  const std::uint32_t token_bytes_;
  Failure& failure_;
  const ProgressFn& progress_;
  CodeBook book_;
  std::uint64_t bytes_in_ = 0;  // of the compressed file, for progress

  Workers& workers_;
  const SpeculationLimits limits_;
  std::optional<SpeculativeDecoder> speculative_;  // once the trees are read
  std::uint64_t rounds_from_ = 0;                  // no round before this bit of the stream
  PageBuffer input_storage_;                       // the input windows'

  Replay replay_ = Replay::running;
  Failure replay_failure_;  // the replay's first failure, told only after a sound bit stream
  std::int64_t bytes_out_ = 0;
  // Two output buffers, taking turns: while one block is being written out,
  // the next is restored into the other.  No output passes raw_size by more
  // than a token's slack, so a small file's buffer is its own size, and it
  // needs no second one: that is made when the first block is handed on.
  const std::int64_t output_room_;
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

int Restorer::read_trees(BitReader& bits) {
  if (read_code_book(bits, token_bytes_, book_, failure_) != 0) return -1;
  speculative_.emplace(book_, workers_, limits_);
  return 0;
}

// Replay, then check what the replay did not need; a failure of the bit
// stream takes every byte back.
std::int32_t Restorer::in_one_pass(ByteReader& source) {
  InputWindow in(source, input_storage_, INPUT_WINDOW_BYTES);
  BitReader bits(in);
  if (read_trees(bits) != 0) return -1;
  StreamPoint at{bits.bits_taken(), token_bytes_, 0};
  int result = replay_pass(in, bits, 0, at);
  if (result == 0) result = check_pass(in, bits, 0, at);
  if (result != 0) {
    take_back();
    return -1;
  }
  if (source.seekable()) source.seek((at.bit_offset + 7) / 8);
  return finish();
}

// Check the whole bit stream, then read it again and replay it.
std::int32_t Restorer::check_then_replay(ByteReader& source) {
  StreamPoint tokens_start;
  std::uint64_t bytes_used = 0;
  {
    InputWindow in(source, input_storage_, INPUT_WINDOW_BYTES);
    BitReader bits(in);
    if (read_trees(bits) != 0) return -1;
    tokens_start = {bits.bits_taken(), token_bytes_, 0};
    StreamPoint at = tokens_start;
    if (check_pass(in, bits, 0, at) != 0) return -1;
    bytes_used = (at.bit_offset + 7) / 8;
  }

  // The input could change, or fail to read, between the passes; then the
  // bytes replayed before that stay, as after any failure of the platform.
  if (!source.seek(tokens_start.bit_offset / 8)) return fail(failure_, site::BIT_STREAM_ENDED);
  InputWindow again(source, input_storage_, INPUT_WINDOW_BYTES);
  BitReader bits(again, static_cast<int>(tokens_start.bit_offset % 8));
  StreamPoint from = tokens_start;
  rounds_from_ = 0;
  const int result = replay_pass(again, bits, 0, from);
  source.seek(bytes_used);
  if (result != 0) {
    keep_output();
    return -1;
  }
  return finish();
}

// The same for an input that can be read only once: the check pass copies
// it to the scratch file, and the replay reads it from there.
std::int32_t Restorer::check_then_replay_spilled(ByteReader& source, Scratch& scratch) {
  const std::uint64_t origin = source.position();  // the scratch file starts with the bit stream
  SpillingReader spilling(source, scratch.writer());
  auto spill_failure = [&] {
    errno = spilling.spill_errno();
    return fail(failure_, site::DEC_SCRATCH_SPILL);
  };
  StreamPoint tokens_start;
  {
    InputWindow in(spilling, input_storage_, INPUT_WINDOW_BYTES);
    BitReader bits(in);
    if (read_trees(bits) != 0) return spilling.spill_failed() ? spill_failure() : -1;
    tokens_start = {8 * origin + bits.bits_taken(), token_bytes_, 0};
    StreamPoint at = tokens_start;
    const int checked = check_pass(in, bits, origin, at);
    // A failed check read the input to its end; a sound one needs every
    // byte up to its last bit in the scratch file.
    const std::uint64_t bytes_used = (at.bit_offset + 7) / 8 - origin;
    if (spilling.spill_failed() && (checked != 0 || spilling.spilled() < bytes_used)) return spill_failure();
    if (checked != 0) return -1;
  }

  ByteReader& spilled = scratch.reader();
  if (!scratch.rewind() || !spilled.seek(tokens_start.bit_offset / 8 - origin)) return fail(failure_, site::DEC_SCRATCH_SPILL);
  InputWindow again(spilled, input_storage_, INPUT_WINDOW_BYTES);
  BitReader bits(again, static_cast<int>(tokens_start.bit_offset % 8));
  StreamPoint from = tokens_start;
  rounds_from_ = 0;
  if (replay_pass(again, bits, origin, from) != 0) {
    // The scratch file could not be read back; the bytes replayed stay.
    if (again.error()) failure_.err_site = site::DEC_SCRATCH_SPILL;
    keep_output();
    return -1;
  }
  return finish();
}

void Restorer::note_input(const BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  bytes_in_ = std::max(bytes_in_, origin + bits.in.position());
  at.bit_offset = 8 * origin + bits.bits_taken();
}

// The input ended, or failed, inside a token: the errno a failed read left
// is the one told.
int Restorer::past_end(const InputWindow& in) {
  if (!in.error()) return refuse(failure_, site::BIT_STREAM_ENDED);
  errno = in.read_errno();
  return fail(failure_, site::BIT_STREAM_ENDED);
}

// One token the careful way, reading on into the input's next blocks as
// its bits need; false where the input ends (or fails) inside it.
bool Restorer::next_token(const InputWindow& in, BitReader& bits, Token& token) {
  TokenWalk walk;
  while (!careful_token(book_, bits, walk, token))
    if (in.available() != 0 || !bits.in.refill()) return false;
  return true;
}

int Restorer::check_pass(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  // Tokens that read no bit: the count was found to meet 0 with the trees.
  if (book_.bitless_token_bytes != 0) at.token_bytes_left = 0;
  std::uint64_t report_at = bytes_in_ + CHECK_STRIDE_BYTES;
  while (at.token_bytes_left != 0) {
    if (round_due(bits, origin, at)) {
      check_round(in, bits, origin, at);
      continue;
    }
    const bool count_met_zero = fast_check(bits, at);
    note_input(bits, origin, at);
    if (bytes_in_ >= report_at) {
      report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
      report_at = bytes_in_ + CHECK_STRIDE_BYTES;
    }
    if (count_met_zero) break;
    Token token;
    if (!next_token(in, bits, token)) return past_end(in);
    at.token_bytes_left -= token.bytes();
  }
  note_input(bits, origin, at);
  return 0;
}

int Restorer::replay_pass(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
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
    if (bytes_out_ < raw_size_ - RAW_SIZE_MARGIN && round_due(bits, origin, at)) {
      replay_round(in, bits, origin, at);
      if (replay_ != Replay::running) break;  // the round's block could not be written
      continue;
    }
    const bool count_met_zero = fast_replay(bits, at);
    note_input(bits, origin, at);
    if (count_met_zero || replay_ != Replay::running) break;
    if (bytes_out_ >= raw_size_) {
      replay_ = Replay::finished;
      break;
    }
    Token token;
    if (!next_token(in, bits, token)) return past_end(in);
    at.token_bytes_left -= token.bytes();
    if (token.literal())
      literal(static_cast<std::uint8_t>(token.symbol - LITERAL_BASE));
    else
      match(token.length(), token.distance());
  }
  note_input(bits, origin, at);
  at.bytes_out = bytes_out_;
  return 0;
}

bool Restorer::fast_check(BitReader& bits, StreamPoint& at) {
  if (!fast_ready(bits)) return false;
  auto loop = fast_loop_at<NoOutput>(book_, bits, at.token_bytes_left, until_round(at, CHECK_STRIDE_BYTES));
  const bool count_met_zero = run_fast(loop);
  resume_careful(loop, bits);
  at.token_bytes_left = loop.token_bytes_left;
  return count_met_zero;
}

bool Restorer::fast_replay(BitReader& bits, StreamPoint& at) {
  if (!fast_ready(bits)) return false;
  auto loop = fast_loop_at<std::uint8_t>(book_, bits, at.token_bytes_left, until_round(at, SIZE_MAX));
  loop.next_out = next_out_;
  loop.block_end = block_start_ + OUTPUT_BLOCK_BYTES;
  loop.bytes_to_raw_size = raw_size_ - bytes_out_;
  const bool count_met_zero = run_fast(loop);
  resume_careful(loop, bits);
  at.token_bytes_left = loop.token_bytes_left;
  bytes_out_ += loop.next_out - next_out_;
  next_out_ = loop.next_out;
  // The loop stops right after the token that reaches the block's end.
  if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES)
    flush_block(loop.last_token_match ? site::WRITE_MATCH_BYTE : site::WRITE_LITERAL_BYTE);
  return count_met_zero;
}

// ---- Rounds ----

bool Restorer::round_due(const BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  if (!speculative_ || !speculative_->active()) return false;
  note_input(bits, origin, at);
  return at.bit_offset >= rounds_from_;
}

std::size_t Restorer::until_round(const StreamPoint& at, std::size_t otherwise) const {
  if (!speculative_ || !speculative_->active()) return otherwise;
  if (rounds_from_ <= at.bit_offset) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(otherwise, (rounds_from_ - at.bit_offset) / 8));
}

// Steps the input back to the byte that holds the stream point (the bit
// buffer has read up to eight bytes past it) and shows `want` bytes from
// there.
std::span<const std::uint8_t> Restorer::show_window(InputWindow& in, std::uint64_t origin, const StreamPoint& at,
                                                    std::size_t want) {
  const std::uint64_t byte = at.bit_offset / 8 - origin;
  in.unread(static_cast<std::size_t>(in.position() - byte));
  const std::size_t shown = in.gather(want);  // first: it may move the bytes
  return {in.data(), shown};
}

// Back to one thread, where the round left the stream.
void Restorer::after_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at,
                           std::uint64_t window_byte, const RoundOutcome& outcome) {
  in.skip(static_cast<std::size_t>(at.bit_offset / 8 - origin - window_byte));
  bits.restart(static_cast<int>(at.bit_offset % 8));
  note_input(bits, origin, at);
  rounds_from_ = at.bit_offset + outcome.serial_bits;
}

void Restorer::check_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  const std::uint64_t window_byte = at.bit_offset / 8 - origin;
  const auto window = show_window(in, origin, at, speculative_->check_window_bytes());
  const RoundOutcome outcome = speculative_->check(window, at);
  after_round(in, bits, origin, at, window_byte, outcome);
  report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
}

void Restorer::replay_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  const std::uint64_t window_byte = at.bit_offset / 8 - origin;
  // At most one block is completed in a round; the kind of the token that
  // wrote its last byte names a failure to write it.
  const std::int64_t pending = next_out_ - block_start_;
  const std::int64_t room = output_room_ - pending;
  const std::int64_t block_last = OUTPUT_BLOCK_BYTES - 1 - pending;
  const auto window = show_window(in, origin, at, speculative_->replay_window_bytes(room));
  at.bytes_out = bytes_out_;
  const RoundOutcome outcome = speculative_->replay(window, at, next_out_, room, raw_size_, block_last);
  next_out_ += at.bytes_out - bytes_out_;
  bytes_out_ = at.bytes_out;
  after_round(in, bits, origin, at, window_byte, outcome);
  if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES)
    flush_block(outcome.mark_by_match ? site::WRITE_MATCH_BYTE : site::WRITE_LITERAL_BYTE);
}

// ---- The output ----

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
// block, and are touched only as output fills them.
void Restorer::begin_output() {
  if (output_buffers_[0]) return;
  output_buffers_[0] = allocate_pages(output_buffer_bytes(output_room_));
  block_start_ = next_out_ = output_buffers_[0].get() + WINDOW_SIZE;
}

// Hands the whole block on (with `last`, everything), and goes on in the
// other buffer with the bytes past it and the window's worth of bytes
// before those in front.
void Restorer::flush_block(std::int32_t write_site, bool last) {
  const auto pending = static_cast<std::size_t>(next_out_ - block_start_);
  const std::size_t n = last ? pending : static_cast<std::size_t>(OUTPUT_BLOCK_BYTES);
  if (n != 0 && !writer_.write(block_start_, n, last)) stop_replay(write_site, false);
  report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
  if (last) return;
  current_buffer_ ^= 1;
  PageBuffer& next = output_buffers_[current_buffer_];
  if (!next) next = allocate_pages(output_buffer_bytes(output_room_));
  std::uint8_t* const buffer = next.get();
  const std::size_t carried = pending - n;
  std::memcpy(buffer, block_start_ + n - WINDOW_SIZE, WINDOW_SIZE + carried);
  block_start_ = buffer + WINDOW_SIZE;
  next_out_ = block_start_ + carried;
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

void Restorer::keep_output() {
  const Failure told = failure_;
  if (output_buffers_[0] && replay_ != Replay::failed) flush_block(site::WRITE_LITERAL_BYTE, true);
  writer_.drain();
  failure_ = told;
}

}  // namespace

std::int32_t restore(ByteReader& in, ByteWriter& out, Scratch& scratch, const Header& header, Failure& failure,
                     const RestoreSettings& settings) {
  Workers none(1);
  Restorer restorer(out, header, failure, settings, settings.workers != nullptr ? *settings.workers : none);
  const std::int32_t result = restorer.run(in, scratch);
  if (settings.tally != nullptr) *settings.tally += restorer.tally();
  return result;
}

}  // namespace zubo
