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

#include "common/parallel.h"
#include "common/sites.h"
#include "huff/bit_writer.h"
#include "huff/huff.h"
#include "huff/tree_io.h"
#include "tokens/spool_entry.h"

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

// The merging emitter stores whole 64-bit words at the output.
constexpr std::size_t STORE_BYTES = sizeof(std::uint64_t);
// Merging takes at most 57 bits at once: with up to 7 bits pending, a word
// holds them all.  A longer code word (it needs a tree over tens of
// millions of tokens skewed like the Fibonacci numbers) goes through the
// packer in two fields instead.
constexpr std::int32_t MERGE_BITS = 57;
static_assert(MERGE_BITS + 7 <= 8 * static_cast<std::int32_t>(STORE_BYTES), "a merged field fits the stored word");
// Every distance token the dictionary encoder writes is below this.
constexpr std::uint32_t NEAR = WINDOW_SIZE;
// Output room one entry may need: each literal of a full run advances the
// output by less than a stored word (a match's two fields, by less than
// two), and the last store writes a whole word from where it stands.
constexpr std::size_t ENTRY_ROOM = spool::MAX_RUN_LITERALS * STORE_BYTES + STORE_BYTES;

// Everything the coding needs, made once from the trees.
struct CodeBook {
  std::array<std::uint64_t, LITLEN_SYMBOLS> code{};
  std::array<std::int32_t, LITLEN_SYMBOLS> len{};
  std::array<std::int64_t, DIST_SYMBOLS> class_bits{};  // class code and extra bits
  std::vector<Field> near;
  std::span<const HuffNode> dist;
  bool wide = false;   // some code word or field is longer than MERGE_BITS
  bool pairs = false;  // every literal code fits twice into MERGE_BITS
};

CodeBook make_code_book(const CodeTables& tables, const TokenCounts& counts) {
  CodeBook book;
  book.dist = tables.dist_nodes;
  std::int32_t longest_literal = 0;
  for (std::size_t s = 0; s < book.code.size(); ++s) {
    book.code[s] = tables.litlen_nodes[s].code;
    book.len[s] = tables.litlen_nodes[s].len;
    if (counts.litlen[s] == 0) continue;
    book.wide = book.wide || book.len[s] > MERGE_BITS;
    if (s >= static_cast<std::size_t>(LITERAL_BASE)) longest_literal = std::max(longest_literal, book.len[s]);
  }
  book.pairs = longest_literal <= MERGE_BITS / 2;
  for (std::size_t k = 0; k < book.class_bits.size(); ++k)
    book.class_bits[k] = tables.dist_nodes[k].len + (k > 1 ? static_cast<std::int64_t>(k) - 1 : 0);
  book.near.resize(NEAR);
  for (std::uint32_t v = 0; v < NEAR; ++v) {
    std::int32_t k = dist_class(static_cast<std::int32_t>(v));
    if (counts.dist[static_cast<std::size_t>(k)] == 0) continue;
    book.near[v] = distance_field(book.dist, v);
    book.wide = book.wide || book.near[v].len > MERGE_BITS;
  }
  return book;
}

// The bits that tokens with these counts take.
std::int64_t coded_bits(const CodeBook& book, const TokenCounts& counts) {
  std::int64_t bits = 0;
  for (std::size_t s = 0; s < counts.litlen.size(); ++s) bits += std::int64_t{counts.litlen[s]} * book.len[s];
  for (std::size_t k = 0; k < counts.dist.size(); ++k) bits += std::int64_t{counts.dist[k]} * book.class_bits[k];
  return bits;
}

// Each code word is merged into a 64-bit word at the current bit, the word
// is stored whole and the output advances by the whole bytes it holds: the
// bytes of a bit-at-a-time packer with no loop.  Its state is meant to live
// in locals: stores through the byte pointer could alias anything else.
struct Emitter {
  std::uint8_t* p;
  std::uint64_t acc;
  int nbits;

  void put(std::uint64_t code, std::int32_t n) {
    acc |= code << nbits;
    nbits += n;
    std::memcpy(p, &acc, 8);
    p += nbits >> 3;
    acc = nbits >= 64 ? 0 : acc >> (nbits & ~7);
    nbits &= 7;
  }
};

