// The fast match finder.
//
// It gives exactly the answers of the exhaustive search over byte chains,
// for a fraction of the work.  The reasoning:
//
// - The longest match at a position depends only on the bytes before it and
//   on the lookahead (near the end of the input, on the stale bytes the
//   window still holds there), never on the tokens chosen before.  So the
//   finder can index the input itself rather than mirror the ring window.
// - Only a candidate of 4 bytes or more can become a match; shorter answers
//   all end as a literal.  Chains keyed by a hash of 4 bytes therefore hold
//   every candidate that matters and far fewer that do not.
// - Chains run newest first, so distances grow along a chain; a candidate at
//   distance d can yield at most d bytes, so one no farther than the best
//   length so far is skipped, and one whose last 4 bytes up to the best
//   length differ cannot be longer.  Only strictly longer candidates replace
//   the best, which keeps the nearest of equal lengths, and the search ends
//   at 128.
// - Once the best is L >= 4 bytes long, any candidate that beats it agrees
//   with the lookahead on the 4 bytes at every offset o <= L - 4, so it sits
//   at o before a position of the chain of those 4 bytes.  The search may
//   therefore leave the chain it walks for that chain, from the link after
//   the best candidate's own position + o (which is on it, since the best
//   matched there too), and go on reading candidates as linked - o.  On
//   text and images the chain of a common first 4 bytes is long where the
//   one at the end of a long match is short; the walk switches to
//   o = L - 4 only when that chain's next candidate lies farther back than
//   the next of the chain it is on, a guess that costs one load and, on
//   the corpus, cuts the candidates read by a sixth to a third.
//
// - Where the MAX_MATCH bytes before pos are the MAX_MATCH from pos on (a
//   run of one byte value, or any pattern whose period divides 128), the
//   candidate MAX_MATCH back matches in full, every nearer one yields at
//   most its distance, and none passes MAX_MATCH: the answer is 128 at
//   distance 128, without a walk.  The walk would compare each of the
//   nearest candidates of the pattern, each a little longer than the
//   last: on a file of zeros, or of `ab` repeated, nearly all of the
//   parse's time.  The chain's head, no farther than 128 back in a
//   repeat, turns away the other positions before any extra load.
//
// The walk ends at the first candidate before `lowest`: the window's far
// edge, and once it has switched chains, the first linked position if that
// is later.  The second matters only near the input's start, where
// linked - o can point before any byte the chains hold; a switched chain
// may lead there, the first chain never does, and the search of a
// position with no match (most of them, in data with few repeats) never
// pays for the test.  Every link followed lies within the window, so its
// slot has not been reused.
//
// Positions are offsets into the caller's buffer.  The table of chain heads
// is large (up to 64 Ki keys) on purpose: fewer unrelated positions share a
// chain, and on data with few repeats nearly every search ends at its first
// look.  It is larger than the first-level cache, so the parse asks for the
// head of the next position's chain while it searches this one (3% less
// CPU time compressing dickens+xml+ooffice+mr on one thread; 14 or 12 key
// bits instead of 16 miss less but collide more, and were 1.08 and 1.28
// times slower).  But every reset fills it, and a fresh table is fresh
// pages: a job over a few kilobytes gets a table sized to it, which keeps
// its chains as short (a chain only ever holds positions of the last
// window) for a fraction of the set-up.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tokens/token.h"

namespace zubo {

// The chains as the parse loop works them: pointers into the finder's
// tables and the hash's shift, a value that the loop keeps in registers
// (the loop's byte stores could alias the finder's own fields, which would
// then be loaded again after each).
class Chains {
 public:
  Chains(std::int32_t* head, std::int32_t* next_older, int shift, std::int32_t first_linked)
      : head_(head), next_older_(next_older), shift_(shift), first_linked_(first_linked) {}

  // The chain key of the 4 bytes at `at`: the top bits of a multiplicative
  // hash, which spreads nearby values over the whole table.
  std::uint32_t hash(const std::uint8_t* at) const { return (load32(at) * 2654435761u) >> shift_; }

  // Starts loading the head of the chain of key, so that its cache miss
  // (the table is larger than the first-level cache) overlaps the work
  // before the search that reads it.
  void prefetch(std::uint32_t key) const { __builtin_prefetch(head_ + key, 1); }

  // Links position pos, whose key is key.
  void insert(std::int32_t pos, std::uint32_t key) const {
    next_older_[slot(pos)] = head_[key];
    head_[key] = pos;
  }
  // Links position pos, whose 4 bytes from pos on must be readable.
  void insert(const std::uint8_t* buf, std::int32_t pos) const { insert(pos, hash(buf + pos)); }

