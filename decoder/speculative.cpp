#include "decoder/speculative.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/byte_io.h"
#include "decoder/token_decoder.h"

namespace zubo {

namespace {

// A range other than the first does not know how many token bytes are
// left, so it counts down from this instead, which it cannot use up.
constexpr std::uint32_t SPECULATIVE_COUNT = std::uint32_t{1} << 31;
// Every token reads at least one bit (rounds never run for tokens that read
// none), so a window this long holds too few tokens for that.
constexpr std::size_t MAX_WINDOW_BYTES = SPECULATIVE_COUNT / (8 * MATCH_TOKEN_BYTES);
// The end of a window that no range aims into, so that the careful path
// rarely runs out of bytes for the last token of the last range.
constexpr std::size_t WINDOW_MARGIN_BYTES = 64;
// Rounds that fail to meet at the largest sync distance before the decoder
// gives up.
constexpr int GIVE_UP_ROUNDS = 2;
// A range's input is sized for this much more output per bit than the
// last round's ranges gave, so that a slightly richer stretch still fits.
constexpr double OUTPUT_HEADROOM = 1.25;
// Replaying, the first range writes bytes straight into the output, every
// other one 16-bit units that are turned into bytes afterwards, which costs
// it about a quarter more (measured on the mix): rounds are cut into
// quarters, of which the first range gets FIRST_RANGE_QUARTERS and every
// other one QUARTERS, so that all end at about the same time.
constexpr std::size_t QUARTERS = 4;
constexpr std::size_t FIRST_RANGE_QUARTERS = 5;

// Why a range stopped.
enum class Stop : std::uint8_t {
  reached,         // at its first token start at or past the target
  count_met_zero,  // the first range only: the stream's last token
  near_raw_size,   // the first range only: the pass decides the last tokens
  full,            // its output would pass the room it has
  special,         // a distance outside the window: the pass reports it
  input_end,       // the next token runs past the window
};

// Turns deferred units into bytes through the range's table: a unit below
// DEFERRED_BASE is its own byte, a reference k is byte k of the window
// before the range.  One load per unit, with no branch on which kind it is
// (on real files the two kinds mix at random).
void to_bytes(const DeferredByte* units, std::int64_t n, const UnitTable& table, std::uint8_t* out) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = table[units[i]];
}

}  // namespace

struct SpeculativeDecoder::Range {
  bool started = false;           // a start was found (the first range always has one)
  std::uint64_t start = 0;        // bits from the window's first byte
  std::uint64_t end = 0;          // where it stopped: a token start of the same chain
  std::uint32_t token_bytes = 0;  // counted from start to end
  std::int64_t units = 0;         // output from start to end
  Stop stop = Stop::reached;
  std::int64_t out_offset = 0;    // settled: where its output starts, from the round's first byte
};

SpeculativeDecoder::SpeculativeDecoder(const CodeBook& book, Workers& workers, const SpeculationLimits& limits)
    : book_(book), workers_(workers), limits_(limits), ranges_per_round_(workers.count()),
      active_(workers.count() > 1 && book.bitless_token_bytes == 0 && !book.litlen.entries.empty()),
      sync_bits_(limits.sync_bits), ranges_(workers.count()) {}

SpeculativeDecoder::~SpeculativeDecoder() = default;

template <class Unit>
void SpeculativeDecoder::decode(std::span<const std::uint8_t> window, std::uint64_t target, std::uint32_t count,
                                Unit* out, Unit* out_limit, std::int64_t to_raw_size, Range& r) const {
  MemoryReader reader(window);
  reader.skip(static_cast<std::size_t>(r.start / 8));
  BitReader bits(reader, static_cast<int>(r.start % 8));
  Decoding<Unit> d;
  d.token_bytes_left = count;
  if constexpr (REPLAYS<Unit>) {
    d.out.next = out;
    d.out.end = out_limit;
    // The first range leaves the tokens within a match of raw_size to the
    // pass; the count's bound lies beyond raw_size, where no range goes.
    d.out.to_raw_size = to_raw_size == INT64_MAX ? INT64_MAX : to_raw_size - RAW_SIZE_MARGIN;
    d.out.past_raw_size = to_raw_size == INT64_MAX ? 0 : RAW_SIZE_MARGIN;
  }
  auto finish = [&](Stop stop, std::uint64_t end) {
    r.stop = stop;
    r.end = end;
    r.token_bytes = count - d.token_bytes_left;
    if constexpr (REPLAYS<Unit>) r.units = d.out.next - out;
  };
  d.stop_at_bit = target;
  switch (decode_tokens(book_, bits, d)) {
    case DecodeStop::stop_bit:
      return finish(Stop::reached, bits.bits_taken());
    case DecodeStop::count_met_zero:
      return finish(Stop::count_met_zero, bits.bits_taken());
    case DecodeStop::raw_size:
      return finish(Stop::near_raw_size, bits.bits_taken());
    case DecodeStop::full:
      return finish(Stop::full, bits.bits_taken());
    case DecodeStop::outside_window:
      // The range ends where that token starts: the pass reports it.
      d.token_bytes_left += d.last.bytes();
      return finish(Stop::special, d.token_start_bit);
    case DecodeStop::need_bits:
      return finish(Stop::input_end, d.token_start_bit);
  }
}

