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
// decode_code() is the one decoder of a code word: by the table where the
// bits at hand resolve it, and otherwise by the walk, bit by bit from where
// the table left off (or from the root, where too few bits are at hand for a
// lookup).  The walk keeps its place when the bits run out, so a decoder fed
// piece by piece goes on from there once more arrive; one that has the whole
// input takes running out as the end of the bit stream.
//
// A stream whose tokens read no bit at all cannot be decoded by walking
// bits: see bitless_token_bytes below.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "huff/bit_reader.h"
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
constexpr int extra_bits_of(std::uint32_t distance_class) {
  return distance_class > 1 ? static_cast<int>(distance_class) - 1 : 0;
}
// The distance token of a class, its extra bits taken from the low bits of
// `following` (the bits behind the class' code word).
constexpr std::uint32_t distance_token_of(std::uint32_t distance_class, std::uint64_t following) {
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

// A code tree made ready for decoding: its table and, for the code words
// the table does not resolve, the tree for the walk.
struct DecodeTable {
  std::vector<std::uint32_t> entries;
  int table_bits = 0;
  std::span<const HuffNode> nodes;
  std::int32_t symbols = 0;
  std::int32_t root = 0;
};

DecodeTable make_decode_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                              std::int32_t literal_base, int table_bits);

// A distance class looked up in one step: for each pattern of the table's
// bits, what a whole distance needs, so that the token is base | (the bits
// behind the code word & extra_mask) and all of it takes `bits` bits.  Both
// fields come from distance_token_of, the one rule of the classes.  careful
// where the table does not resolve the code word, or where the class lies
// above max_class (its distances are left to the careful path).
struct DistanceEntry {
  std::uint16_t base = 0;        // the class' first token
  std::uint16_t extra_mask = 0;  // the extra bits' share of the token
  std::uint8_t code_bits = 0;    // the class' code word
  std::uint8_t bits = 0;         // the code word and the extra bits
  bool careful = true;
};
std::vector<DistanceEntry> make_distance_entries(const DecodeTable& dist, std::uint32_t max_class);

// Decodes one code word from `bits`, going on from `node` (-1: from the
// root, before the code word's first bit).  Returns the leaf, with node -1
// again; or -1 when the bits at hand ran out first, with node where the walk
// stands.
std::int32_t decode_code(const DecodeTable& code, BitReader& bits, std::int32_t& node);

}  // namespace zubo
