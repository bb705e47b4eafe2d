// The reference entropy decoder: the two stored trees, then token after
// token, each code word walked down its tree one bit at a time, exactly as
// the format defines it.
//
// zubo restores files with the fused decoder (decoder/token_decoder.h), which
// resolves code words through lookup tables; this form stays as the
// yardstick the tests hold that one against.
//
// A code word is decoded by walking its tree from the root, one bit per
// branch, until a leaf is reached.  The walk decides leaf or internal node
// by the node number alone, exactly as the encoder does; a damaged file can
// therefore send the walk through nodes that were never opened (they lead to
// leaf 0) or round in a cycle, but every step still costs one input bit, so
// decoding always ends when the input does.
//
// The one walk that reads nothing is a tree that is a single leaf.  The
// encoder stores a single-leaf literal/length tree only for an empty token
// stream, but a damaged header can announce tokens for it, and they decode
// as the format says: the same token over and over, read from no bit at
// all, until the count meets 0.  Where it never can (it starts at no
// multiple of the bytes per token), the decoder would write tokens without
// end, and the stream is refused at once instead.
#include <memory>

#include "common/sites.h"
#include "huff/bit_reader.h"
#include "huff/decode_table.h"
#include "huff/huff_reference.h"
#include "huff/tree_io.h"

namespace zubo {

namespace {

// Walks from root to a leaf; -1 if the input ends first.
std::int32_t walk(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols, BitReader& bits,
                  Failure& failure) {
  std::int32_t n = root;
  while (n >= symbols) {
    std::int32_t bit = bits.get_bits(1, failure);
    if (bit < 0) return -1;
    const HuffNode& node = nodes[static_cast<std::size_t>(n)];
    n = bit != 0 ? node.right : node.left;
  }
  return n;
}

}  // namespace

int huff_decode(ByteReader& in, ByteWriter& tokens_out, std::int32_t token_bytes, Failure& failure) {
  auto owned = std::make_unique<CodeTables>();
  CodeTables& tables = *owned;
  BitReader bits(in);
  std::int32_t litlen_root = read_tree(tables.litlen_nodes, bits, tables.litlen_next, LITLEN_LEAF_BITS, failure);
  if (litlen_root < 0) return -1;
  std::int32_t dist_root = read_tree(tables.dist_nodes, bits, tables.dist_next, DIST_LEAF_BITS, failure);
  if (dist_root < 0) return -1;

  // The count wraps at 32 bits like the header field it comes from.
  auto remaining = static_cast<std::uint32_t>(token_bytes);
  if (remaining == 0) return 0;
  const std::uint32_t bitless = bitless_token_bytes(litlen_root, dist_root);
  if (bitless != 0 && remaining % bitless != 0) return refuse(failure, site::SINGLE_LEAF_WITHOUT_END);

  do {
    std::int32_t n = walk(tables.litlen_nodes, litlen_root, LITLEN_SYMBOLS, bits, failure);
    if (n < 0) return -1;
    if (!tokens_out.put_u32(static_cast<std::uint32_t>(n))) return fail(failure, site::DEC_SCRATCH_SPILL);
    remaining -= 4;
    if (n >= LITERAL_BASE) continue;

    std::int32_t k = walk(tables.dist_nodes, dist_root, DIST_SYMBOLS, bits, failure);
    if (k < 0) return -1;
    std::int32_t v = k;
    if (k > 1) {
      std::int32_t x = bits.get_bits(k - 1, failure);
      if (x < 0) return -1;
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) | (std::uint32_t{1} << (k - 1)));
    }
    if (!tokens_out.put_u32(static_cast<std::uint32_t>(v))) return fail(failure, site::WRITE_DECODED_DISTANCE);
    remaining -= 4;
  } while (remaining != 0);
  return 0;
}

}  // namespace zubo