// The first token start at least sync_bits after `from`, decoding from
// `from` as if a token started there; false if the window ends first.
bool SpeculativeDecoder::find_start(std::span<const std::uint8_t> window, std::uint64_t from,
                                    std::uint64_t& start) const {
  Range r;
  r.start = from;
  decode<NoOutput>(window, from + sync_bits_, SPECULATIVE_COUNT, nullptr, nullptr, INT64_MAX, r);
  start = r.end;
  return r.stop == Stop::reached;
}

// The quarters of a round, and of its range i.
std::size_t SpeculativeDecoder::round_quarters(bool replaying) const {
  return QUARTERS * ranges_per_round_ + (replaying ? FIRST_RANGE_QUARTERS - QUARTERS : 0);
}
static std::size_t range_quarters(std::size_t i, bool replaying) {
  return replaying && i == 0 ? FIRST_RANGE_QUARTERS : QUARTERS;
}

// A replaying range's share of the output room, less what its last token
// may write past it.
std::int64_t SpeculativeDecoder::range_room(std::int64_t room, std::size_t quarters) const {
  return room / static_cast<std::int64_t>(round_quarters(true)) * static_cast<std::int64_t>(quarters) -
         TOKEN_SLACK_UNITS<std::uint8_t>;
}

// The input bits of a quarter of a round: an even share of the window,
// and for a replay no more than is expected to fill its room; 0 where that
// is too little for a round to pay.
std::size_t SpeculativeDecoder::quarter_bits_for(std::size_t window_bytes, std::uint64_t first_bit,
                                                 std::int64_t room) const {
  window_bytes = std::min(window_bytes, MAX_WINDOW_BYTES);
  if (window_bytes <= WINDOW_MARGIN_BYTES + 1) return 0;
  std::size_t bits = (8 * (window_bytes - WINDOW_MARGIN_BYTES) - first_bit) / round_quarters(room > 0);
  if (room > 0) {
    const std::int64_t each = range_room(room, QUARTERS);
    if (each <= 0) return 0;
    bits = std::min(bits, static_cast<std::size_t>(static_cast<double>(each) / units_per_bit_) / QUARTERS);
  }
  // A replaying range's work is its output as much as its input: where the
  // output is dense (a markup file restores 8 bytes or more from each byte
  // read), a range that reads little still writes a buffer's share.
  const double bytes_per_bit = room > 0 ? std::max(units_per_bit_, 1.0 / 8) : 1.0 / 8;
  return static_cast<double>(QUARTERS * bits) * bytes_per_bit < static_cast<double>(limits_.min_range_bytes) ? 0 : bits;
}

std::size_t SpeculativeDecoder::check_window_bytes() const {
  return std::min(limits_.check_round_bytes, MAX_WINDOW_BYTES) + WINDOW_MARGIN_BYTES;
}

std::size_t SpeculativeDecoder::replay_window_bytes(std::int64_t room) const {
  const std::int64_t each = range_room(room, QUARTERS);
  if (each <= 0) return 0;
  const double bits = static_cast<double>(each) / units_per_bit_ * static_cast<double>(round_quarters(true)) /
                      static_cast<double>(QUARTERS);
  return static_cast<std::size_t>(std::min(bits / 8, static_cast<double>(MAX_WINDOW_BYTES))) + WINDOW_MARGIN_BYTES + 1;
}

DeferredByte* SpeculativeDecoder::deferred_units(std::size_t range, std::int64_t room) {
  if (units_.empty() || units_room_ < room) {
    units_.clear();
    units_room_ = room;
    const auto units = static_cast<std::size_t>(WINDOW_SIZE + room + TOKEN_SLACK_UNITS<DeferredByte>);
    for (std::size_t i = 1; i < ranges_per_round_; ++i) {
      units_.push_back(allocate_pages(units * sizeof(DeferredByte)));
      auto* window = reinterpret_cast<DeferredByte*>(units_.back().get());
      for (int k = 0; k < WINDOW_SIZE; ++k) window[k] = static_cast<DeferredByte>(DEFERRED_BASE + k);
      poison_bytes(window + WINDOW_SIZE, (units - WINDOW_SIZE) * sizeof(DeferredByte));
    }
  }
  return reinterpret_cast<DeferredByte*>(units_[range - 1].get()) + WINDOW_SIZE;
}

