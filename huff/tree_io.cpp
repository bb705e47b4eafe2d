#include "huff/tree_io.h"

#include "common/sites.h"

namespace zubo {

int write_tree(std::span<HuffNode> nodes, Alphabet alphabet, std::int32_t node, std::int32_t depth,
               std::int32_t bit, std::uint64_t parent_code, BitWriter& bits) {
  HuffNode& n = nodes[static_cast<std::size_t>(node)];
  n.code = depth == 0 ? 0 : parent_code | (static_cast<std::uint64_t>(bit) << (depth - 1));
  n.len = depth;
  if (node < alphabet.symbols) {
    if (bits.put_bits(1, 1) != 0) return -1;
    return bits.put_bits(alphabet.leaf_bits, static_cast<std::uint32_t>(node));
  }
  if (bits.put_bits(1, 0) != 0) return -1;
  // Depth stays far below the 64 bits of a code word: a tree that deep needs
  // more tokens than a stream can hold.  The guard keeps the shift defined.
  if (depth >= MAX_CODE_BITS) return fail(bits.failure(), site::FIELD_TOO_WIDE);
  if (write_tree(nodes, alphabet, n.left, depth + 1, 0, n.code, bits) != 0) return -1;
  return write_tree(nodes, alphabet, n.right, depth + 1, 1, n.code, bits);
}

std::int32_t read_tree(std::span<HuffNode> nodes, BitReader& bits, std::int32_t& counter, std::int32_t leaf_bits,
                       Failure& failure) {
  std::int32_t flag = bits.get_bits(1, failure);
  if (flag < 0) return -1;
  if (flag == 1) return bits.get_bits(leaf_bits, failure);
  // The table holds as many internal nodes as the alphabet has symbols; a
  // stored tree that wants more is damaged.  This also bounds the recursion.
  if (counter >= static_cast<std::int32_t>(nodes.size())) return refuse(failure, site::TREE_TOO_LARGE);
  std::int32_t n = counter++;
  std::int32_t left = read_tree(nodes, bits, counter, leaf_bits, failure);
  nodes[static_cast<std::size_t>(n)].left = left;
  if (left < 0) return -1;
  std::int32_t right = read_tree(nodes, bits, counter, leaf_bits, failure);
  nodes[static_cast<std::size_t>(n)].right = right;
  if (right < 0) return -1;
  return n;
}

}  // namespace zubo
