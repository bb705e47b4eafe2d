// The entropy encoder: two passes over the token stream.
//
// The first pass counts every literal/length symbol and every distance
// class; from the counts come two static Huffman trees, stored at the head
// of the bit stream while each leaf receives its code word.  The second pass
// emits every token as its code word, and a distance as the code word of its
// class followed by the bits below the class' top bit.
//
// Distances are coded by class rather than one by one because 3965 distance
// values would make a large tree with few repeats; 13 classes make a small
// one, and the extra bits of far distances are close to random anyway.
#include "common/sites.h"
#include "huff/bits.h"
#include "huff/huff.h"
#include "huff/tree_io.h"

namespace zubo {

std::int32_t dist_class(std::int32_t v) {
  std::int32_t k = 0;
  for (auto u = static_cast<std::uint32_t>(v); u != 0; u >>= 1) ++k;
  return k;
}

int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure) {
  tables = CodeTables{};
  auto& litlen = tables.litlen_nodes;
  auto& dist = tables.dist_nodes;
  BitWriter bits(out, failure);
  count = 0;

  std::uint32_t t;
  while (tokens_in.get_u32(t)) {
    auto sym = static_cast<std::int32_t>(t);
    ++litlen[static_cast<std::size_t>(sym)].freq;
    if (sym >= LITERAL_BASE) continue;
    std::uint32_t v;
    if (!tokens_in.get_u32(v)) return fail(failure, site::COUNT_READ_DISTANCE);
    ++dist[static_cast<std::size_t>(dist_class(static_cast<std::int32_t>(v)))].freq;
  }
  if (tokens_in.error()) return fail(failure, site::COUNT_READ_ERROR);

  // Both heaps are filled before either tree is built: the order fixes the
  // node numbers and so the output.
  heap_fill(tables.litlen_heap, litlen, LITLEN_SYMBOLS, tables.litlen_next);
  heap_fill(tables.dist_heap, dist, DIST_SYMBOLS, tables.dist_next);
  tables.litlen_root = build_tree(tables.litlen_heap, litlen, tables.litlen_next);
  if (write_tree(litlen, LITLEN_ALPHABET, tables.litlen_root, 0, 0, 0, bits) != 0) return -1;
  tables.dist_root = build_tree(tables.dist_heap, dist, tables.dist_next);
  if (write_tree(dist, DIST_ALPHABET, tables.dist_root, 0, 0, 0, bits) != 0) return -1;

  if (!tokens_in.rewind()) return fail(failure, site::SCRATCH_REWIND);
  while (tokens_in.get_u32(t)) {
    const HuffNode& leaf = litlen[static_cast<std::size_t>(t)];
    if (bits.put_code(leaf.len, leaf.code) != 0) return -1;
    if (static_cast<std::int32_t>(t) >= LITERAL_BASE) continue;
    std::uint32_t v;
    if (!tokens_in.get_u32(v)) return fail(failure, site::CODE_READ_DISTANCE);
    std::int32_t k = dist_class(static_cast<std::int32_t>(v));
    const HuffNode& cls = dist[static_cast<std::size_t>(k)];
    if (bits.put_code(cls.len, cls.code) != 0) return -1;
    if (k > 1 && bits.put_bits(k - 1, v) != 0) return -1;
  }
  if (tokens_in.error() || out.error()) return fail(failure, site::CODE_STREAM_ERROR);
  if (bits.finish() != 0) return -1;
  count = bits.count();
  return 0;
}

}  // namespace zubo
