// Stored code trees.
//
// A tree travels in pre-order ahead of the coded tokens: an internal node is
// a 0 bit followed by its left and right subtrees, a leaf is a 1 bit followed
// by its symbol in a fixed width (9 bits for literals/lengths, 5 for
// distance classes).  Only the shape and the leaf symbols are stored; the
// decoder needs no counts and no code lengths.  Writing the tree is also
// where every node receives its code word, since the pre-order walk passes
// each node exactly once on the way down from the root.
#pragma once

#include <cstdint>
#include <span>

#include "common/failure.h"
#include "huff/bit_reader.h"
#include "huff/bit_writer.h"
#include "huff/tree.h"

namespace zubo {

// Stores the tree below node (started as write_tree(..., root, 0, 0, 0)) and
// sets code and len of every node it visits.  Returns 0 or -1.
int write_tree(std::span<HuffNode> nodes, Alphabet alphabet, std::int32_t node, std::int32_t depth,
               std::int32_t bit, std::uint64_t parent_code, BitWriter& bits);

// Reads a stored tree, numbering its internal nodes in pre-order from
// counter on, and returns its root (a leaf's symbol for a single leaf), or -1.
// A tree that opens more internal nodes than the table holds is refused.
std::int32_t read_tree(std::span<HuffNode> nodes, BitReader& bits, std::int32_t& counter, std::int32_t leaf_bits,
                       Failure& failure);

}  // namespace zubo
