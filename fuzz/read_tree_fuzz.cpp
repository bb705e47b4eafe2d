// Reading the two stored code trees from arbitrary bits, as the entropy
// decoder does first.
//
// The whole decompression reaches the tree reader too, but only behind an
// 8-byte header and with the tokens that follow mixed in; on its own the
// fuzzer spends every input on tree shapes: deep, wide, one-sided, cut
// short, or with leaf values that are no symbols.  What must hold:
//
//   - the reader stops with -1 (the bits ran out, or a tree wants more
//     internal nodes than its table has) or returns a root;
//   - it never numbers a node outside its table;
//   - a tree read whole is a proper pre-order tree: its root is its first
//     internal node, every child is a leaf value of the stored width or a
//     later internal node of the same tree;
//   - it reads exactly the bits that tree holds (k internal nodes, k + 1
//     leaves) and not one byte more, and counts them to the bit.
#include <cstdint>
#include <memory>
#include <span>

#include "common/sites.h"
#include "fuzz/harness.h"
#include "huff/bit_reader.h"
#include "huff/tree_io.h"

namespace {

// Checks a tree read whole; returns the bits it takes when stored.
std::int64_t check_tree(std::span<const zubo::HuffNode> nodes, std::int32_t root, std::int32_t first,
                        std::int32_t next, std::int32_t leaf_bits) {
  const std::int32_t leaf_limit = std::int32_t{1} << leaf_bits;
  ZUBO_FUZZ_CHECK(next >= first && next <= static_cast<std::int32_t>(nodes.size()), next, first);
  if (next == first) {
    ZUBO_FUZZ_CHECK(root >= 0 && root < leaf_limit, root, leaf_limit);
  } else {
    ZUBO_FUZZ_CHECK(root == first, root, first);
  }
  for (std::int32_t n = first; n < next; ++n) {
    const zubo::HuffNode& node = nodes[static_cast<std::size_t>(n)];
    for (std::int32_t child : {node.left, node.right}) {
      bool leaf = child >= 0 && child < leaf_limit;
      bool later = child > n && child < next;
      ZUBO_FUZZ_CHECK(leaf || later, n, child);
    }
  }
  std::int64_t internal = next - first;
  return internal + (internal + 1) * (1 + leaf_bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  MemoryReader in(std::span<const std::uint8_t>(data, size));
  Failure failure;
  BitReader bits(in);
  auto tables = std::make_unique<CodeTables>();

  std::int64_t stored_bits = 0;
  struct Tree {
    std::span<HuffNode> nodes;
    std::int32_t& next;
    std::int32_t first;
    std::int32_t leaf_bits;
  };
  Tree trees[] = {{tables->litlen_nodes, tables->litlen_next, LITLEN_SYMBOLS, LITLEN_LEAF_BITS},
                  {tables->dist_nodes, tables->dist_next, DIST_SYMBOLS, DIST_LEAF_BITS}};
  for (Tree& t : trees) {
    std::int32_t root = read_tree(t.nodes, bits, t.next, t.leaf_bits, failure);
    ZUBO_FUZZ_CHECK(t.next <= static_cast<std::int32_t>(t.nodes.size()), t.next, t.nodes.size());
    if (root < 0) {
      ZUBO_FUZZ_CHECK(root == -1, root, 0);
      ZUBO_FUZZ_CHECK(fuzz::one_of(failure.err_site, {site::BIT_STREAM_ENDED, site::TREE_TOO_LARGE}),
                      failure.err_site, 0);
      return 0;
    }
    stored_bits += check_tree(t.nodes, root, t.first, t.next, t.leaf_bits);
  }
  std::size_t consumed = size - in.available();
  ZUBO_FUZZ_CHECK(static_cast<std::int64_t>(consumed) == (stored_bits + 7) / 8, consumed, stored_bits);
  ZUBO_FUZZ_CHECK(static_cast<std::int64_t>(bits.bits_taken()) == stored_bits, bits.bits_taken(), stored_bits);
  return 0;
}