// Codes the entries from `at` until end, or until the output has passed
// limit; returns where it stopped, or nullptr at a damaged entry.  Needs a
// book that is not wide.
const std::uint8_t* code_entries(const CodeBook& book, const std::uint8_t* at, const std::uint8_t* const end,
                                 Emitter& emitter, const std::uint8_t* const limit) {
  Emitter e = emitter;
  const std::uint64_t* const lit_code = book.code.data() + LITERAL_BASE;
  const std::int32_t* const lit_len = book.len.data() + LITERAL_BASE;
  const Field* const near = book.near.data();
  auto code_run = [&](const std::uint8_t* literals, std::size_t count) {
    std::size_t i = 0;
    if (book.pairs) {
      // Two literals joined and merged at once halve the steps that each
      // wait on the one before.
      for (; i + 1 < count; i += 2) {
        const std::int32_t first_len = lit_len[literals[i]];
        e.put(lit_code[literals[i]] | lit_code[literals[i + 1]] << first_len, first_len + lit_len[literals[i + 1]]);
      }
    }
    for (; i < count; ++i) e.put(lit_code[literals[i]], lit_len[literals[i]]);
    return true;
  };
  auto code_match = [&](std::uint32_t length_token, std::uint32_t distance_token) {
    const Field f = distance_token < NEAR ? near[distance_token] : distance_field(book.dist, distance_token);
    // A field the book was not made for: the block disagrees with its counts.
    if (f.len > MERGE_BITS) return false;
    e.put(book.code[length_token], book.len[length_token]);
    e.put(f.bits, f.len);
    return true;
  };
  while (at < end && e.p <= limit) {
    at = spool::read_entry(at, end, code_run, code_match);
    if (at == nullptr) return nullptr;
  }
  emitter = e;
  return at;
}

// Where some code word is too long to merge: every token through the packer.
int code_carefully(const CodeBook& book, TokenSpool& tokens_in, BitWriter& bits, Failure& failure,
                   const ProgressFn& progress) {
  bool packer_failed = false;  // the packer has filled the failure record
  auto code_run = [&](const std::uint8_t* literals, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t symbol = literals[i] + static_cast<std::size_t>(LITERAL_BASE);
      if (bits.put_code(book.len[symbol], book.code[symbol]) != 0) return !(packer_failed = true);
    }
    return true;
  };
  auto code_match = [&](std::uint32_t length_token, std::uint32_t distance_token) {
    const Field f = distance_field(book.dist, distance_token);
    if (bits.put_code(book.len[length_token], book.code[length_token]) != 0 || bits.put_code(f.len, f.bits) != 0)
      return !(packer_failed = true);
    return true;
  };
  std::span<const std::uint8_t> block;
  for (;;) {
    report(progress, 0, static_cast<std::uint64_t>(bits.count()));
    if (!tokens_in.next_block(block)) return fail(failure, site::CODE_STREAM_ERROR);
    if (block.empty()) return 0;
    const std::uint8_t* at = block.data();
    const std::uint8_t* const end = at + block.size();
    while (at < end) {
      at = spool::read_entry(at, end, code_run, code_match);
      if (packer_failed) return -1;
      if (at == nullptr) return fail(failure, site::CODE_STREAM_ERROR);
    }
  }
}

