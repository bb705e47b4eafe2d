// The ring window and its byte chains: the reference match finder.
//
// The dictionary coder slides a 4096-byte ring window over its data.  While
// encoding, the 128 positions from cur_pos on hold the lookahead (the bytes
// still to be coded) and the 3968 positions before cur_pos hold the
// dictionary (the bytes coded most recently).  Every dictionary position is
// linked into the chain of its byte value, newest first, so that the search
// for the longest earlier occurrence of the lookahead can start from exactly
// the positions whose first byte already matches.
//
// find_match here is the exhaustive search that defines zubo's output: it
// walks the whole chain, lets a candidate run at most up to cur_pos (a match
// never overlaps the bytes it codes), compares the lookahead with whatever
// the window holds there (stale bytes included, near the end of the input),
// and keeps the first candidate of the greatest length, which is the
// nearest.  The encoder uses a faster search that must give the same
// answers; this one stays as the reference it is tested against.
#pragma once

#include <array>
#include <cstdint>

#include "tokens/token.h"

namespace zubo {

inline constexpr std::int32_t NIL_POS = WINDOW_SIZE;  // the empty link; also the spare record

// A chain runs from its head, the newest position, to its tail, the oldest,
// so the links are named for that walk: `next` leads on towards the tail
// (to an older position, where the search goes next) and `prev` back
// towards the head (to a newer one).
struct ChainLink {
  std::int32_t prev;  // the next newer position of the chain, or NIL_POS at the head
  std::int32_t next;  // the next older position of the chain, or NIL_POS at the tail
};

struct LzWindow {
  std::array<std::uint8_t, WINDOW_SIZE> window{};
  std::int32_t cur_pos = 0;   // coding position: the first lookahead byte
  std::int32_t fill_pos = 0;  // where the next byte goes
  std::array<std::int32_t, 256> chain_head{};
  // Record NIL_POS is a spare that absorbs writes through an empty link, so
  // the link updates need no test.
  std::array<ChainLink, WINDOW_SIZE + 1> chain_link{};

  // Zeroes the window and empties every chain.
  void reset();

  // Links pos, which must be in no chain, at the head of its byte's chain.
  void chain_insert(std::int32_t pos);
  // Unlinks pos; a position in no chain changes nothing but the spare record.
  void chain_remove(std::int32_t pos);
  // The length (0..128) of the longest match for the bytes at pos; writes
  // match_pos only when a candidate is chosen.
  std::int32_t find_match(std::int32_t pos, std::int32_t& match_pos) const;
};

}  // namespace zubo
