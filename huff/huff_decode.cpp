// The entropy decoder: the two stored trees, then token after token.
//
// A code word is defined by a walk down its tree, one bit per branch, until
// a leaf.  Walking bit by bit is slow, so each tree is first turned into a
// lookup table: for every pattern of the next TABLE_BITS bits, the walk's
// outcome (the leaf and the bits it took, or the node where the pattern ran
// out).  The table is built by doing exactly that walk for every pattern,
// so it inherits every quirk of the tree, however damaged: a leaf number
// beyond the alphabet counts as a node, a node never opened leads to leaf 0,
// and a cycle just keeps going.  Patterns that run out continue bit by bit
// from the node they reached; every step still costs one input bit, so
// decoding always ends when the input does.
//
// Bits come from a 64-bit buffer refilled a word at a time.  Past the end of
// the input it is topped up with zero bits whose count is kept, so a lookup
// may peek beyond the end freely: a code that actually consumed one of those
// bits fails, as the walk would have failed reading it, and one that did not
// is exactly what the walk would have found.
//
// The one walk that reads nothing is a tree that is a single leaf.  The
// encoder stores a single-leaf literal/length tree only for an empty token
// stream, so such a tree with tokens to decode marks a damaged file and is
// refused at once instead of producing tokens without end.
#include <cstring>
#include <memory>
#include <vector>

#include "common/sites.h"
#include "huff/bits.h"
#include "huff/huff.h"
#include "huff/tree_io.h"

namespace zubo {

namespace {

constexpr int LITLEN_TABLE_BITS = 12;
constexpr int DIST_TABLE_BITS = 8;
constexpr std::uint32_t NODE_FLAG = 1u << 31;  // the pattern ran out at a node

// Entry: the leaf (or node) in bits 0..15, the bits taken in bits 16..23.
std::vector<std::uint32_t> build_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                                       int table_bits) {
  std::vector<std::uint32_t> table(std::size_t{1} << table_bits);
  for (std::uint32_t pattern = 0; pattern < table.size(); ++pattern) {
    std::int32_t n = root;
    int taken = 0;
    for (; n >= symbols && taken < table_bits; ++taken) {
      const HuffNode& node = nodes[static_cast<std::size_t>(n)];
      n = ((pattern >> taken) & 1) != 0 ? node.right : node.left;
    }
    table[pattern] = static_cast<std::uint32_t>(n) | static_cast<std::uint32_t>(taken) << 16 |
                     (n >= symbols ? NODE_FLAG : 0);
  }
  return table;
}

class BitSource {
 public:
  // Takes over where the tree reader stopped: the unread bits of its byte.
  BitSource(ByteReader& in, const BitReader& trees) : in_(in) {
    if (trees.bit_pos != 0) {
      buf_ = static_cast<std::uint64_t>(trees.bit_acc) >> trees.bit_pos;
      count_ = 8 - trees.bit_pos;
    }
  }

  // At least 57 bits in the buffer, real or padding.
  void refill() {
    if (count_ > 56) return;
    if (in_.available() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in_.data(), 8);
      buf_ |= word << count_;
      std::size_t bytes = static_cast<std::size_t>(63 - count_) >> 3;
      in_.skip(bytes);
      count_ += static_cast<int>(8 * bytes);
      return;
    }
    while (count_ <= 56) {
      if (in_.available() == 0 && !in_.refill()) {
        padding_ += 8;  // zero bits past the end
      } else {
        buf_ |= static_cast<std::uint64_t>(*in_.data()) << count_;
        in_.skip(1);
      }
      count_ += 8;
    }
  }

