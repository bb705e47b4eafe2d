// The entropy encoder: two static Huffman codes over the token stream.
//
// The counts of every literal/length symbol and every distance class come
// from the dictionary encoder, which counts as it writes; from them come two
// trees, stored at the head of the bit stream while each leaf receives its
// code word.  One pass over the token stream then emits every token as its
// code word, and a distance as the code word of its class followed by the
// bits below the class' top bit.
//
// Distances are coded by class rather than one by one because 3965 distance
// values would make a large tree with few repeats; 13 classes make a small
// one, and the extra bits of far distances are close to random anyway.
//
// Coding a token is a table lookup and one call of the bit packer: the
// class code and the extra bits of every distance the encoder can write are
// joined into one field ahead of time.
#include <bit>
#include <memory>
#include <vector>

#include "common/sites.h"
#include "huff/bits.h"
#include "huff/huff.h"
#include "huff/tree_io.h"

namespace zubo {

std::int32_t dist_class(std::int32_t v) { return static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(v))); }

namespace {

struct Field {
  std::uint64_t bits;
  std::int32_t len;
};

// The class code and the extra bits of distance token v, as one field.
Field distance_field(std::span<const HuffNode> dist, std::uint32_t v) {
  std::int32_t k = dist_class(static_cast<std::int32_t>(v));
  const HuffNode& cls = dist[static_cast<std::size_t>(k)];
  if (k <= 1) return {cls.code, cls.len};
  std::uint64_t extra = v & ((std::uint64_t{1} << (k - 1)) - 1);
  if (cls.len + k - 1 > MAX_CODE_BITS) return {0, MAX_CODE_BITS + 1};  // refused by the packer
  return {cls.code | extra << cls.len, cls.len + k - 1};
}

}  // namespace

int huff_encode(TokenSpool& tokens_in, const TokenCounts& counts, ByteWriter& out, std::int32_t& count,
                CodeTables& tables, Failure& failure) {
  tables = CodeTables{};
  auto& litlen = tables.litlen_nodes;
  auto& dist = tables.dist_nodes;
  BitWriter bits(out, failure);
  count = 0;
  for (std::size_t s = 0; s < counts.litlen.size(); ++s) litlen[s].freq = static_cast<std::int32_t>(counts.litlen[s]);
  for (std::size_t k = 0; k < counts.dist.size(); ++k) dist[k].freq = static_cast<std::int32_t>(counts.dist[k]);

  // Both heaps are filled before either tree is built: the order fixes the
  // node numbers and so the output.
  heap_fill(tables.litlen_heap, litlen, LITLEN_SYMBOLS, tables.litlen_next);
  heap_fill(tables.dist_heap, dist, DIST_SYMBOLS, tables.dist_next);
  tables.litlen_root = build_tree(tables.litlen_heap, litlen, tables.litlen_next);
  if (write_tree(litlen, LITLEN_ALPHABET, tables.litlen_root, 0, 0, 0, bits) != 0) return -1;
  tables.dist_root = build_tree(tables.dist_heap, dist, tables.dist_next);
  if (write_tree(dist, DIST_ALPHABET, tables.dist_root, 0, 0, 0, bits) != 0) return -1;

  constexpr std::uint32_t NEAR = WINDOW_SIZE;  // every distance token the encoder writes is below
  std::vector<Field> near(NEAR);
  for (std::uint32_t v = 0; v < NEAR; ++v)
    if (counts.dist[static_cast<std::size_t>(dist_class(static_cast<std::int32_t>(v)))] != 0)
      near[v] = distance_field(dist, v);
  auto put_match = [&](std::uint32_t length_token, std::uint32_t v) {
    if (length_token >= static_cast<std::uint32_t>(LITERAL_BASE)) return fail(failure, site::CODE_STREAM_ERROR);
    const HuffNode& leaf = litlen[length_token];
    if (bits.put_code(leaf.len, leaf.code) != 0) return -1;
    Field f = v < NEAR ? near[v] : distance_field(dist, v);
    return bits.put_code(f.len, f.bits);
  };

  // The blocks come back from the scratch file when the stream was large; a
  // damaged one must end in a failure, never in a read past its end.
  std::span<const std::uint8_t> block;
  for (;;) {
    if (!tokens_in.next_block(block)) return fail(failure, site::CODE_STREAM_ERROR);
    if (block.empty()) break;
    const std::uint8_t* p = block.data();
    const std::uint8_t* const end = p + block.size();
    while (p < end) {
      std::uint8_t head = *p++;
      if (head <= TokenSpool::MAX_RUN_HEAD) {
        std::size_t n = head + std::size_t{1};
        if (static_cast<std::size_t>(end - p) < n) return fail(failure, site::CODE_STREAM_ERROR);
        for (std::size_t i = 0; i < n; ++i) {
          const HuffNode& leaf = litlen[p[i] + static_cast<std::size_t>(LITERAL_BASE)];
          if (bits.put_code(leaf.len, leaf.code) != 0) return -1;
        }
        p += n;
      } else if (head < TokenSpool::WIDE_MATCH_HEAD) {
        if (end - p < 2) return fail(failure, site::CODE_STREAM_ERROR);
        if (put_match(head - TokenSpool::MATCH_HEAD, p[0] | static_cast<std::uint32_t>(p[1]) << 8) != 0) return -1;
        p += 2;
      } else {
        if (end - p < 5) return fail(failure, site::CODE_STREAM_ERROR);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[1 + i]) << (8 * i);
        if (put_match(p[0], v) != 0) return -1;
        p += 5;
      }
    }
  }
  if (out.error()) return fail(failure, site::CODE_STREAM_ERROR);
  if (bits.finish() != 0) return -1;
  count = bits.count();
  return 0;
}

int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure) {
  // The counting pass: the tokens go to a spool on the way.
  TokenSpool spool;
  TokenCounts counts;
  std::uint32_t t;
  while (tokens_in.get_u32(t)) {
    // Only tokens the dictionary encoder writes are coded; anything else
    // would index outside the alphabets.
    if (t >= static_cast<std::uint32_t>(LITLEN_SYMBOLS)) return fail(failure, site::COUNT_READ_ERROR);
    ++counts.litlen[t];
    if (t >= static_cast<std::uint32_t>(LITERAL_BASE)) {
      spool.put_literal(static_cast<std::uint8_t>(t - LITERAL_BASE));
      continue;
    }
    std::uint32_t v;
    if (!tokens_in.get_u32(v)) return fail(failure, site::COUNT_READ_DISTANCE);
    if (v > static_cast<std::uint32_t>(INT32_MAX)) return fail(failure, site::COUNT_READ_ERROR);
    spool.put_match(t, v);
    ++counts.dist[static_cast<std::size_t>(dist_class(static_cast<std::int32_t>(v)))];
  }
  if (tokens_in.error()) return fail(failure, site::COUNT_READ_ERROR);
  spool.rewind();
  return huff_encode(spool, counts, out, count, tables, failure);
}

}  // namespace zubo
