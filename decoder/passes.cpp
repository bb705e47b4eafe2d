#include "decoder/passes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/invariant.h"
#include "common/sites.h"

namespace zubo {

namespace {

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

// While checking, the decoder comes up for air after this much input, and
// progress is told as often.
constexpr std::uint64_t CHECK_STRIDE_BYTES = std::uint64_t{1} << 20;

// The bits at hand ran out inside a token: reads the input's next block.
// False where the input has ended (or failed).
bool read_on(InputWindow& in) { return in.available() == 0 && in.refill(); }

}  // namespace

RestorePasses::RestorePasses(ByteWriter& out, std::int32_t raw_size, std::uint32_t token_bytes, Failure& failure,
                             const RestoreSettings& settings, Workers& workers)
    : out_(out), raw_size_(raw_size), token_bytes_(token_bytes), failure_(failure), progress_(settings.progress),
      workers_(workers), limits_(settings.speculation),
      output_room_(std::clamp<std::int64_t>(raw_size, 0, ROUND_OUTPUT_BYTES)),
      block_bytes_(std::max<std::size_t>(out.block_bytes(), 1)), held_input_limit_(settings.held_input_limit),
      writer_(out, workers) {}

int RestorePasses::read_trees(BitReader& bits) {
  if (read_code_book(bits, token_bytes_, book_, failure_) != 0) return -1;
  speculative_.emplace(book_, workers_, limits_);
  return 0;
}

void RestorePasses::note_input(const BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  bytes_in_ = std::max(bytes_in_, origin + bits.in.position());
  at.bit_offset = 8 * origin + bits.bits_taken();
}

// The input ended, or failed, inside a token: the errno a failed read left
// is the one told.
int RestorePasses::past_end(const InputWindow& in) {
  if (!in.error()) return refuse(failure_, site::BIT_STREAM_ENDED);
  errno = in.read_errno();
  return fail(failure_, site::BIT_STREAM_ENDED);
}

// Where the decoder should come up for air: where a round is due (if one
// may run), else `stride` bits on; in the bit reader's count.
std::uint64_t RestorePasses::stop_bit(const StreamPoint& at, std::uint64_t origin, std::uint64_t stride,
                                      bool rounds_may_run) const {
  std::uint64_t stop = stride == UINT64_MAX ? UINT64_MAX : at.bit_offset + stride;
  if (rounds_may_run && speculative_ && speculative_->active()) stop = std::min(stop, std::max(rounds_from_, at.bit_offset));
  return stop == UINT64_MAX ? stop : stop - 8 * origin;
}

int RestorePasses::check(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  Decoding<NoOutput> d;
  d.walk = std::exchange(walk_, TokenWalk{});  // where the replay stopped, maybe inside a token
  d.token_bytes_left = at.token_bytes_left;
  std::uint64_t report_at = bytes_in_ + CHECK_STRIDE_BYTES;
  while (d.token_bytes_left != 0) {
    if (d.walk.between_tokens() && round_due(bits, origin, at)) {
      at.token_bytes_left = d.token_bytes_left;
      check_round(in, bits, origin, at);
      d.token_bytes_left = at.token_bytes_left;
      continue;
    }
    note_input(bits, origin, at);
    d.stop_at_bit = stop_bit(at, origin, 8 * CHECK_STRIDE_BYTES, true);
    const DecodeStop stop = decode_tokens(book_, bits, d);
    note_input(bits, origin, at);
    if (bytes_in_ >= report_at) {
      report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
      report_at = bytes_in_ + CHECK_STRIDE_BYTES;
    }
    if (stop == DecodeStop::need_bits && !read_on(in)) return past_end(in);
  }
  at.token_bytes_left = 0;
  note_input(bits, origin, at);
  return 0;
}

// The end of the buffer being restored into.
std::uint8_t* RestorePasses::buffer_end() const {
  return output_buffers_[current_buffer_].get() + output_buffer_bytes(output_room_);
}

// Before a step: what it may write is open.  After it: what is not output
// yet is closed again, so that nothing reads it.
void RestorePasses::open_output(std::int64_t room) {
  unpoison_bytes(next_out_, static_cast<std::size_t>(std::min(buffer_end() - next_out_, room + BLOCK_SLACK_BYTES)));
}
void RestorePasses::close_output() { poison_bytes(next_out_, static_cast<std::size_t>(buffer_end() - next_out_)); }

Replay<std::uint8_t> RestorePasses::output_room() const {
  Replay<std::uint8_t> out;
  out.next = next_out_;
  out.end = block_start_ + OUTPUT_BLOCK_BYTES;
  // Once the output has refused a byte, the replay goes on only as far as
  // the token that wrote it.
  if (refused_byte_ >= 0 && refused_byte_ - bytes_out_ < out.end - next_out_)
    out.end = next_out_ + (refused_byte_ + 1 - bytes_out_);
  if (knowing_token_) out.end = next_out_ + 1;  // stop right after the token under way
  out.to_raw_size = std::int64_t{raw_size_} - bytes_out_;
  out.past_raw_size = std::int64_t{INT32_MAX} - raw_size_;
  return out;
}

void RestorePasses::took_output(const Replay<std::uint8_t>& out) {
  ZUBO_INVARIANT(out.next >= next_out_ && out.next <= block_start_ + OUTPUT_BLOCK_BYTES + BLOCK_SLACK_BYTES);
  bytes_out_ += out.next - next_out_;
  next_out_ = out.next;
}

bool RestorePasses::replay_goes_on() const {
  return replay_ == ReplayState::running && (refused_byte_ < 0 || bytes_out_ <= refused_byte_);
}

int RestorePasses::replay(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  begin_output();
  bytes_out_ = at.bytes_out;
  replay_in_ = &in;
  origin_ = origin;
  note_input(bits, origin, at);
  at.bytes_out = bytes_out_;
  unconfirmed_ = current_ = stretch_ = at;
  hold_from(at);
  Decoding<std::uint8_t> d;
  d.token_bytes_left = at.token_bytes_left;
  while (replay_goes_on() && d.token_bytes_left != 0) {
    note_input(bits, origin, at);
    if (d.walk.between_tokens()) {
      stretch_ = at;
      stretch_.bytes_out = bytes_out_;
    }
    // Rounds leave the last tokens before raw_size to this thread, and the
    // few after a refused write.
    const bool rounds_may_run = bytes_out_ < raw_size_ - RAW_SIZE_MARGIN && refused_byte_ < 0;
    if (d.walk.between_tokens() && rounds_may_run && round_due(bits, origin, at)) {
      at.token_bytes_left = d.token_bytes_left;
      replay_round(in, bits, origin, at);
      d.token_bytes_left = at.token_bytes_left;
      bound_hold(d, bits, at);
      continue;
    }
    const std::int64_t token_from = bytes_out_;
    d.stop_at_bit = stop_bit(at, origin, 8 * CHECK_STRIDE_BYTES, rounds_may_run);
    d.out = output_room();
    open_output(d.out.end - next_out_);
    const DecodeStop stop = decode_tokens(book_, bits, d);
    took_output(d.out);
    close_output();
    if (knowing_token_ && stop != DecodeStop::need_bits) {
      // The token whose input was let go of is done.
      known_ = {token_from, bytes_out_, !d.last.literal()};
      knowing_token_ = false;
      note_input(bits, origin, at);
      StreamPoint here = at;
      here.bytes_out = bytes_out_;
      unconfirmed_ = current_ = stretch_ = here;
      hold_from(here);
    }
    if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES) flush(Flush::block);
    if (stop == DecodeStop::raw_size) replay_ = ReplayState::finished;
    if (stop == DecodeStop::outside_window) stop_replay(site::DISTANCE_OUTSIDE_WINDOW, true);
    if (stop == DecodeStop::need_bits && !read_on(in)) return past_end(in);
    note_input(bits, origin, at);
    bound_hold(d, bits, at);
  }
  at.token_bytes_left = d.token_bytes_left;
  walk_ = d.walk;
  note_input(bits, origin, at);
  at.bytes_out = bytes_out_;
  settle_output();
  return 0;
}

