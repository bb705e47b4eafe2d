// The entropy encoder fed the token stream as the format defines it, 4-byte
// tokens.  huff_encode() counts them into a spool and codes them as the
// product does: tests use it to code token streams made by hand or by the
// reference parse.  huff_encode_reference() codes them as the format walks
// it, a field at a time through the bit packer, with nothing in common with
// the product's coder but the trees: the yardstick for the coder that
// codes many blocks at once and joins them.
#include "common/sites.h"
#include "huff/huff_reference.h"
#include "tokens/token_reference.h"

#include <vector>

namespace zubo {

int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure,
                std::size_t block_bytes, unsigned threads) {
  // The counting pass: the tokens go to a spool on the way, which counts them.
  TokenSpool spool;
  TokenAppender append(spool, block_bytes);
  std::uint32_t t;
  while (tokens_in.get_u32(t)) {
    // Only tokens the dictionary encoder writes are coded; anything else
    // would index outside the alphabets.
    if (t >= static_cast<std::uint32_t>(LITLEN_SYMBOLS)) return fail(failure, site::COUNT_UNREADABLE_TOKEN);
    if (t >= static_cast<std::uint32_t>(LITERAL_BASE)) {
      append.literal(static_cast<std::uint8_t>(t - LITERAL_BASE));
      continue;
    }
    std::uint32_t v;
    if (!tokens_in.get_u32(v)) return fail(failure, site::COUNT_DISTANCE_MISSING);
    if (v > spool::MAX_DISTANCE_TOKEN) return fail(failure, site::COUNT_UNREADABLE_TOKEN);
    append.match(t, v);
  }
  if (tokens_in.error()) return fail(failure, site::COUNT_UNREADABLE_TOKEN);
  append.finish();
  spool.rewind();
  TokenCounts counts;
  for (const TokenCounts* block : spool.block_counts()) counts += *block;
  Workers workers(threads);
  return huff_encode(spool, counts, out, count, tables, failure, workers);
}

int huff_encode_reference(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables,
                          Failure& failure) {
  std::vector<std::uint32_t> tokens;
  TokenCounts counts;
  std::uint32_t t;
  while (tokens_in.get_u32(t)) {
    if (t >= static_cast<std::uint32_t>(LITLEN_SYMBOLS)) return fail(failure, site::COUNT_UNREADABLE_TOKEN);
    tokens.push_back(t);
    ++counts.litlen[t];
    if (t >= static_cast<std::uint32_t>(LITERAL_BASE)) continue;
    std::uint32_t v;
    if (!tokens_in.get_u32(v)) return fail(failure, site::COUNT_DISTANCE_MISSING);
    if (v > spool::MAX_DISTANCE_TOKEN) return fail(failure, site::COUNT_UNREADABLE_TOKEN);
    tokens.push_back(v);
    ++counts.dist[static_cast<std::size_t>(dist_class(static_cast<std::int32_t>(v)))];
  }
  if (tokens_in.error()) return fail(failure, site::COUNT_UNREADABLE_TOKEN);

  BitWriter bits(out, failure);
  count = 0;
  if (store_trees(counts, tables, bits) != 0) return -1;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const HuffNode& symbol = tables.litlen_nodes[tokens[i]];
    if (bits.put_code(symbol.len, symbol.code) != 0) return -1;
    if (tokens[i] >= static_cast<std::uint32_t>(LITERAL_BASE)) continue;
    const auto v = static_cast<std::int32_t>(tokens[++i]);
    const std::int32_t k = dist_class(v);
    const HuffNode& cls = tables.dist_nodes[static_cast<std::size_t>(k)];
    if (bits.put_code(cls.len, cls.code) != 0) return -1;
    if (k > 1 && bits.put_bits(k - 1, static_cast<std::uint32_t>(v)) != 0) return -1;
  }
  if (bits.finish() != 0) return -1;
  count = bits.count();
  return 0;
}

}  // namespace zubo
