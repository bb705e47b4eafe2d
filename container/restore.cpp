// The restorer: how the passes over the bit stream are combined.
//
// zubo restores in passes (decoder/passes.h): a check pass that only
// decodes, and a replay pass that decodes and writes; the outcome and every
// byte are those of the format's two stages, the entropy decoder over the
// whole bit stream and then the dictionary decoder.  How the two passes are
// combined depends on the destination.  One that can take its bytes back (a
// regular file written at its end, a memory buffer) gets a single pass: the
// replay, then the check from where the replay stopped; a failure of the
// bit stream then cuts the output back to nothing.  Any other (a pipe, a
// device, a file in append mode) gets the check over the whole stream first
// and the replay only once the stream is known sound, so that nothing
// written ever needs taking back.  The replay reads the compressed bytes a
// second time: a seekable input is simply read again, and one that can be
// read only once (a pipe) is copied to the scratch file as the check pass
// reads it.  What is held back is always the compressed input, never the
// restored output.
#include "container/restore.h"

#include <cerrno>

#include "common/sites.h"
#include "decoder/input_window.h"
#include "decoder/passes.h"

namespace zubo {

namespace {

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

// ---- The ways of combining the passes ----

class Restorer {
 public:
  Restorer(ByteWriter& out, const HeaderFields& header, Failure& failure, const RestoreSettings& settings, Workers& workers)
      : token_bytes_(header.token_bytes), failure_(failure),
        passes_(out, header.raw_size, header.token_bytes, failure, settings, workers), can_roll_back_(out.can_roll_back()) {}

  std::int32_t run(ByteReader& in, Scratch& scratch) {
    if (can_roll_back_) return in_one_pass(in);
    if (in.seekable()) return check_then_replay(in);
    return check_then_replay_spilled(in, scratch);
  }
  SpeculativeDecoder::Tally tally() const { return passes_.tally(); }

 private:
  std::int32_t in_one_pass(ByteReader& in);
  std::int32_t check_then_replay(ByteReader& in);
  std::int32_t check_then_replay_spilled(ByteReader& in, Scratch& scratch);

  const std::uint32_t token_bytes_;
  Failure& failure_;
  RestorePasses passes_;
  const bool can_roll_back_;
};

// Replay, then check what the replay did not need; a failure of the bit
// stream takes every byte back.
std::int32_t Restorer::in_one_pass(ByteReader& source) {
  InputWindow in(source, passes_.input_storage(), RestorePasses::INPUT_WINDOW_BYTES);
  BitReader bits(in);
  if (passes_.read_trees(bits) != 0) return -1;
  StreamPoint at{bits.bits_taken(), token_bytes_, 0};
  int result = passes_.replay(in, bits, 0, at);
  if (result == 0) result = passes_.check(in, bits, 0, at);
  if (result != 0) {
    passes_.take_back();
    return -1;
  }
  if (source.seekable()) source.seek((at.bit_offset + 7) / 8);
  return passes_.finish();
}

// Check the whole bit stream, then read it again and replay it.
std::int32_t Restorer::check_then_replay(ByteReader& source) {
  StreamPoint tokens_start;
  std::uint64_t bytes_used = 0;
  {
    InputWindow in(source, passes_.input_storage(), RestorePasses::INPUT_WINDOW_BYTES);
    BitReader bits(in);
    if (passes_.read_trees(bits) != 0) return -1;
    tokens_start = {bits.bits_taken(), token_bytes_, 0};
    StreamPoint at = tokens_start;
    if (passes_.check(in, bits, 0, at) != 0) return -1;
    bytes_used = (at.bit_offset + 7) / 8;
  }

  // The input could change, or fail to read, between the passes; then the
  // bytes replayed before that stay, as after any failure of the platform.
  if (!source.seek(tokens_start.bit_offset / 8)) return fail(failure_, site::BIT_STREAM_ENDED);
  InputWindow again(source, passes_.input_storage(), RestorePasses::INPUT_WINDOW_BYTES);
  BitReader bits(again, static_cast<int>(tokens_start.bit_offset % 8));
  StreamPoint from = tokens_start;
  passes_.restart_rounds();
  const int result = passes_.replay(again, bits, 0, from);
  source.seek(bytes_used);
  if (result != 0) {
    passes_.keep_output();
    return -1;
  }
  return passes_.finish();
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
    InputWindow in(spilling, passes_.input_storage(), RestorePasses::INPUT_WINDOW_BYTES);
    BitReader bits(in);
    if (passes_.read_trees(bits) != 0) return spilling.spill_failed() ? spill_failure() : -1;
    tokens_start = {8 * origin + bits.bits_taken(), token_bytes_, 0};
    StreamPoint at = tokens_start;
    const int checked = passes_.check(in, bits, origin, at);
    // A failed check read the input to its end; a sound one needs every
    // byte up to its last bit in the scratch file.
    const std::uint64_t bytes_used = (at.bit_offset + 7) / 8 - origin;
    if (spilling.spill_failed() && (checked != 0 || spilling.spilled() < bytes_used)) return spill_failure();
    if (checked != 0) return -1;
  }

  ByteReader& spilled = scratch.reader();
  if (!scratch.rewind() || !spilled.seek(tokens_start.bit_offset / 8 - origin)) return fail(failure_, site::DEC_SCRATCH_SPILL);
  InputWindow again(spilled, passes_.input_storage(), RestorePasses::INPUT_WINDOW_BYTES);
  BitReader bits(again, static_cast<int>(tokens_start.bit_offset % 8));
  StreamPoint from = tokens_start;
  passes_.restart_rounds();
  if (passes_.replay(again, bits, origin, from) != 0) {
    // The scratch file could not be read back; the bytes replayed stay.
    if (again.error()) failure_.err_site = site::DEC_SCRATCH_SPILL;
    passes_.keep_output();
    return -1;
  }
  return passes_.finish();
}

}  // namespace

std::int32_t restore(ByteReader& in, ByteWriter& out, Scratch& scratch, const HeaderFields& header, Failure& failure,
                     const RestoreSettings& settings) {
  Workers none(1);
  Restorer restorer(out, header, failure, settings, settings.workers != nullptr ? *settings.workers : none);
  const std::int32_t result = restorer.run(in, scratch);
  if (settings.tally != nullptr) *settings.tally += restorer.tally();
  return result;
}

}  // namespace zubo