RoundOutcome SpeculativeDecoder::check(std::span<const std::uint8_t> window, StreamPoint& at) {
  return round<NoOutput>(window, at, nullptr, 0, 0);
}

RoundOutcome SpeculativeDecoder::replay(std::span<const std::uint8_t> window, StreamPoint& at, std::uint8_t* out,
                                        std::int64_t room, std::int32_t raw_size) {
  return round<std::uint8_t>(window, at, out, room, raw_size);
}

template <class Unit>
RoundOutcome SpeculativeDecoder::round(std::span<const std::uint8_t> window, StreamPoint& at, std::uint8_t* out,
                                       std::int64_t room, std::int32_t raw_size) {
  constexpr bool replaying = !std::is_same_v<Unit, NoOutput>;
  RoundOutcome outcome;
  outcome.serial_bits = 8 * limits_.check_round_bytes;  // where no round can run, a long stretch alone
  if (!active_) return outcome;
  window = window.first(std::min(window.size(), MAX_WINDOW_BYTES));
  const std::uint64_t first_bit = at.bit_offset % 8;
  const std::size_t quarter_bits = quarter_bits_for(window.size(), first_bit, replaying ? room : 0);
  if (quarter_bits == 0) return outcome;
  const std::size_t range_bits = QUARTERS * quarter_bits;  // of every range but a replay's first
  const std::size_t n = ranges_per_round_;
  const std::int64_t first_room = replaying ? range_room(room, FIRST_RANGE_QUARTERS) : 0;
  const std::int64_t each_room = replaying ? range_room(room, QUARTERS) : 0;
  // The ranges' units are made here, not on the threads; what each range
  // may write is opened for the round, and closed again after it.
  const auto units_open = static_cast<std::size_t>(each_room + TOKEN_SLACK_UNITS<DeferredByte>) * sizeof(DeferredByte);
  if constexpr (replaying) {
    deferred_units(1, each_room);
    for (std::size_t i = 1; i < n; ++i) unpoison_bytes(deferred_units(i, each_room), units_open);
  }

  auto boundary = [&](std::size_t i) {
    return first_bit + (i == 0 ? 0 : range_quarters(0, replaying) + QUARTERS * (i - 1)) * quarter_bits;
  };
  for (Range& r : ranges_) r = Range{};
  workers_.for_each(n, [&](std::size_t i) {
    Range& r = ranges_[i];
    if (i == 0) {
      r.start = first_bit;
    } else if (!find_start(window, boundary(i), r.start)) {
      return;
    }
    r.started = true;
    std::uint64_t target = boundary(n);
    if (i + 1 < n && !find_start(window, boundary(i + 1), target)) target = boundary(i + 1);
    if constexpr (replaying) {
      if (i == 0)
        decode<std::uint8_t>(window, target, at.token_bytes_left, out, out + first_room, raw_size - at.bytes_out, r);
      else {
        DeferredByte* units = reinterpret_cast<DeferredByte*>(units_[i - 1].get()) + WINDOW_SIZE;
        decode<DeferredByte>(window, target, SPECULATIVE_COUNT, units, units + each_room, INT64_MAX, r);
      }
    } else {
      decode<NoOutput>(window, target, i == 0 ? at.token_bytes_left : SPECULATIVE_COUNT, nullptr, nullptr,
                       INT64_MAX, r);
    }
  });

  // Settle the ranges in order: each is the stream's own only where the
  // one before ended on its start.
  ++tally_.rounds;
  StreamPoint point = at;
  const std::uint64_t window_bit = at.bit_offset - first_bit;
  std::size_t settled = 0;
  bool failed_to_meet = false;
  for (std::size_t i = 0; i < n; ++i) {
    Range& r = ranges_[i];
    if (i > 0) {
      const Range& before = ranges_[i - 1];
      if (before.stop != Stop::reached) break;
      if (!r.started || r.start != before.end) {
        failed_to_meet = true;
        ++tally_.sync_failures;
        break;
      }
      // Only the pass's own thread may take the count to 0 or the output
      // to raw_size: it alone makes the checks that the last tokens need.
      if (r.token_bytes >= point.token_bytes_left) break;
      if (replaying && point.bytes_out + r.units >= raw_size) break;
    }
    r.out_offset = point.bytes_out - at.bytes_out;
    point.bit_offset = window_bit + r.end;
    point.token_bytes_left -= r.token_bytes;
    point.bytes_out += r.units;
    ++settled;
  }
  tally_.ranges_settled += settled;
  for (std::size_t i = settled; i < n; ++i)
    if (ranges_[i].started) ++tally_.ranges_dropped;

  if constexpr (replaying) {
    resolve(settled, out);
    for (std::size_t i = 1; i < n; ++i) poison_bytes(deferred_units(i, each_room), units_open);
  }
  learn(settled, failed_to_meet, replaying);
  outcome.moved = point.bit_offset != at.bit_offset;
  const bool all_settled =
      settled == n && (ranges_[n - 1].stop == Stop::reached || ranges_[n - 1].stop == Stop::input_end);
  // A range that ran out of room (the output grew denser than the last
  // round's, as where a file of text follows one of packed data) ends the
  // round at a sound token start: the next round, sized by learn() to
  // this one's output, may start there at once.  Decoding a round's input
  // alone instead would, on such a stretch, give megabytes of output on
  // one thread.
  const bool outgrown = ranges_[settled - 1].stop == Stop::full;
  if (outgrown) ++tally_.rounds_outgrown;
  outcome.serial_bits = all_settled || outgrown ? 0 : range_bits;
  at = point;
  return outcome;
}

