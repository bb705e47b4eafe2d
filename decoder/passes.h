// The restorer's passes over the bit stream, and the output they replay
// into.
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
// How the two are combined, and where the input is read a second time, is
// the container's choice (container/restore.cpp); this is what both need.
//
// The output is assembled in a buffer that keeps the window's worth of
// bytes before the next one (at first the zeros of the cleared window), so a
// match is a copy within one array.  Blocks of exactly half a megabyte are
// handed on, written by a thread of the operation's pool while the next
// block is restored.  Both passes decode with decode_tokens()
// (decoder/token_decoder.h).
//
// An output can refuse a write (a full disk, /dev/full).  The format writes
// its restored bytes one at a time through a C stream that buffers them in
// blocks (the C library's buffer for the output, BUFSIZ or the output's
// st_blksize where that is smaller), so a refused block is met by the byte
// whose write sends it on: the first byte after the last whole block the
// output took.  That byte's token names the failure (a match or a
// literal), and it must be the same however the restore was split into
// work.  The output here is written in half-megabyte blocks, and a refusal
// is seen a block late, by when the token that wrote the byte may be far
// behind; so the input is held from a token start at or before the first
// byte not yet known to be written, and the tokens from there are decoded
// again to find it.  A byte past the end of the restored output is met only
// when the output is closed.
//
// With more than one thread, both passes hand long stretches of the stream
// to the speculative decoder (decoder/speculative.h), one round at a time:
// its threads decode ranges of the stretch at once, and the pass goes on
// from where the settled ranges end.  The pass itself decodes on its own
// thread wherever a round would take it near the end of the tokens or of
// raw_size, or past anything the format checks (a distance outside the
// window, the end of the input), so every outcome, and where it is met, is
// one thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/failure.h"
#include "common/page_buffer.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/byte_io.h"
#include "common/write_behind.h"
#include "decoder/input_window.h"
#include "decoder/speculative.h"
#include "decoder/token_decoder.h"

namespace zubo {

struct RestoreSettings {
  // The operation's pool: its threads decode ranges of the bit stream at
  // once, and one of them writes the output while restoring goes on.
  // None: everything on the caller's thread.
  Workers* workers = nullptr;
  SpeculationLimits speculation{};
  ProgressFn progress;  // hears of the bytes consumed and restored
  // Where set, the speculative decoder's tally is added to it: tests and
  // benchmarks see whether and how the rounds ran.
  SpeculativeDecoder::Tally* tally = nullptr;
  // The input held to decode again what is not yet known to be written:
  // past this, everything restored is written out at once, and the hold
  // starts afresh.  Only a stream whose output stalls for megabytes of
  // input reaches it; tests make it small.
  std::size_t held_input_limit = std::size_t{16} << 20;
};

class RestorePasses {
 public:
  // The most input shown to a round at once: more than a replaying round
  // needs for its output (a bit gives at most about a byte on real files),
  // and a checking round's.
  static constexpr std::size_t INPUT_WINDOW_BYTES = std::size_t{1} << 20;

  RestorePasses(ByteWriter& out, std::int32_t raw_size, std::uint32_t token_bytes, Failure& failure,
                const RestoreSettings& settings, Workers& workers);
  RestorePasses(const RestorePasses&) = delete;
  RestorePasses& operator=(const RestorePasses&) = delete;

  // Reads both stored trees.  Returns 0, or -1 with failure filled.
  int read_trees(BitReader& bits);

