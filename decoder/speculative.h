// The bit stream decoded by many threads at once.
//
// A code word does not say where it starts: a token is found only by
// decoding every token before it, so the bit stream looks serial.  But the
// codes resynchronise.  Decoding from an arbitrary bit, the first few code
// words come out wrong, and soon a wrong word happens to end exactly where
// a true one ends; from there on both decodings are the same, since each
// token is a function of the bits from its start.  On real files that
// happens within a few hundred bits, on random bytes within a few thousand.
//
// So a round splits a stretch of the stream into ranges, one per thread.
// The first range starts where the stream stands, with everything known.
// Each other range starts at an arbitrary bit, decodes sync_bits without
// keeping anything, and takes the first token start after that as its own
// start: almost surely a true one.  Every range decodes until its first
// token start at or past the next range's start, and the ranges are then
// settled in order: a range is the stream's own exactly when the range
// before it ended on its start, and then its count of token bytes and of
// output follows from the one before.  The first range that does not meet
// ends the round, and the next round begins where the last good range
// ended, so nothing is ever taken on trust.  Where the codes never meet
// (every code word the same length, as for a file of one byte repeated),
// the rounds fail at once; the sync distance doubles a few times and then
// the decoder gives up, and the stream is decoded by one thread.
//
// Replaying needs more: the output of a range depends on the 4 KiB of
// output before it, unknown until the ranges before are settled and
// replayed.  The first range replays straight into the output.  Each other
// range replays into 16-bit units whose window holds references instead of
// bytes (decoder/replay.h); once the ranges are settled, the last
// 4 KiB of each are turned into bytes in order, the earlier range's first,
// and then every range in full at once, each knowing the 4 KiB before it.
//
// Nothing a range decodes may differ from what one thread decodes, and it
// must not go further: a range knows neither the count of token bytes that
// is left nor the bytes until raw_size, so one in which the count could
// meet 0, or the output reach raw_size, ends the round at its start, and so
// does one that met a distance outside the window, or a full buffer, at its
// own end.  The pass that runs the rounds decodes from there on its own
// thread, with every check of the format.  Ranges never read past the
// window they are shown either: its end is the end of a round, never of
// the input, which only a single thread meets.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/page_buffer.h"
#include "common/parallel.h"
#include "decoder/token_decoder.h"

namespace zubo {

// Where a pass stands in the bit stream.
struct StreamPoint {
  std::uint64_t bit_offset = 0;        // from the first bit of the compressed file (the header's)
  std::uint32_t token_bytes_left = 0;  // of the header's count; it wraps at 32 bits like the field
  std::int64_t bytes_out = 0;          // restored bytes before this point
};

// The sizes of a round.  Tests make them small, so that small inputs give
// many ranges and many rounds.
struct SpeculationLimits {
  // Bits a range decodes from its arbitrary start before it takes a token
  // start as its own: about 20 times what the codes of real files need
  // to meet, a few times what random bytes need.
  std::uint32_t sync_bits = 8192;
  // Where ranges keep failing to meet, the sync distance doubles up to this
  // and then the decoder gives up.
  std::uint32_t max_sync_bits = std::uint32_t{1} << 16;
  // The least input a range gets: a smaller one is not worth waking a
  // thread for.
  std::size_t min_range_bytes = std::size_t{32} << 10;
  // The input that one checking round spreads over its ranges: large
  // enough that waking the threads costs nothing beside it, small enough
  // that the input window's pages stay few.
  std::size_t check_round_bytes = std::size_t{1} << 20;
};

// What a round did.
struct RoundOutcome {
  bool moved = false;  // the stream point advanced
  // Bits the pass should decode on its own before the next round: 0 when
  // every range met the next, or one ran out of output room, and the next
  // round may start at once.
  std::uint64_t serial_bits = 0;
};

// What each deferred unit of a range stands for, once the window before the
// range is known.
using UnitTable = std::array<std::uint8_t, DEFERRED_BASE + WINDOW_SIZE>;

class SpeculativeDecoder {
 public:
  SpeculativeDecoder(const CodeBook& book, Workers& workers, const SpeculationLimits& limits);
  ~SpeculativeDecoder();
  SpeculativeDecoder(const SpeculativeDecoder&) = delete;
  SpeculativeDecoder& operator=(const SpeculativeDecoder&) = delete;

