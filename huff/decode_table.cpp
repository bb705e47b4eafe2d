#include "huff/decode_table.h"

namespace zubo {

namespace {

// The walk for all patterns at once: every pattern whose low `depth` bits
// are `code` has reached n after them, and goes on together with the
// others until a leaf or the table's width.  So a leaf fills all of its
// patterns in one go, and a node is visited once per prefix that reaches
// it, never once per pattern.  Depth bounds the recursion, whatever the
// tree holds: a cycle is followed table_bits deep, as the walk follows it.
struct TableFill {
  std::span<const HuffNode> nodes;
  std::int32_t symbols, literal_base;
  int table_bits;
  std::uint32_t* table;

  void visit(std::int32_t n, std::uint32_t code, int depth) const {
    if (n >= symbols && depth < table_bits) {
      const HuffNode& node = nodes[static_cast<std::size_t>(n)];
      visit(node.left, code, depth + 1);
      visit(node.right, code | 1u << depth, depth + 1);
      return;
    }
    auto e = static_cast<std::uint32_t>(depth) | static_cast<std::uint32_t>(n) << 6;
    if (n >= symbols)
      e |= NODE_FLAG;
    else if (n >= literal_base)
      e |= LITERAL_FLAG | static_cast<std::uint32_t>(n - literal_base) << 16;
    for (std::uint32_t high = 0; high < (1u << (table_bits - depth)); ++high) table[code | high << depth] = e;
  }
};

}  // namespace

std::vector<std::uint32_t> build_decode_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                                              std::int32_t literal_base, int table_bits) {
  std::vector<std::uint32_t> table(std::size_t{1} << table_bits);
  TableFill{nodes, symbols, literal_base, table_bits, table.data()}.visit(root, 0, 0);
  return table;
}

std::uint32_t bitless_token_bytes(std::int32_t litlen_root, std::int32_t dist_root) {
  if (litlen_root >= LITLEN_SYMBOLS) return 0;  // a code word of at least one bit
  if (litlen_root >= LITERAL_BASE) return 4;    // a literal
  return dist_root <= 1 ? 8 : 0;                // a match; classes 0 and 1 have no extra bits
}

DecodeTable make_decode_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                              std::int32_t literal_base, int table_bits) {
  return {build_decode_table(nodes, root, symbols, literal_base, table_bits), table_bits, nodes, symbols, root};
}

std::vector<DistanceEntry> make_distance_entries(const DecodeTable& dist, std::uint32_t max_class) {
  ZUBO_INVARIANT(max_class <= 16);  // the base and the mask fit their 16 bits
  std::vector<DistanceEntry> entries(dist.entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t e = dist.entries[i];
    const std::uint32_t distance_class = entry_value(e);
    if ((e & NODE_FLAG) != 0 || distance_class > max_class) continue;
    DistanceEntry& d = entries[i];
    d.base = static_cast<std::uint16_t>(distance_token_of(distance_class, 0));
    d.extra_mask = static_cast<std::uint16_t>(distance_token_of(distance_class, UINT64_MAX) ^ d.base);
    d.code_bits = static_cast<std::uint8_t>(entry_bits(e));
    d.bits = static_cast<std::uint8_t>(entry_bits(e) + extra_bits_of(distance_class));
    d.careful = false;
  }
  return entries;
}

std::int32_t decode_code(const DecodeTable& code, BitReader& bits, std::int32_t& node) {
  bits.refill();
  std::int32_t n = node;
  if (n < 0) {
    const std::uint32_t e = code.entries[bits.peek() & ((std::uint64_t{1} << code.table_bits) - 1)];
    if (entry_bits(e) <= bits.bits_in_buffer) {
      bits.consume(entry_bits(e));
      n = static_cast<std::int32_t>(entry_value(e));
    } else {
      n = code.root;  // too few bits for the table: the walk goes as far as they go
    }
  }
  while (n >= code.symbols) {
    if (bits.bits_in_buffer == 0) {
      bits.refill();
      if (bits.bits_in_buffer == 0) {
        node = n;
        return -1;
      }
    }
    const HuffNode& branch = code.nodes[static_cast<std::size_t>(n)];
    n = (bits.peek() & 1) != 0 ? branch.right : branch.left;
    bits.consume(1);
  }
  node = -1;
  return n;
}

}  // namespace zubo