// ---- Rounds ----

bool RestorePasses::round_due(const BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  if (!speculative_ || !speculative_->active()) return false;
  note_input(bits, origin, at);
  return at.bit_offset >= rounds_from_;
}

// Steps the input back to the byte that holds the stream point (the bit
// buffer has read up to eight bytes past it) and shows `want` bytes from
// there.
std::span<const std::uint8_t> RestorePasses::show_window(InputWindow& in, std::uint64_t origin,
                                                         const StreamPoint& at, std::size_t want) {
  const std::uint64_t byte = at.bit_offset / 8 - origin;
  in.unread(static_cast<std::size_t>(in.position() - byte));
  const std::size_t shown = in.gather(want);  // first: it may move the bytes
  return {in.data(), shown};
}

// Back to one thread, where the round left the stream.
void RestorePasses::after_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at,
                                std::uint64_t window_byte, const RoundOutcome& outcome) {
  in.skip(static_cast<std::size_t>(at.bit_offset / 8 - origin - window_byte));
  bits.restart(static_cast<int>(at.bit_offset % 8));
  note_input(bits, origin, at);
  rounds_from_ = at.bit_offset + outcome.serial_bits;
}

void RestorePasses::check_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  const std::uint64_t window_byte = at.bit_offset / 8 - origin;
  const auto window = show_window(in, origin, at, speculative_->check_window_bytes());
  const RoundOutcome outcome = speculative_->check(window, at);
  after_round(in, bits, origin, at, window_byte, outcome);
  report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
}

