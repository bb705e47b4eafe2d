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

void BitSource::restart(int first_bit) {
  bits = 0;
  bits_in_buffer = 0;
  padding_bits = 0;
  if (first_bit == 0) return;
  const int byte = in.get();
  bits_in_buffer = 8 - first_bit;
  if (byte < 0)
    padding_bits = bits_in_buffer;  // past the end: zero bits, counted as such
  else
    bits = static_cast<std::uint64_t>(byte) >> first_bit;
}

void BitSource::refill_slowly() {
  while (bits_in_buffer <= REFILLED_BITS) {
    if (in.available() == 0 && !in.refill()) {
      padding_bits += 8;  // zero bits past the end
    } else {
      bits |= static_cast<std::uint64_t>(*in.data()) << bits_in_buffer;
      in.skip(1);
    }
    bits_in_buffer += 8;
  }
}

std::int32_t BitSource::decode(const std::vector<std::uint32_t>& table, int table_bits,
                               std::span<const HuffNode> nodes, std::int32_t symbols) {
  refill();
  std::uint32_t e = table[peek() & ((std::uint64_t{1} << table_bits) - 1)];
  consume(entry_bits(e));
  auto n = static_cast<std::int32_t>(entry_value(e));
  if ((e & NODE_FLAG) != 0) {
    while (n >= symbols) {
      if (overrun()) return -1;
      if (bits_in_buffer == 0) refill();
      const HuffNode& node = nodes[static_cast<std::size_t>(n)];
      n = (peek() & 1) != 0 ? node.right : node.left;
      consume(1);
    }
  }
  return overrun() ? -1 : n;
}

}  // namespace zubo
