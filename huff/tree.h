// Code trees: the node tables, the node heap and the Huffman merge.
//
// A tree is built by merging, again and again, the two nodes of smallest
// count taken from a binary min-heap.  Huffman's algorithm leaves the shape
// open whenever counts tie; zubo fixes it completely (the heap's exact sift
// rules, which node becomes the left child, the numbering of new nodes)
// because the shape decides the code words and with them every output byte.
//
// Node numbers below the alphabet size are leaves (node s is the leaf of
// symbol s); numbers from the alphabet size upward are internal nodes, given
// out in merge order.  An alphabet with a single symbol gets an extra node
// that is never written (all zeros) as the second heap item, so that the one
// symbol still receives a one-bit code; the extra node then counts as an
// internal node whose two children are leaf 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tokens/token.h"

namespace zubo {

inline constexpr std::int32_t LITLEN_LEAF_BITS = 9;
inline constexpr std::int32_t DIST_LEAF_BITS = 5;

struct HuffNode {
  std::int32_t freq = 0;    // leaf: symbol count; internal: sum of the children
  std::uint64_t code = 0;   // code word, bit k the branch taken at depth k+1
  std::int32_t len = 0;     // depth, the code word's length in bits
  std::int32_t left = 0;    // child on branch bit 0 (internal nodes)
  std::int32_t right = 0;   // child on branch bit 1 (internal nodes)
};

// A min-heap of node numbers ordered by the freq of the nodes they name.
struct NodeHeap {
  std::array<std::int32_t, LITLEN_SYMBOLS> items{};
  std::int32_t count = 0;
};

// One of the two alphabets: its size (the first internal node number) and
// the width of a leaf in a stored tree.
struct Alphabet {
  std::int32_t symbols;
  std::int32_t leaf_bits;
};
inline constexpr Alphabet LITLEN_ALPHABET{LITLEN_SYMBOLS, LITLEN_LEAF_BITS};
inline constexpr Alphabet DIST_ALPHABET{DIST_SYMBOLS, DIST_LEAF_BITS};

// Both trees of one operation.  A value-initialised object is the all-zero
// start that the one-symbol and empty alphabets rely on.
struct CodeTables {
  std::array<HuffNode, 2 * LITLEN_SYMBOLS> litlen_nodes{};
  std::array<HuffNode, 2 * DIST_SYMBOLS> dist_nodes{};
  std::int32_t litlen_next = LITLEN_SYMBOLS;  // next free internal node number
  std::int32_t dist_next = DIST_SYMBOLS;
  NodeHeap litlen_heap{};
  NodeHeap dist_heap{};
  std::int32_t litlen_root = 0;
  std::int32_t dist_root = 0;
};

void heap_build(NodeHeap& heap, std::span<const HuffNode> nodes);
std::int32_t heap_pop(NodeHeap& heap, std::span<const HuffNode> nodes);
void heap_push(NodeHeap& heap, std::int32_t node, std::span<const HuffNode> nodes);

// Fills the heap with every symbol of nonzero count, in ascending order,
// adding the extra node when there is exactly one, and puts it in heap order.
void heap_fill(NodeHeap& heap, std::span<const HuffNode> nodes, std::int32_t symbols, std::int32_t& counter);

// Merges the heap into one tree and returns its root.
std::int32_t build_tree(NodeHeap& heap, std::span<HuffNode> nodes, std::int32_t& counter);

}  // namespace zubo
