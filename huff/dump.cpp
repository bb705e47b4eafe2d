// The code table dump: a developer's view of the literal/length code.
//
// One line per leaf, left to right: the symbol (a match length as a number,
// a literal as its byte), its count and its code word.  The code word is
// written from the branch into the leaf back up to the root branch, the
// reverse of the order in which it enters the bit stream.
#include <cstdio>

#include "huff/huff_reference.h"

namespace zubo {

namespace {

std::string render(const HuffNode& node) {
  std::string text;
  for (std::int32_t i = node.len - 1; i >= 0; --i) text += ((node.code >> i) & 1) != 0 ? '1' : '0';
  return text;
}

void dump_leaves(const CodeTables& tables, std::int32_t node, std::string& out) {
  const HuffNode& n = tables.litlen_nodes[static_cast<std::size_t>(node)];
  if (node >= LITLEN_SYMBOLS) {
    dump_leaves(tables, n.left, out);
    dump_leaves(tables, n.right, out);
    return;
  }
  char head[64];
  if (node <= LITERAL_BASE)
    std::snprintf(head, sizeof head, "node (%2d)[%5d] - ", node, n.freq);
  else
    std::snprintf(head, sizeof head, "node < %c>[%5d] - ", node - LITERAL_BASE, n.freq);
  out += head;
  out += render(n);
  out += '\n';
}

}  // namespace

std::string code_bits_string(const CodeTables& tables, std::int32_t node) {
  return render(tables.litlen_nodes[static_cast<std::size_t>(node)]);
}

std::string dist_code_bits_string(const CodeTables& tables, std::int32_t node) {
  return render(tables.dist_nodes[static_cast<std::size_t>(node)]);
}

std::string dump_tree(const CodeTables& tables, std::int32_t node) {
  std::string out;
  dump_leaves(tables, node, out);
  return out;
}

}  // namespace zubo