  std::uint32_t peek() const { return static_cast<std::uint32_t>(buf_); }
  void consume(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  // True once a bit past the end of the input was taken.
  bool overrun() const { return count_ < padding_; }
  int count() const { return count_; }

 private:
  ByteReader& in_;
  std::uint64_t buf_ = 0;
  int count_ = 0;    // bits in buf_
  int padding_ = 0;  // of them, the zero bits past the end (the top ones)
};

// Decodes one symbol; -1 when the code runs past the end of the input.
std::int32_t decode(BitSource& bits, const std::vector<std::uint32_t>& table, int table_bits,
                    std::span<const HuffNode> nodes, std::int32_t symbols) {
  bits.refill();
  std::uint32_t e = table[bits.peek() & ((1u << table_bits) - 1)];
  bits.consume(static_cast<int>((e >> 16) & 0xFF));
  auto n = static_cast<std::int32_t>(e & 0xFFFF);
  if ((e & NODE_FLAG) != 0) {
    while (n >= symbols) {
      if (bits.overrun()) return -1;
      if (bits.count() == 0) bits.refill();
      const HuffNode& node = nodes[static_cast<std::size_t>(n)];
      n = (bits.peek() & 1) != 0 ? node.right : node.left;
      bits.consume(1);
    }
  }
  return bits.overrun() ? -1 : n;
}

}  // namespace

int huff_decode(ByteReader& in, TokenSpool& tokens_out, std::int32_t token_bytes, Failure& failure) {
  auto tables = std::make_unique<CodeTables>();
  BitReader tree_bits(in, failure);
  std::int32_t litlen_root = read_tree(tables->litlen_nodes, tree_bits, tables->litlen_next, LITLEN_LEAF_BITS, failure);
  if (litlen_root < 0) return -1;
  std::int32_t dist_root = read_tree(tables->dist_nodes, tree_bits, tables->dist_next, DIST_LEAF_BITS, failure);
  if (dist_root < 0) return -1;

  // The count wraps at 32 bits like the header field it comes from.
  auto remaining = static_cast<std::uint32_t>(token_bytes);
  if (remaining == 0) return 0;
  if (litlen_root < LITLEN_SYMBOLS) return fail(failure, site::DECODE_WITHOUT_INPUT);

  std::span<const HuffNode> litlen(tables->litlen_nodes);
  std::span<const HuffNode> dist(tables->dist_nodes);
  auto litlen_table = build_table(litlen, litlen_root, LITLEN_SYMBOLS, LITLEN_TABLE_BITS);
  auto dist_table = build_table(dist, dist_root, DIST_SYMBOLS, DIST_TABLE_BITS);
  BitSource bits(in, tree_bits);
  // A read error shows as the end of the input, as in the tree reader.
  auto past_end = [&] { return fail(failure, site::GET_BITS_END); };

  do {
    std::int32_t n = decode(bits, litlen_table, LITLEN_TABLE_BITS, litlen, LITLEN_SYMBOLS);
    if (n < 0) return past_end();
    if (!tokens_out.put(static_cast<std::uint32_t>(n))) return fail(failure, site::WRITE_FIRST_TOKEN);
    remaining -= 4;
    if (n >= LITERAL_BASE) continue;

    std::int32_t k = decode(bits, dist_table, DIST_TABLE_BITS, dist, DIST_SYMBOLS);
    if (k < 0) return past_end();
    std::uint32_t v = static_cast<std::uint32_t>(k);
    if (k > 1) {
      // The class' top bit is implied; its k - 1 lower bits follow.
      bits.refill();
      std::uint32_t extra = bits.peek() & ((1u << (k - 1)) - 1);
      bits.consume(k - 1);
      if (bits.overrun()) return past_end();
      v = extra | 1u << (k - 1);
    }
    if (!tokens_out.put(v)) return fail(failure, site::WRITE_DIST_TOKEN);
    remaining -= 4;
  } while (remaining != 0);
  return 0;
}

int huff_decode(ByteReader& in, ByteWriter& tokens_out, std::int32_t token_bytes, Failure& failure) {
  TokenSpool spool;
  int rc = huff_decode(in, spool, token_bytes, failure);
  // Whatever was decoded before a failure is written too.
  spool.rewind();
  TokenCursor tokens(spool);
  std::uint32_t t;
  while (tokens.next(t))
    if (!tokens_out.put_u32(t)) return rc == 0 ? fail(failure, site::WRITE_FIRST_TOKEN) : rc;
  return rc;
}

}  // namespace zubo