  // The longest match (MIN_MATCH..MAX_MATCH) for the bytes at pos among the
  // linked positions at most MAX_DISTANCE back, the nearest on ties; 0 when
  // none reaches MIN_MATCH.  Reads up to pos + MAX_MATCH + 8.  key is the
  // key of the bytes at pos.
  std::int32_t find(const std::uint8_t* buf, std::int32_t pos, std::uint32_t key, std::int32_t& match_pos) const {
    const std::uint8_t* const current = buf + pos;
    const std::uint32_t current_first4 = load32(current);
    std::int32_t lowest = pos - MAX_DISTANCE;  // the first chain links no position before first_linked_
    const std::int32_t newest = head_[key];
    // A repeat puts the position MAX_MATCH back on this chain, so its head
    // is no farther: elsewhere (most of the positions of data with few
    // repeats) the test costs one compare of a value at hand.
    if (newest >= pos - MAX_MATCH && pos - MAX_MATCH >= first_linked_ && repeats_behind(current)) {
      match_pos = pos - MAX_MATCH;
      return MAX_MATCH;
    }
    std::int32_t best = MIN_MATCH - 1;
    std::int32_t offset = 0;  // the walk is on the chain of the 4 bytes at pos + offset
    for (std::int32_t linked = newest;; linked = next_older_[slot(linked)]) {
      const std::int32_t candidate = linked - offset;
      if (candidate < lowest) break;
      const std::int32_t distance = pos - candidate;
      if (distance <= best) continue;  // it yields at most `distance` bytes
      const std::uint8_t* const earlier = buf + candidate;
      // The 4 bytes that end at offset best, then the first 4 (a chain of
      // another offset, or a hash collision, may differ there).
      if (load32(earlier + best - 3) != load32(current + best - 3) || load32(earlier) != current_first4) continue;
      const std::int32_t length = common_prefix(earlier, current, distance < MAX_MATCH ? distance : MAX_MATCH);
      if (length > best) {
        best = length;
        match_pos = candidate;
        if (best == MAX_MATCH) break;
        const std::int32_t tail = best - MIN_MATCH;  // the last 4 bytes matched start here
        if (next_older_[slot(candidate + tail)] - tail < next_older_[slot(linked)] - offset) {
          linked = candidate + tail;
          offset = tail;
          lowest = std::max(lowest, first_linked_);
        }
      }
    }
    return best >= MIN_MATCH ? best : 0;
  }

  // By window slot: the link records, one per position of the last window.
  static std::size_t slot(std::int32_t pos) { return static_cast<std::size_t>(pos) & (WINDOW_SIZE - 1); }

 private:
  static std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Whether the MAX_MATCH bytes before `at` are the MAX_MATCH from it on.
  static bool repeats_behind(const std::uint8_t* at) {
    return load64(at - MAX_MATCH) == load64(at) && common_prefix(at - MAX_MATCH, at, MAX_MATCH) == MAX_MATCH;
  }
  // Length of the common prefix, at most cap; reads up to 7 bytes beyond it.
  static std::int32_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::int32_t cap) {
    for (std::int32_t i = 0; i < cap; i += 8) {
      std::uint64_t x = load64(a + i) ^ load64(b + i);
      if (x != 0) {
        std::int32_t n = i + (__builtin_ctzll(x) >> 3);
        return n < cap ? n : cap;
      }
    }
    return cap;
  }

  std::int32_t* head_;
  std::int32_t* next_older_;
  int shift_;
  std::int32_t first_linked_;  // no position before it is linked
};

// The tables the chains live in, kept from job to job.
class MatchFinder {
 public:
  // Empties every chain, for a job that links about `span` positions from
  // first_linked on, and returns them.
  Chains reset(std::int64_t span, std::int32_t first_linked) {
    // Four keys per position or more, up to the largest table: a job of a
    // kilobyte fills 16 KiB of heads, not 256 KiB.
    const int bits = std::clamp(static_cast<int>(std::bit_width(static_cast<std::uint64_t>(span))) + 2, MIN_HASH_BITS,
                                MAX_HASH_BITS);
    const std::size_t keys = std::size_t{1} << bits;
    if (keys > head_size_) {
      head_ = std::make_unique_for_overwrite<std::int32_t[]>(keys);
      head_size_ = keys;
    }
    shift_ = 32 - bits;
    first_linked_ = first_linked;
    std::fill_n(head_.get(), keys, EMPTY);
    return chains();
  }
  Chains chains() { return Chains(head_.get(), next_older_.data(), shift_, first_linked_); }

 private:
  static constexpr int MIN_HASH_BITS = 10;
  static constexpr int MAX_HASH_BITS = 16;
  static constexpr std::int32_t EMPTY = -(1 << 30);  // farther back than any distance

  std::unique_ptr<std::int32_t[]> head_;
  std::size_t head_size_ = 0;
  int shift_ = 32;
  std::int32_t first_linked_ = 0;
  // By window slot: the position linked before the one in that slot, under
  // the same key.  Slots are reused a window later, when the older position
  // is out of reach anyway.
  std::array<std::int32_t, WINDOW_SIZE> next_older_{};
};

}  // namespace zubo
