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
// The pass that codes the tokens is the block coder's (huff/block_coder.h);
// here the blocks are handed out to the threads and joined in order.
#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "common/parallel.h"
#include "common/sites.h"
#include "huff/bit_writer.h"
#include "huff/block_coder.h"
#include "huff/huff.h"
#include "huff/tree_io.h"
#include "tokens/spool_entry.h"

namespace zubo {

std::int32_t dist_class(std::int32_t v) { return static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(v))); }

namespace {

using namespace block_coder;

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
  // room for the entry that a block which disagrees with its counts may
  // start at the limit before it is caught, and a margin that keeps the
  // fast loop's stretches long up to the block's end.
  const auto room = static_cast<std::size_t>(largest / 8) + 1 + FAST_MARGIN + ENTRY_ROOM;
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
  auto nbits = static_cast<std::uint32_t>(bits.bit_pos);
  std::size_t written = 0;
  for (std::size_t first = 0; first < block_counts.size(); first += lanes) {
    report(progress, 0, static_cast<std::uint64_t>(bits.count()) + written);
    const std::size_t count = std::min(lanes, block_counts.size() - first);
    std::uint32_t start_bit = nbits;
    for (std::size_t j = 0; j < count; ++j) {
      Lane& lane = lanes_of[j];
      if (!tokens_in.next_block(lane.block, lane.read) || lane.block.empty())
        return fail(failure, site::CODE_STREAM_ERROR);
      // Each block starts with zeros below its first bit; the bits before
      // it are joined in when it is written.
      lane.emitter = {lane.coded.get(), 0, start_bit};
      start_bit = static_cast<std::uint32_t>((start_bit + block_bits[first + j]) % 8);
    }
    workers.for_each(count, [&](std::size_t j) {
      Lane& lane = lanes_of[j];
      Emitter& e = lane.emitter;
      const std::int64_t start_bits = e.nbits;
      const std::uint8_t* const end = lane.block.data() + lane.block.size();
      // Blocks the spool kept in memory are as the parse wrote them.
      const bool read_back = lane.block.data() == lane.read.get();
      const TokenCounts& counts = *block_counts[first + j];
      const bool far = std::any_of(counts.dist.begin() + dist_class(NEAR), counts.dist.end(),
                                   [](std::uint32_t n) { return n != 0; });
      const std::uint8_t* const stop =
          code_entries(book, lane.block.data(), end, e, lane.coded.get() + (room - ENTRY_ROOM),
                       read_back || far ? Entries::checked : Entries::as_written);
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
  return bits.resume(written, pending, static_cast<int>(nbits));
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

  const std::unique_ptr<const CodeBook> made = make_code_book(tables, counts);
  const CodeBook& book = *made;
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
