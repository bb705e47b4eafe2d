// Decoding code words by table.
//
// A code word is defined by a walk down its tree, one bit per branch, until
// a leaf.  Walking bit by bit is slow, so each tree is first turned into a
// lookup table: for every pattern of the next table_bits bits, the walk's
// outcome (the leaf and the bits it took, or the node where the pattern ran
// out).  The table is built by doing exactly that walk for every pattern,
// so it inherits every quirk of the tree, however damaged: a leaf number
// beyond the alphabet counts as a node, a node never opened leads to leaf 0,
// and a cycle just keeps going.  Patterns that run out continue bit by bit
// from the node they reached; every step still costs one input bit, so
// decoding always ends when the input does.
//
// Bits come from a 64-bit buffer refilled a word at a time.  Past the end of
// the input it is topped up with zero bits whose count is kept, so a lookup
// may peek beyond the end freely: a code that actually consumed one of those
// bits fails, as the walk would have failed reading it, and one that did not
// is exactly what the walk would have found.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/stream.h"
#include "huff/bits.h"
#include "huff/tree.h"

namespace zubo {

inline constexpr int LITLEN_TABLE_BITS = 12;
inline constexpr int DIST_TABLE_BITS = 8;

// A table entry: the bits taken in bits 0..5 (so that the entry itself can
// be the shift count), the leaf or node in bits 6..15, and flags.  A leaf
// at or above literal_base is a literal: LITERAL_FLAG, and its byte (the
// leaf less literal_base) in bits 16..23, ready to store.
inline constexpr std::uint32_t NODE_FLAG = 1u << 31;     // the pattern ran out at a node
inline constexpr std::uint32_t LITERAL_FLAG = 1u << 30;  // the leaf is a literal
inline std::uint32_t entry_value(std::uint32_t e) { return (e >> 6) & 0x3FF; }
inline int entry_bits(std::uint32_t e) { return static_cast<int>(e & 63); }

// literal_base: the first leaf that is a literal, or symbols for none.
std::vector<std::uint32_t> build_decode_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                                              std::int32_t literal_base, int table_bits);

class BitSource {
 public:
  // Takes over where the tree reader stopped: the unread bits of its byte.
  BitSource(ByteReader& in, const BitReader& trees) : in(in) {
    if (trees.bit_pos != 0) {
      buf = static_cast<std::uint64_t>(trees.bit_acc) >> trees.bit_pos;
      count = 8 - trees.bit_pos;
    }
  }

  // At least 57 bits in the buffer, real or padding.
  void refill() {
    if (count > 56) return;
    if (in.available() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in.data(), 8);
      buf |= word << count;
      std::size_t bytes = static_cast<std::size_t>(63 - count) >> 3;
      in.skip(bytes);
      count += static_cast<int>(8 * bytes);
      return;
    }
    refill_slowly();
  }
  std::uint32_t peek() const { return static_cast<std::uint32_t>(buf); }
  void consume(int n) {
    buf >>= n;
    count -= n;
  }
  // True once a bit past the end of the input was taken.
  bool overrun() const { return count < padding; }

  // Decodes one code word; -1 when it runs past the end of the input.
  std::int32_t decode(const std::vector<std::uint32_t>& table, int table_bits, std::span<const HuffNode> nodes,
                      std::int32_t symbols);

  ByteReader& in;
  std::uint64_t buf = 0;
  int count = 0;    // bits in buf
  int padding = 0;  // of them, the zero bits past the end of the input (the top ones)

 private:
  void refill_slowly();
};

}  // namespace zubo