// The settled ranges' units become bytes in the output.  A range's units
// need the window before it as bytes, which ends with the range before:
// so first the last window's worth of every range, in order, and then all
// the rest at once, every range cut into as many pieces as there are
// threads, since a unit names a byte before its range, never one of it.
void SpeculativeDecoder::resolve(std::size_t settled, std::uint8_t* out) {
  if (settled < 2) return;
  auto units_of = [&](std::size_t i) { return reinterpret_cast<const DeferredByte*>(units_[i - 1].get()) + WINDOW_SIZE; };
  auto tail_from = [&](std::size_t i) { return std::max<std::int64_t>(0, ranges_[i].units - WINDOW_SIZE); };
  tables_.resize(ranges_per_round_);
  for (std::size_t i = 1; i < settled; ++i) {
    const Range& r = ranges_[i];
    std::uint8_t* const at = out + r.out_offset;
    UnitTable& table = tables_[i];
    for (unsigned k = 0; k < DEFERRED_BASE; ++k) table[k] = static_cast<std::uint8_t>(k);
    std::memcpy(table.data() + DEFERRED_BASE, at - WINDOW_SIZE, WINDOW_SIZE);
    to_bytes(units_of(i) + tail_from(i), r.units - tail_from(i), table, at + tail_from(i));
  }
  const std::size_t pieces = workers_.count();
  workers_.for_each((settled - 1) * pieces, [&](std::size_t k) {
    const std::size_t i = 1 + k / pieces, piece = k % pieces;
    std::uint8_t* const at = out + ranges_[i].out_offset;
    const std::int64_t from = tail_from(i) * static_cast<std::int64_t>(piece) / static_cast<std::int64_t>(pieces);
    const std::int64_t to = tail_from(i) * static_cast<std::int64_t>(piece + 1) / static_cast<std::int64_t>(pieces);
    to_bytes(units_of(i) + from, to - from, tables_[i], at + from);
  });
}

// Adjusts the next round to this one: a longer sync distance after ranges
// that failed to meet (and none at all after too many), and input sized to
// the output the ranges gave.
void SpeculativeDecoder::learn(std::size_t settled, bool failed_to_meet, bool replaying) {
  if (failed_to_meet) {
    if (sync_bits_ >= limits_.max_sync_bits && ++failed_rounds_ >= GIVE_UP_ROUNDS) active_ = false;
    sync_bits_ = std::min(2 * sync_bits_, std::max(limits_.max_sync_bits, limits_.sync_bits));
  } else if (settled == ranges_per_round_) {
    failed_rounds_ = 0;
  }
  if (!replaying) return;
  double most = 0;
  bool overflowed = false;
  for (const Range& r : ranges_) {
    if (!r.started || r.end <= r.start) continue;
    most = std::max(most, static_cast<double>(r.units) / static_cast<double>(r.end - r.start));
    overflowed |= r.stop == Stop::full;
  }
  if (overflowed)
    units_per_bit_ *= 2;
  else if (most > 0)
    units_per_bit_ = most * OUTPUT_HEADROOM;
}

}  // namespace zubo