  // The passes.  `bits` stands at `at`, read from `in`, whose first byte is
  // byte `origin` of the compressed file.  Each returns 0, or -1 with
  // failure filled where the bit stream fails, and leaves `at` where it
  // stopped.
  int check(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  int replay(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  // Before a pass over the input read a second time: rounds may run from
  // its start again.
  void restart_rounds() { rounds_from_ = 0; }

  // After a sound bit stream: the replay's outcome, every byte before its
  // failure out (with the site of the token whose byte the output refused).
  // After a failed one: the output as it was (take_back), or where the
  // input failed the replay, the bytes replayed so far (keep_output).
  std::int32_t finish();
  void take_back();
  void keep_output();

  // The input windows' pages, kept from one pass to the next.
  PageBuffer& input_storage() { return input_storage_; }
  SpeculativeDecoder::Tally tally() const { return speculative_ ? speculative_->tally() : SpeculativeDecoder::Tally{}; }

 private:
  enum class ReplayState : std::uint8_t {
    running,   // tokens are replayed into the output
    finished,  // raw_size was reached: the tokens that follow are only decoded
    failed,    // the replay met its first failure (held in replay_failure_)
  };

  int past_end(const InputWindow& in);
  void note_input(const BitReader& bits, std::uint64_t origin, StreamPoint& at);
  std::uint64_t stop_bit(const StreamPoint& at, std::uint64_t origin, std::uint64_t stride, bool rounds_may_run) const;

  // Rounds of the speculative decoder, where they may run: they move `at`
  // and leave `bits` standing there.
  bool round_due(const BitReader& bits, std::uint64_t origin, StreamPoint& at);
  void check_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  void replay_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at);
  std::span<const std::uint8_t> show_window(InputWindow& in, std::uint64_t origin, const StreamPoint& at,
                                            std::size_t want);
  void after_round(InputWindow& in, BitReader& bits, std::uint64_t origin, StreamPoint& at, std::uint64_t window_byte,
                   const RoundOutcome& outcome);

  // The output.
  enum class Flush : std::uint8_t { block, all_and_go_on, all_at_the_end };
  Replay<std::uint8_t> output_room() const;
  std::uint8_t* buffer_end() const;
  void open_output(std::int64_t room);
  void close_output();
  void took_output(const Replay<std::uint8_t>& out);
  void stop_replay(std::int32_t site, bool by_the_data);
  void begin_output();
  void flush(Flush what);
  bool replay_goes_on() const;

  // Writes the output refused, and the tokens that wrote its bytes.
  void note_refusal();
  void hold_from(const StreamPoint& anchor);
  void bound_hold(Decoding<std::uint8_t>& d, const BitReader& bits, const StreamPoint& at);
  bool written_by_match(std::int64_t byte) const;
  void settle_output();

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
  PageBuffer input_storage_;

  ReplayState replay_ = ReplayState::running;
  Failure replay_failure_;  // the replay's first failure, told only after a sound bit stream
  std::int64_t bytes_out_ = 0;
  // Where the replay stopped inside a token (a write it met refused a
  // byte behind it), for the check that goes on from there.
  TokenWalk walk_;
  // Two output buffers, taking turns: while one block is being written out,
  // the next is restored into the other.  No output passes raw_size by more
  // than a token's slack, so a small file's buffer is its own size, and it
  // needs no second one: that is made when the first block is handed on.
  const std::int64_t output_room_;
  PageBuffer output_buffers_[2];
  int current_buffer_ = 0;
  std::uint8_t* block_start_ = nullptr;  // the next byte to hand on
  std::uint8_t* next_out_ = nullptr;     // the next byte to restore

  // The byte whose write met the output's refusal, or -1, with the errno.
  std::int64_t refused_byte_ = -1;
  int refused_errno_ = 0;
  bool refused_past_the_end_ = false;  // met only when the output is closed
  const std::size_t block_bytes_;     // the blocks in which the output takes bytes
  // The replay's input, held from the token start at or before the first
  // byte not yet known written (unconfirmed_); current_ will be that once
  // the block being restored is handed on; stretch_ is where the decoding
  // that reached the current block began.
  InputWindow* replay_in_ = nullptr;
  std::uint64_t origin_ = 0;
  StreamPoint unconfirmed_, current_, stretch_;
  // A token whose bytes were let go of: the bytes it wrote, and its kind.
  struct KnownToken {
    std::int64_t from = 0, to = 0;
    bool match = false;
  } known_;
  bool knowing_token_ = false;  // the token under way will be one such
  const std::size_t held_input_limit_;

  WriteBehind writer_;  // after the buffers: it finishes with them before they go
};

}  // namespace zubo
