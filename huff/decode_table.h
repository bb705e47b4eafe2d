// Decoding code words by table.
//
// A code word is defined by a walk down its tree, one bit per branch, until
// a leaf.  Walking bit by bit is slow, so each tree is first turned into a
// lookup table: for every pattern of the next table_bits bits, the walk's
// outcome (the leaf and the bits it took, or the node where the pattern ran
// out).  The table is built by doing exactly that walk for every pattern
// (for all patterns that share a prefix at once), so it inherits every
// quirk of the tree, however damaged: a leaf number beyond the alphabet
// counts as a node, a node never opened leads to leaf 0, and a cycle just
// keeps going.  Patterns that run out continue bit by bit from the node
// they reached; every step still costs one input bit, so decoding always
// ends when the input does.
//
// Bits come from a 64-bit buffer refilled a word at a time.  Past the end of
// the input it is topped up with zero bits whose count is kept, so a lookup
// may peek beyond the end freely: a code that actually consumed one of those
// bits fails, as the walk would have failed reading it, and one that did not
// is exactly what the walk would have found.
//
// A stream whose tokens read no bit at all cannot be decoded by walking
// bits: see bitless_token_bytes below.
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

inline std::uint8_t literal_byte(std::uint32_t e) { return static_cast<std::uint8_t>(e >> 16); }

// literal_base: the first leaf that is a literal, or symbols for none.
std::vector<std::uint32_t> build_decode_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                                              std::int32_t literal_base, int table_bits);

// A distance: its class k (0 to 31) is a code word, its value below the
// class' top bit follows in k - 1 extra bits; classes 0 and 1 have none.
inline int extra_bits_of(std::uint32_t distance_class) {
  return distance_class > 1 ? static_cast<int>(distance_class) - 1 : 0;
}
// The distance token of a class, its extra bits taken from the low bits of
// `following` (the bits behind the class' code word).
inline std::uint32_t distance_token_of(std::uint32_t distance_class, std::uint64_t following) {
  if (distance_class <= 1) return distance_class;
  const std::uint32_t top = std::uint32_t{1} << (distance_class - 1);
  return (static_cast<std::uint32_t>(following) & (top - 1)) | top;
}

// The token bytes that one token counts when decoding it reads no bit at
// all, or 0 when every token reads at least one.  A literal/length tree
// that is a single leaf gives its symbol without a bit; the token is then a
// literal (4 bytes) read from nothing, or a match (8 bytes) that reads only
// its distance, which is nothing again when the distance-class tree is a
// single leaf of class 0 or 1.  Such a stream decodes the same token over
// and over and ends only where the count meets 0 exactly: where the
// header's count is a multiple of these bytes.
std::uint32_t bitless_token_bytes(std::int32_t litlen_root, std::int32_t dist_root);

// A refill reads one 8-byte word, little-endian, at any byte address.
inline constexpr int REFILL_WORD_BYTES = 8;
// The bits a refill leaves in the buffer, at least: it takes every whole
// byte that fits below the buffer's 64 bits.
inline constexpr int REFILLED_BITS = 56;

// Tops up a bit buffer holding bits_in_buffer (below 64) bits from the
// REFILL_WORD_BYTES readable bytes at `next`; returns the bytes it took.
inline std::size_t refill_from(std::uint64_t& bits, int& bits_in_buffer, const std::uint8_t* next) {
  std::uint64_t word;
  std::memcpy(&word, next, REFILL_WORD_BYTES);
  bits |= word << bits_in_buffer;
  const auto bytes_taken = static_cast<std::size_t>(63 - bits_in_buffer) >> 3;
  bits_in_buffer |= REFILLED_BITS;  // the same as adding 8 bits per byte taken
  return bytes_taken;
}

class BitSource {
 public:
  // Takes over where the tree reader stopped: the unread bits of its byte.
  BitSource(ByteReader& in, const BitReader& trees) : in(in) {
    if (trees.bit_pos != 0) {
      bits = static_cast<std::uint64_t>(trees.bit_acc) >> trees.bit_pos;
      bits_in_buffer = 8 - trees.bit_pos;
    }
  }
  // Starts at bit first_bit (0 to 7) of the reader's next byte.
  BitSource(ByteReader& in, int first_bit) : in(in) { restart(first_bit); }
  // Starts over there, with nothing buffered, after the reader was moved.
  void restart(int first_bit);

  // At least REFILLED_BITS + 1 bits in the buffer, real or padding.
  void refill() {
    if (bits_in_buffer > REFILLED_BITS) return;
    if (in.available() >= REFILL_WORD_BYTES) {
      in.skip(refill_from(bits, bits_in_buffer, in.data()));
      return;
    }
    refill_slowly();
  }
  std::uint64_t peek() const { return bits; }
  void consume(int n) {
    bits >>= n;
    bits_in_buffer -= n;
  }
  // True once a bit past the end of the input was taken.
  bool overrun() const { return bits_in_buffer < padding_bits; }
  // The bits taken so far, counted from the reader's first byte.
  std::uint64_t bits_taken() const {
    return 8 * in.position() - static_cast<std::uint64_t>(bits_in_buffer - padding_bits);
  }

  // Decodes one code word; -1 when it runs past the end of the input.
  std::int32_t decode(const std::vector<std::uint32_t>& table, int table_bits, std::span<const HuffNode> nodes,
                      std::int32_t symbols);

  ByteReader& in;
  std::uint64_t bits = 0;
  int bits_in_buffer = 0;
  int padding_bits = 0;  // of them, the zero bits past the end of the input (the top ones)

 private:
  void refill_slowly();
};

}  // namespace zubo
