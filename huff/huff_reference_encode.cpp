// The entropy encoder fed the token stream as the format defines it, 4-byte
// tokens: a counting pass, then the coding of huff_encode.  Tests use it to
// code token streams made by hand or by the reference parse.
#include "common/sites.h"
#include "huff/huff_reference.h"
#include "tokens/token_reference.h"

namespace zubo {

int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure) {
  // The counting pass: the tokens go to a spool on the way, which counts them.
  TokenSpool spool;
  TokenAppender append(spool);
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
  Workers workers(0);
  return huff_encode(spool, counts, out, count, tables, failure, workers);
}

}  // namespace zubo