  // More than one thread, tokens that read bits, and ranges that still meet.
  bool active() const { return active_; }

  // Input bytes a round would like to be shown, from the stream point on.
  std::size_t check_window_bytes() const;
  std::size_t replay_window_bytes(std::int64_t room) const;

  // One round of checking over `window`, whose first byte holds bit
  // at.bit_offset (as its bit at.bit_offset % 8); `at` moves to where the
  // round's settled ranges end.
  RoundOutcome check(std::span<const std::uint8_t> window, StreamPoint& at);

  // One round of replaying.  `out` is where the next output byte goes: the
  // WINDOW_SIZE bytes before it are the output before `at`, and the room
  // bytes after it, and TOKEN_SLACK_UNITS more, may be written.  at.bytes_out
  // is below raw_size - RAW_SIZE_MARGIN.  `at` moves to where the round's
  // settled ranges end, and their bytes are at `out`.
  RoundOutcome replay(std::span<const std::uint8_t> window, StreamPoint& at, std::uint8_t* out, std::int64_t room,
                      std::int32_t raw_size);

  // How the rounds went, for tests and benchmarks.
  struct Tally {
    std::uint64_t rounds = 0;
    std::uint64_t ranges_settled = 0;   // the first range of every round included
    std::uint64_t ranges_dropped = 0;   // decoded, then not used
    std::uint64_t sync_failures = 0;    // ranges that did not meet the one before
    std::uint64_t rounds_outgrown = 0;  // ended by a range that ran out of output room
    Tally& operator+=(const Tally& other) {
      rounds += other.rounds;
      rounds_outgrown += other.rounds_outgrown;
      ranges_settled += other.ranges_settled;
      ranges_dropped += other.ranges_dropped;
      sync_failures += other.sync_failures;
      return *this;
    }
  };
  const Tally& tally() const { return tally_; }

 private:
  struct Range;
  template <class Unit>
  RoundOutcome round(std::span<const std::uint8_t> window, StreamPoint& at, std::uint8_t* out, std::int64_t room,
                     std::int32_t raw_size);
  template <class Unit>
  void decode(std::span<const std::uint8_t> window, std::uint64_t target, std::uint32_t count, Unit* out,
              Unit* out_limit, std::int64_t to_raw_size, Range& r) const;
  bool find_start(std::span<const std::uint8_t> window, std::uint64_t from, std::uint64_t& start) const;
  std::size_t round_quarters(bool replaying) const;
  std::size_t quarter_bits_for(std::size_t window_bytes, std::uint64_t first_bit, std::int64_t room) const;
  std::int64_t range_room(std::int64_t room, std::size_t quarters) const;
  DeferredByte* deferred_units(std::size_t range, std::int64_t room);
  void resolve(std::size_t settled, std::uint8_t* out);
  void learn(std::size_t settled, bool failed_to_meet, bool replaying);

  const CodeBook& book_;
  Workers& workers_;
  const SpeculationLimits limits_;
  const std::size_t ranges_per_round_;
  bool active_;
  std::uint32_t sync_bits_;
  int failed_rounds_ = 0;          // in a row, at the largest sync distance
  double units_per_bit_ = 1.0;     // the output a range's input is expected to give, at most
  std::vector<Range> ranges_;
  // The deferred units of every range but the first: a window of
  // references in front, then the range's own.
  std::vector<PageBuffer> units_;
  std::int64_t units_room_ = 0;  // of each, behind its window of references
  std::vector<UnitTable> tables_;  // by range, while a round settles
  Tally tally_;
};

}  // namespace zubo