// As many blocks at a time as there are threads.  The counts of each block
// give its length in bits beforehand, so every block knows the bit at
// which it starts: each is coded into a buffer of its own, from that bit
// of its first byte on, and the byte two blocks share is joined when they
// are written out in order.  Reading the blocks (from the scratch file,
// for a large input) and writing them out stay on the caller's thread:
// they are copies, a few per cent of the coding.
//
// One thread codes the same way, a block at a time, so that the output
// sees the same writes, of the same sizes, whatever the number of threads:
// an output that fails partway (a full disk) then fails at the same byte,
// with the same site, and a bit stream too long for the count is refused
// before the same block.
int code_in_blocks(const CodeBook& book, TokenSpool& tokens_in, const std::vector<const TokenCounts*>& block_counts,
                     BitWriter& bits, ByteWriter& out, Failure& failure, Workers& workers,
                     const ProgressFn& progress) {
  std::vector<std::int64_t> block_bits;
  std::int64_t largest = 0;
  for (const TokenCounts* c : block_counts) {
    block_bits.push_back(coded_bits(book, *c));
    largest = std::max(largest, block_bits.back());
  }
  // A block's bytes, the byte its first bits share with the block before,
  // and room for the entry that a block which disagrees with its counts
  // may start at the limit before it is caught.
  const auto room = static_cast<std::size_t>(largest / 8) + 1 + ENTRY_ROOM;
  const std::size_t lanes = std::min<std::size_t>(workers.count(), block_counts.size());
  struct Lane {
    PageBuffer coded;
    PageBuffer read;  // for a block on the scratch file
    std::span<const std::uint8_t> block;
    Emitter emitter{};
    bool damaged = false;
  };
  std::vector<Lane> lanes_of(lanes);
  for (Lane& lane : lanes_of) lane.coded = allocate_pages(room);

  std::uint64_t pending = static_cast<std::uint64_t>(bits.bit_acc);  // the bits of the byte not yet whole
  int nbits = bits.bit_pos;
  std::size_t written = 0;
  for (std::size_t first = 0; first < block_counts.size(); first += lanes) {
    report(progress, 0, static_cast<std::uint64_t>(bits.count()) + written);
    const std::size_t count = std::min(lanes, block_counts.size() - first);
    int start_bit = nbits;
    for (std::size_t j = 0; j < count; ++j) {
      Lane& lane = lanes_of[j];
      if (!tokens_in.next_block(lane.block, lane.read) || lane.block.empty())
        return fail(failure, site::CODE_STREAM_ERROR);
      // Each block starts with zeros below its first bit; the bits before
      // it are joined in when it is written.
      lane.emitter = {lane.coded.get(), 0, start_bit};
      start_bit = static_cast<int>((start_bit + block_bits[first + j]) % 8);
    }
    workers.for_each(count, [&](std::size_t j) {
      Lane& lane = lanes_of[j];
      Emitter& e = lane.emitter;
      const int start_bits = e.nbits;
      const std::uint8_t* const end = lane.block.data() + lane.block.size();
      const std::uint8_t* const stop = code_entries(book, lane.block.data(), end, e, lane.coded.get() + (room - ENTRY_ROOM));
      // The bits written must be the ones the counts promised.
      lane.damaged = stop != end || 8 * (e.p - lane.coded.get()) + e.nbits - start_bits != block_bits[first + j];
    });
    for (std::size_t j = 0; j < count; ++j) {
      Lane& lane = lanes_of[j];
      if (lane.damaged) return fail(failure, site::CODE_STREAM_ERROR);
      std::uint8_t* const coded = lane.coded.get();
      const auto bytes = static_cast<std::size_t>(lane.emitter.p - coded);
      if (bytes == 0) {
        // The block ends within the byte it started in.
        pending |= lane.emitter.acc;
        continue;
      }
      coded[0] |= static_cast<std::uint8_t>(pending);
      if (bytes > static_cast<std::size_t>(INT32_MAX - bits.count()) - written)
        return fail(failure, site::BIT_STREAM_TOO_LONG);
      if (!out.write(coded, bytes)) return fail(failure, site::WRITE_BIT_STREAM);
      written += bytes;
      pending = lane.emitter.acc;
    }
    nbits = start_bit;
  }
  return bits.resume(written, pending, nbits);
}

}  // namespace

int store_trees(const TokenCounts& counts, CodeTables& tables, BitWriter& bits) {
  tables = CodeTables{};
  auto& litlen = tables.litlen_nodes;
  auto& dist = tables.dist_nodes;
  for (std::size_t s = 0; s < counts.litlen.size(); ++s) litlen[s].freq = static_cast<std::int32_t>(counts.litlen[s]);
  for (std::size_t k = 0; k < counts.dist.size(); ++k) dist[k].freq = static_cast<std::int32_t>(counts.dist[k]);

  // Both heaps are filled before either tree is built: the order fixes the
  // node numbers and so the output.
  heap_fill(tables.litlen_heap, litlen, LITLEN_SYMBOLS, tables.litlen_next);
  heap_fill(tables.dist_heap, dist, DIST_SYMBOLS, tables.dist_next);
  tables.litlen_root = build_tree(tables.litlen_heap, litlen, tables.litlen_next);
  if (write_tree(litlen, LITLEN_ALPHABET, tables.litlen_root, 0, 0, 0, bits) != 0) return -1;
  tables.dist_root = build_tree(tables.dist_heap, dist, tables.dist_next);
  return write_tree(dist, DIST_ALPHABET, tables.dist_root, 0, 0, 0, bits);
}

int huff_encode(TokenSpool& tokens_in, const TokenCounts& counts, ByteWriter& out, std::int32_t& count,
                CodeTables& tables, Failure& failure, Workers& workers, const ProgressFn& progress) {
  BitWriter bits(out, failure);
  count = 0;
  if (store_trees(counts, tables, bits) != 0) return -1;

  const CodeBook book = make_code_book(tables, counts);
  int rc;
  if (book.wide) {
    rc = code_carefully(book, tokens_in, bits, failure, progress);
  } else {
    rc = code_in_blocks(book, tokens_in, tokens_in.block_counts(), bits, out, failure, workers, progress);
  }
  if (rc != 0) return -1;
  if (out.error()) return fail(failure, site::CODE_STREAM_ERROR);
  if (bits.finish() != 0) return -1;
  count = bits.count();
  return 0;
}

}  // namespace zubo