void RestorePasses::replay_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at) {
  const std::uint64_t window_byte = at.bit_offset / 8 - origin;
  // At most one block is completed in a round.
  const std::int64_t pending = next_out_ - block_start_;
  const std::int64_t room = output_room_ - pending;
  const auto window = show_window(in, origin, at, speculative_->replay_window_bytes(room));
  at.bytes_out = bytes_out_;
  open_output(room);
  const RoundOutcome outcome = speculative_->replay(window, at, next_out_, room, raw_size_);
  next_out_ += at.bytes_out - bytes_out_;
  bytes_out_ = at.bytes_out;
  close_output();
  after_round(in, bits, origin, at, window_byte, outcome);
  if (next_out_ - block_start_ >= OUTPUT_BLOCK_BYTES) flush(Flush::block);
}

// ---- The output ----

void RestorePasses::stop_replay(std::int32_t site, bool by_the_data) {
  if (replay_ != ReplayState::failed) {
    if (by_the_data)
      refuse(replay_failure_, site);
    else
      fail(replay_failure_, site);
  }
  replay_ = ReplayState::failed;
}

// Mapped pages start as zeros, the cleared window in front of the first
// block, and are touched only as output fills them.
void RestorePasses::begin_output() {
  if (output_buffers_[0]) return;
  output_buffers_[0] = allocate_pages(output_buffer_bytes(output_room_));
  block_start_ = next_out_ = output_buffers_[0].get() + WINDOW_SIZE;
  close_output();
}

// Hands a whole block on (or everything restored), and goes on in the other
// buffer with the bytes past it and the window's worth of bytes before
// those in front.  Once the output has refused a write, nothing more is
// handed on.
void RestorePasses::flush(Flush what) {
  const auto pending = static_cast<std::size_t>(next_out_ - block_start_);
  const std::size_t n = what == Flush::block ? static_cast<std::size_t>(OUTPUT_BLOCK_BYTES) : pending;
  if (n != 0 && refused_byte_ < 0) {
    if (writer_.write(block_start_, n, what != Flush::block)) {
      // The block before is written; this one is on its way, and the
      // stretch that reached the next began at or before its first byte.
      unconfirmed_ = current_;
      current_ = stretch_;
      hold_from(unconfirmed_);
    } else {
      note_refusal();
    }
  }
  report(progress_, bytes_in_, static_cast<std::uint64_t>(bytes_out_));
  if (what == Flush::all_at_the_end) return;
  current_buffer_ ^= 1;
  PageBuffer& next = output_buffers_[current_buffer_];
  if (!next) next = allocate_pages(output_buffer_bytes(output_room_));
  std::uint8_t* const buffer = next.get();
  const std::size_t carried = pending - n;
  unpoison_bytes(buffer, WINDOW_SIZE + carried);
  std::memcpy(buffer, block_start_ + n - WINDOW_SIZE, WINDOW_SIZE + carried);
  block_start_ = buffer + WINDOW_SIZE;
  next_out_ = block_start_ + carried;
  close_output();
}

// The output took `taken` bytes and refused the rest of a write.  The
// format's stream would have sent those bytes on in whole blocks, so the
// byte that met the refusal is the one after the last whole block taken.
void RestorePasses::note_refusal() {
  refused_errno_ = errno;
  const std::uint64_t whole_blocks = out_.taken() / block_bytes_;
  // A block larger than any restore is met only where the output closes.
  refused_byte_ = block_bytes_ > INT32_MAX ? INT64_MAX
                                           : static_cast<std::int64_t>((whole_blocks + 1) * block_bytes_);
}

