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
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

namespace {

// Codes the tokens of the spool.  Each code word is merged into a 64-bit
// word at the current bit, the word is stored whole and the output advances
// by the whole bytes it holds: the bytes of a bit-at-a-time packer with no
// loop.  The state lives in locals while a block is coded (stores through a
// byte pointer would otherwise make the compiler reload every member after
// each one).
int code_tokens(TokenSpool& tokens_in, const TokenCounts& counts, const CodeTables& tables, ByteWriter& out,
                BitWriter& bits, std::int32_t& count, Failure& failure) {
  const auto& litlen = tables.litlen_nodes;
  const auto& dist = tables.dist_nodes;
  // Merging takes at most 57 bits at once; a longer code word (it needs a
  // tree over tens of millions of tokens skewed like the Fibonacci numbers)
  // goes through the packer in two fields instead.
  constexpr std::int32_t MERGE_BITS = 57;
  std::array<std::uint64_t, LITERAL_BASE + 256> code{};
  std::array<std::int32_t, LITERAL_BASE + 256> len{};
  bool wide = false;
  std::int32_t longest_literal = 0;
  for (std::size_t s = 0; s < code.size(); ++s) {
    code[s] = litlen[s].code;
    len[s] = litlen[s].len;
    if (counts.litlen[s] == 0) continue;
    wide = wide || len[s] > MERGE_BITS;
    if (s >= static_cast<std::size_t>(LITERAL_BASE)) longest_literal = std::max(longest_literal, len[s]);
  }
  // Literals indexed by their byte; two short ones are joined and merged at
  // once, which halves the steps that each wait on the one before.
  const std::uint64_t* const lit_code = code.data() + LITERAL_BASE;
  const std::int32_t* const lit_len = len.data() + LITERAL_BASE;
  const bool pairs = longest_literal <= MERGE_BITS / 2;
  constexpr std::uint32_t NEAR = WINDOW_SIZE;  // every distance token the encoder writes is below
  std::vector<Field> near(NEAR);
  for (std::uint32_t v = 0; v < NEAR; ++v) {
    std::int32_t k = dist_class(static_cast<std::int32_t>(v));
    if (counts.dist[static_cast<std::size_t>(k)] == 0) continue;
    near[v] = distance_field(dist, v);
    wide = wide || near[v].len > MERGE_BITS;
  }

  // A match's worst case: its length code and its distance field, each up
  // to MERGE_BITS and each flushed on its own.
  constexpr std::size_t ROOM = 16 * 128 + 32;  // bytes for one literal run of 128 codes of up to 16 bytes, or a match
  std::uint64_t acc = 0;
  int nbits = 0;
  std::uint8_t* p = nullptr;
  std::uint8_t* limit = nullptr;
  auto open = [&] {
    p = bits.open_run(64 * 1024, acc, nbits);
    limit = p == nullptr ? nullptr : p + 64 * 1024 - ROOM;
    return p != nullptr;
  };
  auto close = [&] { return bits.close_run(p, acc, nbits); };
  auto put = [&](std::uint64_t c, std::int32_t n) {
    acc |= c << nbits;
    nbits += n;
    std::memcpy(p, &acc, 8);
    p += nbits >> 3;
    acc = nbits >= 64 ? 0 : acc >> (nbits & ~7);
    nbits &= 7;
  };
  auto put_match = [&](std::uint32_t length_token, std::uint32_t v) {
    if (length_token >= static_cast<std::uint32_t>(LITERAL_BASE)) return fail(failure, site::CODE_STREAM_ERROR);
    Field f = v < NEAR ? near[v] : distance_field(dist, v);
    if (wide || f.len > MERGE_BITS) {
      // The careful way, through the packer.
      if (close() != 0) return -1;
      if (bits.put_code(len[length_token], code[length_token]) != 0 || bits.put_code(f.len, f.bits) != 0) return -1;
      return open() ? 0 : -1;
    }
    put(code[length_token], len[length_token]);
    put(f.bits, f.len);
    return 0;
  };

  if (!open()) return -1;
  // The blocks come back from the scratch file when the stream was large; a
  // damaged one must end in a failure, never in a read past its end.
  std::span<const std::uint8_t> block;
  for (;;) {
    if (!tokens_in.next_block(block)) return fail(failure, site::CODE_STREAM_ERROR);
    if (block.empty()) break;
    const std::uint8_t* t = block.data();
    const std::uint8_t* const end = t + block.size();
    while (t < end) {
      if (p > limit) {
        if (close() != 0 || !open()) return -1;
      }
      std::uint8_t head = *t++;
      if (head <= TokenSpool::MAX_RUN_HEAD) {
        std::size_t n = head + std::size_t{1};
        if (static_cast<std::size_t>(end - t) < n) return fail(failure, site::CODE_STREAM_ERROR);
        if (wide) {
          if (close() != 0) return -1;
          for (std::size_t i = 0; i < n; ++i) {
            std::size_t s = t[i] + static_cast<std::size_t>(LITERAL_BASE);
            if (bits.put_code(len[s], code[s]) != 0) return -1;
          }
          if (!open()) return -1;
        } else {
          std::size_t i = 0;
          if (pairs) {
            for (; i + 1 < n; i += 2) {
              std::int32_t first = lit_len[t[i]];
              put(lit_code[t[i]] | lit_code[t[i + 1]] << first, first + lit_len[t[i + 1]]);
            }
          }
          for (; i < n; ++i) put(lit_code[t[i]], lit_len[t[i]]);
        }
        t += n;
      } else if (head < TokenSpool::WIDE_MATCH_HEAD) {
        if (end - t < 2) return fail(failure, site::CODE_STREAM_ERROR);
        if (put_match(head - TokenSpool::MATCH_HEAD, t[0] | static_cast<std::uint32_t>(t[1]) << 8) != 0) return -1;
        t += 2;
      } else {
        if (end - t < 5) return fail(failure, site::CODE_STREAM_ERROR);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(t[1 + i]) << (8 * i);
        if (put_match(t[0], v) != 0) return -1;
        t += 5;
      }
    }
  }
  if (close() != 0) return -1;
  if (out.error()) return fail(failure, site::CODE_STREAM_ERROR);
  if (bits.finish() != 0) return -1;
  count = bits.count();
  return 0;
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

  return code_tokens(tokens_in, counts, tables, out, bits, count, failure);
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
