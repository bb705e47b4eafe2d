// The spool's entries: the token stream in the compact form that travels
// between the dictionary encoder and the entropy encoder.
//
// Every entry starts with a head byte that says what follows:
//
//   head 0x00..0x7F   a run of head + 1 literals: that many literal bytes
//   head 0x80..0xFC   a match whose length token is head - 0x80, then its
//                     distance token in 2 bytes, least significant first
//   head 0xFD         a match: its length token in 1 byte, then its distance
//                     token in 4 bytes, least significant first
//
// A literal thus costs a byte and a share of a head, against the 4 bytes of
// its token, and a match 3 bytes against 8; the whole stream of an input
// without repeats is barely larger than the input.  Every distance token the
// dictionary encoder writes fits 2 bytes (the window is 4 KiB); the wide form
// carries any distance token the token stream allows (up to 2^31 - 1), for
// streams made token by token, so that the entropy encoder codes whatever
// stream it is handed.
//
// This header is the one place that writes and parses the form: the parse
// loop writes through a SpoolWriter, and every reader goes through
// read_entry().  The writer keeps the head of an open run back until the
// run closes, so the parse loop stores each literal byte once and never
// reads back what it wrote.  The reader checks every entry against the end
// of its block and the ranges of its tokens: a block read back from the
// scratch file is only as sound as the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tokens/token.h"

namespace zubo::spool {

inline constexpr std::size_t MAX_RUN_LITERALS = 128;
inline constexpr std::uint8_t MATCH_HEAD = 0x80;  // the first head of a match; heads below it open runs
inline constexpr std::uint8_t WIDE_MATCH_HEAD = MATCH_HEAD + LITERAL_BASE;  // 0xFD: no length token is left for it
inline constexpr std::uint32_t MAX_NARROW_DISTANCE_TOKEN = 0xFFFF;
inline constexpr std::uint32_t MAX_DISTANCE_TOKEN = INT32_MAX;  // a token is a signed 32-bit value

inline constexpr std::size_t MATCH_BYTES = 3;
inline constexpr std::size_t WIDE_MATCH_BYTES = 6;
// The most one literal adds: the head of the run it opens, and itself.
inline constexpr std::size_t LITERAL_BYTES_AT_MOST = 2;

static_assert(MAX_RUN_LITERALS - 1 < MATCH_HEAD, "a run's head stays below the match heads");
static_assert(MATCH_HEAD + (LITERAL_BASE - 1) < WIDE_MATCH_HEAD, "every length token has a narrow head");
static_assert(MAX_DISTANCE - DIST_BIAS <= MAX_NARROW_DISTANCE_TOKEN, "the encoder's distances are narrow");

// The head of a run of n literals (1..MAX_RUN_LITERALS), and back.
constexpr std::uint8_t run_head(std::size_t literals) { return static_cast<std::uint8_t>(literals - 1); }
constexpr std::size_t run_literals(std::uint8_t head) { return std::size_t{head} + 1; }

// Appends entries at a position in a buffer with room enough: a literal
// needs LITERAL_BYTES_AT_MOST bytes, a match MATCH_BYTES or, with a distance
// token above MAX_NARROW_DISTANCE_TOKEN, WIDE_MATCH_BYTES.  A hot loop keeps
// a copy in a local, so that its state stays in registers across the stores
// through its byte pointer.
class SpoolWriter {
 public:
  explicit SpoolWriter(std::uint8_t* out) : out_(out) {}

  void literal(std::uint8_t byte) {
    if (run_literals_ == 0 || run_literals_ == MAX_RUN_LITERALS) {
      close_run();
      run_head_ = out_++;
    }
    *out_++ = byte;
    ++run_literals_;
  }

  void match(std::uint32_t length_token, std::uint32_t distance_token) {
    close_run();
    if (distance_token <= MAX_NARROW_DISTANCE_TOKEN) {
      out_[0] = static_cast<std::uint8_t>(MATCH_HEAD + length_token);
      out_[1] = static_cast<std::uint8_t>(distance_token);
      out_[2] = static_cast<std::uint8_t>(distance_token >> 8);
      out_ += MATCH_BYTES;
      return;
    }
    out_[0] = WIDE_MATCH_HEAD;
    out_[1] = static_cast<std::uint8_t>(length_token);
    for (int i = 0; i < 4; ++i) out_[2 + i] = static_cast<std::uint8_t>(distance_token >> (8 * i));
    out_ += WIDE_MATCH_BYTES;
  }

  // Writes the head of the run still open: the entries so far are then whole.
  void close_run() {
    if (run_literals_ != 0) *run_head_ = run_head(run_literals_);
    run_literals_ = 0;
  }

  // Where the next entry goes.
  std::uint8_t* position() const { return out_; }
  // Where the open run's head goes, and how many literals the run holds.
  std::uint8_t* run_head_position() const { return run_head_; }
  std::size_t run_length() const { return run_literals_; }

 private:
  std::uint8_t* out_;
  std::uint8_t* run_head_ = nullptr;
  std::size_t run_literals_ = 0;
};

// Reads the entry at `at`, which lies before `end`: calls on_run(literals,
// count) for a run of `count` literal bytes, or on_match(length_token,
// distance_token) for a match.  Returns the position behind the entry, or
// nullptr when the entry is damaged (cut short by `end`, or a token out of
// range) or its callback returned false.
template <class OnRun, class OnMatch>
inline const std::uint8_t* read_entry(const std::uint8_t* at, const std::uint8_t* end, OnRun&& on_run,
                                      OnMatch&& on_match) {
  const std::uint8_t head = *at++;
  if (head < MATCH_HEAD) {
    const std::size_t count = run_literals(head);
    if (static_cast<std::size_t>(end - at) < count || !on_run(at, count)) return nullptr;
    return at + count;
  }
  if (head < WIDE_MATCH_HEAD) {
    if (end - at < static_cast<std::ptrdiff_t>(MATCH_BYTES - 1) ||
        !on_match(std::uint32_t{head} - MATCH_HEAD, at[0] | std::uint32_t{at[1]} << 8))
      return nullptr;
    return at + (MATCH_BYTES - 1);
  }
  if (head != WIDE_MATCH_HEAD || end - at < static_cast<std::ptrdiff_t>(WIDE_MATCH_BYTES - 1)) return nullptr;
  std::uint32_t distance_token = 0;
  for (int i = 0; i < 4; ++i) distance_token |= std::uint32_t{at[1 + i]} << (8 * i);
  if (at[0] >= LITERAL_BASE || distance_token > MAX_DISTANCE_TOKEN || !on_match(at[0], distance_token)) return nullptr;
  return at + (WIDE_MATCH_BYTES - 1);
}

}  // namespace zubo::spool