void RestorePasses::hold_from(const StreamPoint& anchor) {
  if (replay_in_ != nullptr) replay_in_->hold(anchor.bit_offset / 8 - origin_);
}

// A stream whose output stalls would have the hold grow without end.  Past
// the limit everything restored is written out now; a refusal is then
// either behind (and found with the input still held) or ahead, and the
// hold starts afresh here, or right after the token under way, whose kind
// is kept.
void RestorePasses::bound_hold(Decoding<std::uint8_t>& d, const BitReader& bits, const StreamPoint& at) {
  if (replay_in_ == nullptr || knowing_token_ || !replay_goes_on() || replay_in_->held_bytes() <= held_input_limit_)
    return;
  if (refused_byte_ < 0) {
    flush(Flush::all_and_go_on);
    if (refused_byte_ < 0 && !writer_.drain()) note_refusal();
  }
  if (!replay_goes_on()) return;  // the refused byte is behind: the input is still held to find its token
  if (d.walk.between_tokens()) {
    StreamPoint here = at;
    here.bit_offset = 8 * origin_ + bits.bits_taken();
    here.bytes_out = bytes_out_;
    unconfirmed_ = current_ = stretch_ = here;
    hold_from(here);
  } else {
    replay_in_->release();
    knowing_token_ = true;
  }
}

// Which kind of token wrote output byte `byte`, one restored and not known
// to be written: decoded again from the held input.
bool RestorePasses::written_by_match(std::int64_t byte) const {
  if (byte >= known_.from && byte < known_.to) return known_.match;
  if (book_.bitless_token_bytes != 0) return !book_.bitless_token().literal();
  const StreamPoint& anchor = unconfirmed_;
  ZUBO_INVARIANT(byte >= anchor.bytes_out && byte < bytes_out_);
  MemoryReader reader(replay_in_->held_from(anchor.bit_offset / 8 - origin_));
  BitReader bits(reader, static_cast<int>(anchor.bit_offset % 8));
  std::int64_t out = anchor.bytes_out;
  for (;;) {
    Token token;
    TokenWalk walk;
    // Every one of these tokens was replayed: its bits are held.
    if (!careful_token(book_, bits, walk, token)) return false;
    out += token.length();
    if (out > byte) return !token.literal();
  }
}

// The replay is over: everything restored goes out, and a refused write
// finds its token.  It wins over the replay's own failure where its byte
// comes first; one past the end is met when the output is closed.
void RestorePasses::settle_output() {
  if (output_buffers_[0] && refused_byte_ < 0) {
    flush(Flush::all_at_the_end);
    // Through every buffer on the way, so that a refusal is seen here,
    // with the bytes the output took.
    if (refused_byte_ < 0 && (!writer_.drain() || !out_.flush())) note_refusal();
  }
  if (refused_byte_ >= 0) {
    if (refused_byte_ < bytes_out_) {
      const std::int32_t site = written_by_match(refused_byte_) ? site::WRITE_MATCH_BYTE : site::WRITE_LITERAL_BYTE;
      replay_failure_ = Failure{refused_errno_, site};
      replay_ = ReplayState::failed;
    } else {
      refused_past_the_end_ = true;
    }
  }
  if (replay_in_ != nullptr) replay_in_->release();
  replay_in_ = nullptr;
}

// The bytes before a failure of the replay stay in the output, as the
// dictionary decoder would have left them; that failure is the one told.
std::int32_t RestorePasses::finish() {
  if (replay_ == ReplayState::running && bytes_out_ < raw_size_)
    stop_replay(site::TOKENS_RAN_OUT, true);  // the tokens ran out
  if (replay_ == ReplayState::failed) {
    failure_ = replay_failure_;
    return -1;
  }
  if (refused_past_the_end_) {
    // The format's stream meets it as the output is closed.
    failure_ = Failure{refused_errno_, site::DEC_OUTPUT_FLUSH};
    return -1;
  }
  return static_cast<std::int32_t>(bytes_out_);
}

void RestorePasses::take_back() {
  writer_.drain();
  out_.roll_back();
}

void RestorePasses::keep_output() {
  const Failure told = failure_;
  settle_output();
  failure_ = told;
}

}  // namespace zubo
