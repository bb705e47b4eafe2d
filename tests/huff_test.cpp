// The entropy coder: bit order, tree shapes, stored trees, coded tokens,
// the decoder on damaged counts and trees, and the code table dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/sites.h"
#include "huff/bit_reader.h"
#include "huff/bit_writer.h"
#include "huff/block_coder.h"
#include "huff/decode_table.h"
#include "huff/huff_reference.h"
#include "huff/tree_io.h"
#include "lz/lz_reference.h"
#include "tokens/token_reference.h"
#include "tests/support.h"

namespace zubo::test {
namespace {

using Tokens = std::vector<std::int32_t>;

// The tokens the reference parse makes of an input.
Tokens parsed(const Bytes& input) {
  MemoryReader in(input);
  std::vector<std::uint8_t> stored;
  VectorWriter out(stored);
  LzEncodeResult result;
  Failure failure;
  EXPECT_EQ(lz_encode_reference(in, out, result, failure), 0);
  out.flush();
  return tokens_of(stored);
}

TEST(BitPacker, PacksLeastSignificantBitFirst) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int32_t, std::uint32_t>> fields;
    const char* bytes;
    std::int32_t acc, pos, counter;
  };
  const Case cases[] = {
      {"pending bits wait", {{3, 5}}, "", 5, 3, 0},
      {"a byte completes inside a call", {{3, 5}, {6, 42}}, "55", 1, 1, 1},
      {"bits above the width are ignored", {{1, 3}}, "", 1, 1, 0},
      {"nine bits", {{9, 381}}, "7d", 1, 1, 1},
      {"a whole byte leaves nothing pending", {{8, 0xA5}}, "a5", 0, 0, 1},
      {"width 0 writes nothing", {{0, 0xFFFF}}, "", 0, 0, 0},
      {"32 bits", {{32, 0x89ABCDEF}}, "ef cd ab 89", 0, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    VectorWriter writer(out);
    Failure failure;
    BitWriter bits(writer, failure);
    for (auto [n, v] : c.fields) ASSERT_EQ(bits.put_bits(n, v), 0);
    writer.flush();
    EXPECT_EQ(to_hex(out), to_hex(from_hex(c.bytes)));
    EXPECT_EQ(bits.bit_acc, c.acc);
    EXPECT_EQ(bits.bit_pos, c.pos);
    EXPECT_EQ(bits.count(), c.counter);
  }
}

TEST(BitPacker, CodeWordsWiderThan32BitsKeepTheirBitOrder) {
  Bytes out;
  VectorWriter writer(out);
  Failure failure;
  BitWriter bits(writer, failure);
  ASSERT_EQ(bits.put_bits(4, 0xF), 0);
  ASSERT_EQ(bits.put_code(44, 0x0ABC'DEF0'1234ull), 0);
  ASSERT_EQ(bits.finish(), 0);
  writer.flush();
  EXPECT_EQ(to_hex(out), "4f 23 01 ef cd ab");
  EXPECT_EQ(bits.count(), 6);
}

TEST(BitPacker, RefusesWidthsItCannotHold) {
  Bytes out;
  VectorWriter writer(out);
  Failure failure;
  BitWriter bits(writer, failure);
  EXPECT_EQ(bits.put_bits(33, 1), -1);
  EXPECT_EQ(failure.err_site, site::FIELD_TOO_WIDE);
  failure = {};
  EXPECT_EQ(bits.put_code(65, 1), -1);
  EXPECT_EQ(failure.err_site, site::FIELD_TOO_WIDE);
  Bytes in = from_hex("ff ff ff ff ff");
  MemoryReader reader(in);
  BitReader rbits(reader);
  failure = {};
  EXPECT_EQ(rbits.get_bits(33, failure), -1);
  EXPECT_EQ(failure.err_site, site::FIELD_TOO_WIDE);
}

TEST(BitPacker, ReadsOnlyTheBytesItNeeds) {
  Bytes in = from_hex("55 03");
  MemoryReader reader(in);
  Failure failure;
  BitReader bits(reader);
  EXPECT_EQ(bits.get_bits(3, failure), 5);
  EXPECT_EQ(reader.position(), 1u);  // the first byte only
  EXPECT_EQ(bits.get_bits(6, failure), 42);
  EXPECT_EQ(bits.get_bits(1, failure), 1);
  EXPECT_EQ(reader.position(), 2u);
  EXPECT_EQ(bits.get_bits(6, failure), 0);  // the rest of the second byte, nothing more read
  EXPECT_EQ(bits.get_bits(0, failure), 0);  // even at the end
  EXPECT_EQ(failure.err_site, 0);
  EXPECT_EQ(bits.bits_taken(), 16u);
  EXPECT_EQ(bits.get_bits(1, failure), -1);
  EXPECT_EQ(failure.err_site, site::BIT_STREAM_ENDED);
  EXPECT_EQ(bits.bits_taken(), 16u);  // the failed read took nothing
  EXPECT_EQ(reader.position(), 2u);
}

TEST(BitPacker, ReportsAFailedByteWrite) {
  // Bytes wait in a small buffer; the put that needs it emptied fails.
  FullWriter writer(0, 16);
  Failure failure;
  BitWriter bits(writer, failure);
  int puts = 0;
  while (puts < 100 && bits.put_bits(8, 0x11) == 0) ++puts;
  EXPECT_LT(puts, 16);
  EXPECT_EQ(failure.err_site, site::WRITE_BIT_STREAM);
  EXPECT_EQ(failure.err_errno, ENOSPC);
  EXPECT_EQ(bits.count(), puts);  // only the bytes before the failure count
}

// Code words as branch strings, root branch first.
std::string branches(const HuffNode& n) {
  std::string s;
  for (std::int32_t i = 0; i < n.len; ++i) s += ((n.code >> i) & 1) != 0 ? '1' : '0';
  return s;
}

struct Built {
  CodeTables tables;
  std::int32_t root;
  Bytes stored;
};

// Builds and stores the literal/length tree for the given counts, and an
// empty distance-class tree behind it.
std::unique_ptr<Built> build(const std::map<std::int32_t, std::int32_t>& counts, bool dist = false) {
  auto b = std::make_unique<Built>();
  std::span<HuffNode> nodes = dist ? std::span<HuffNode>(b->tables.dist_nodes) : std::span<HuffNode>(b->tables.litlen_nodes);
  auto& next = dist ? b->tables.dist_next : b->tables.litlen_next;
  auto& heap = dist ? b->tables.dist_heap : b->tables.litlen_heap;
  Alphabet alphabet = dist ? DIST_ALPHABET : LITLEN_ALPHABET;
  for (auto [s, c] : counts) nodes[static_cast<std::size_t>(s)].freq = c;
  heap_fill(heap, nodes, alphabet.symbols, next);
  b->root = build_tree(heap, nodes, next);
  VectorWriter writer(b->stored);
  Failure failure;
  BitWriter bits(writer, failure);
  EXPECT_EQ(write_tree(nodes, alphabet, b->root, 0, 0, 0, bits), 0);
  if (!dist) {
    EXPECT_EQ(write_tree(b->tables.dist_nodes, DIST_ALPHABET, 0, 0, 0, 0, bits), 0);
  }
  EXPECT_EQ(bits.finish(), 0);
  writer.flush();
  return b;
}

TEST(TreeBuilder, FixesTheShapeOnEveryTie) {
  struct Case {
    std::string name;
    std::map<std::int32_t, std::int32_t> counts;
    std::vector<std::array<std::int32_t, 3>> merges;  // node = (left, right)
    std::map<std::int32_t, std::string> codes;
  };
  const Case cases[] = {
      {"one symbol", {{190, 5}}, {{381, 0, 0}, {382, 381, 190}}, {{190, "1"}, {0, "01"}}},
      {"three equal", {{190, 1}, {191, 1}, {192, 1}}, {{381, 190, 192}, {382, 191, 381}},
       {{191, "0"}, {190, "10"}, {192, "11"}}},
      {"rising", {{190, 1}, {191, 2}, {192, 3}}, {{381, 190, 191}, {382, 192, 381}},
       {{192, "0"}, {190, "10"}, {191, "11"}}},
      {"falling", {{190, 3}, {191, 2}, {192, 1}}, {{381, 192, 191}, {382, 190, 381}},
       {{190, "0"}, {192, "10"}, {191, "11"}}},
      {"four equal", {{190, 1}, {191, 1}, {192, 1}, {193, 1}}, {{381, 190, 193}, {382, 192, 191}, {383, 381, 382}},
       {{190, "00"}, {193, "01"}, {192, "10"}, {191, "11"}}},
      {"five equal", {{190, 1}, {191, 1}, {192, 1}, {193, 1}, {194, 1}},
       {{381, 190, 194}, {382, 193, 191}, {383, 192, 382}, {384, 381, 383}},
       {{190, "00"}, {194, "01"}, {192, "10"}, {193, "110"}, {191, "111"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = build(c.counts);
    EXPECT_EQ(b->root, c.merges.back()[0]);
    for (auto [n, l, r] : c.merges) {
      EXPECT_EQ(b->tables.litlen_nodes[static_cast<std::size_t>(n)].left, l) << n;
      EXPECT_EQ(b->tables.litlen_nodes[static_cast<std::size_t>(n)].right, r) << n;
    }
    for (auto [s, code] : c.codes) EXPECT_EQ(branches(b->tables.litlen_nodes[static_cast<std::size_t>(s)]), code) << s;
  }
}

TEST(TreeBuilder, EmptyAndSingleClassAlphabets) {
  auto empty = build({});
  EXPECT_EQ(empty->root, 0);
  EXPECT_EQ(to_hex(empty->stored), "01 04");

  auto one = build({{7, 3}}, true);
  EXPECT_EQ(one->root, 33);
  EXPECT_EQ(one->tables.dist_nodes[33].left, 32);
  EXPECT_EQ(one->tables.dist_nodes[33].right, 7);
  EXPECT_EQ(one->tables.dist_nodes[32].left, 0);
  EXPECT_EQ(one->tables.dist_nodes[32].right, 0);
  EXPECT_EQ(one->tables.dist_nodes[32].freq, 0);
}

TEST(TreeSerialisation, StoresShapeAndLeavesInPreOrder) {
  struct Case {
    std::string name;
    std::map<std::int32_t, std::int32_t> counts;
    const char* bytes;
    std::map<std::int32_t, std::pair<std::uint64_t, std::int32_t>> codes;  // symbol: code, len
  };
  const Case cases[] = {
      {"symbol 190 alone", {{190, 1}}, "04 10 40 5f 01", {{190, {1, 1}}, {0, {2, 2}}}},
      {"190 to 192", {{190, 1}, {191, 1}, {192, 1}}, "fe d2 57 60 01", {{191, {0, 1}}, {190, {1, 2}}, {192, {3, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = build(c.counts);
    EXPECT_EQ(to_hex(b->stored), to_hex(from_hex(c.bytes)));
    for (auto [s, cl] : c.codes) {
      EXPECT_EQ(b->tables.litlen_nodes[static_cast<std::size_t>(s)].code, cl.first) << s;
      EXPECT_EQ(b->tables.litlen_nodes[static_cast<std::size_t>(s)].len, cl.second) << s;
    }
  }

  // Symbol 0 alone in both alphabets: leaf 0 three times in each tree, its
  // last visit (the root's right branch) giving its code.
  auto both = std::make_unique<CodeTables>();
  both->litlen_nodes[0].freq = 4;
  both->dist_nodes[0].freq = 2;
  heap_fill(both->litlen_heap, both->litlen_nodes, LITLEN_SYMBOLS, both->litlen_next);
  heap_fill(both->dist_heap, both->dist_nodes, DIST_SYMBOLS, both->dist_next);
  Bytes out;
  VectorWriter writer(out);
  Failure failure;
  BitWriter bits(writer, failure);
  std::int32_t lroot = build_tree(both->litlen_heap, both->litlen_nodes, both->litlen_next);
  ASSERT_EQ(write_tree(both->litlen_nodes, LITLEN_ALPHABET, lroot, 0, 0, 0, bits), 0);
  std::int32_t droot = build_tree(both->dist_heap, both->dist_nodes, both->dist_next);
  ASSERT_EQ(write_tree(both->dist_nodes, DIST_ALPHABET, droot, 0, 0, 0, bits), 0);
  ASSERT_EQ(bits.finish(), 0);
  writer.flush();
  EXPECT_EQ(to_hex(out), "04 10 40 00 04 41 00");
  EXPECT_EQ(branches(both->litlen_nodes[0]), "1");
  EXPECT_EQ(branches(both->dist_nodes[0]), "1");
}

TEST(TreeSerialisation, ReadsBackInPreOrderNumbering) {
  Bytes in = from_hex("04 10 40 5f 01");
  MemoryReader reader(in);
  Failure failure;
  BitReader bits(reader);
  auto tables = std::make_unique<CodeTables>();
  EXPECT_EQ(read_tree(tables->litlen_nodes, bits, tables->litlen_next, LITLEN_LEAF_BITS, failure), 381);
  EXPECT_EQ(tables->litlen_nodes[381].left, 382);
  EXPECT_EQ(tables->litlen_nodes[381].right, 190);
  EXPECT_EQ(tables->litlen_nodes[382].left, 0);
  EXPECT_EQ(tables->litlen_nodes[382].right, 0);
  EXPECT_EQ(tables->litlen_next, 383);
}

TEST(TreeSerialisation, RefusesDamagedStoredTrees) {
  struct Case {
    std::string name;
    Bytes stream;
    std::int32_t leaf_bits;
    std::int32_t site;
  };
  const Case cases[] = {
      {"ends inside a tree", from_hex("04 10"), LITLEN_LEAF_BITS, site::BIT_STREAM_ENDED},
      // All zero bits open internal node after internal node.
      {"too many literal/length nodes", Bytes(200, 0), LITLEN_LEAF_BITS, site::TREE_TOO_LARGE},
      {"too many distance nodes", Bytes(200, 0), DIST_LEAF_BITS, site::TREE_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.stream);
    Failure failure;
    BitReader bits(reader);
    auto tables = std::make_unique<CodeTables>();
    bool lit = c.leaf_bits == LITLEN_LEAF_BITS;
    std::span<HuffNode> nodes = lit ? std::span<HuffNode>(tables->litlen_nodes) : std::span<HuffNode>(tables->dist_nodes);
    std::int32_t& next = lit ? tables->litlen_next : tables->dist_next;
    EXPECT_EQ(read_tree(nodes, bits, next, c.leaf_bits, failure), -1);
    EXPECT_EQ(failure.err_site, c.site);
    EXPECT_LE(next, static_cast<std::int32_t>(nodes.size()));
  }
}

struct Encoded {
  int rc;
  std::int32_t count;
  Failure failure;
  Bytes out;
  std::unique_ptr<CodeTables> tables = std::make_unique<CodeTables>();
};

Encoded encode_tokens(const Tokens& tokens) {
  Bytes stream = token_bytes_of(tokens);
  MemoryReader in(stream);
  Encoded e{};
  VectorWriter out(e.out);
  e.rc = huff_encode(in, out, e.count, *e.tables, e.failure);
  out.flush();
  return e;
}

// The reference coder's output for a token stream, the yardstick of the
// fast coders; rc is 0 only where it coded and flushed the whole stream.
Encoded encode_by_reference(const Bytes& stream) {
  MemoryReader in(stream);
  Encoded e{};
  VectorWriter out(e.out);
  e.rc = huff_encode_reference(in, out, e.count, *e.tables, e.failure);
  if (e.rc == 0 && !out.flush()) e.rc = -1;
  return e;
}

TEST(HuffEncode, CodesTokensAsDefined) {
  struct Case {
    std::string name;
    Tokens tokens;
    const char* bits;
    std::int32_t count;
  };
  const Case cases[] = {
      {"empty", {}, "01 04", 2},
      {"one literal", {190}, "04 10 40 5f 41", 4},
      {"four equal literals", {222, 222, 222, 222}, "04 10 40 6f c1 03", 5},
      {"a match of class 0", {222, 222, 222, 222, 0, 0, 222, 222}, "02 e8 8d 20 08 de 01", 6},
      {"a match with an extra bit", {222, 223, 224, 225, 226, 227, 228, 3, 3},
       "38 20 39 c3 fd 46 71 c1 39 ae 37 82 a0 b8 ab 8c 18", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode_tokens(c.tokens);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(to_hex(e.out), to_hex(from_hex(c.bits)));
    EXPECT_EQ(e.count, c.count);
  }
}

TEST(HuffEncode, CodesIntoAnOutputWhoseBufferIsSmallerThanItsRun) {
  // Coding in order asks the output for a run of room at once; an output
  // with a 16-byte buffer must give that much, not 16 bytes to overrun.
  const Bytes text = read_file(corpus_file("alice29.txt"));
  MemoryReader in(text);
  FullWriter out(SIZE_MAX, 16);
  Failure failure;
  LzhOptions one_thread;
  one_thread.threads = 1;
  ASSERT_GE(lzh_enc(in, out, failure, one_thread), 0) << failure.err_site;
  EXPECT_EQ(sha256_hex(out.stored), golden_sum("alice29.txt"));
}

TEST(HuffEncode, CodesBlocksOnAnyNumberOfThreadsAsThePackerDoesTokenByToken) {
  // Blocks are coded at once, each from the bit at which the one before
  // ends, and joined in the byte they share.  Blocks of a token or two of a
  // one-bit code end within the byte they start in, and some exactly on a
  // byte's end; long blocks of text and of random bytes take many bytes.
  Tokens skewed;
  for (int i = 0; i < 3000; ++i) skewed.push_back(LITERAL_BASE + (i % 50 == 0 ? 'b' : 'a'));
  Bytes text = read_file(corpus_file("alice29.txt"));
  text.resize(120000);
  struct Case {
    std::string name;
    Tokens tokens;
    std::vector<std::size_t> block_bytes;
  };
  const Case cases[] = {
      {"a one-bit code", skewed, {6, 7, 8, 9, 10, 5000}},
      {"text", parsed(text), {16, 1000, 20000}},
      {"random", parsed(random_bytes(50000, 3)), {1000, 20000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = token_bytes_of(c.tokens);
    const Encoded ref = encode_by_reference(stream);
    ASSERT_EQ(ref.rc, 0);
    for (std::size_t block_bytes : c.block_bytes) {
      for (unsigned threads = 1; threads <= 8; ++threads) {
        SCOPED_TRACE(std::to_string(block_bytes) + " bytes a block, " + std::to_string(threads) + " threads");
        MemoryReader in(stream);
        Encoded e{};
        VectorWriter out(e.out);
        ASSERT_EQ(huff_encode(in, out, e.count, *e.tables, e.failure, block_bytes, threads), 0);
        ASSERT_TRUE(out.flush());
        EXPECT_EQ(e.count, ref.count);
        EXPECT_TRUE(e.out == ref.out);
      }
    }
  }
}


// The bit stream of `tokens` with its tokens coded by the block coder
// alone, as one block with the given trust and loop: the stored trees,
// then the block from the bit where they end, as huff_encode joins them.
Bytes code_as_one_block(const Tokens& tokens, block_coder::Entries entries, block_coder::Loop loop) {
  using namespace block_coder;
  TokenSpool spool;
  TokenAppender append(spool, std::size_t{1} << 24);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto t = static_cast<std::uint32_t>(tokens[i]);
    if (t >= static_cast<std::uint32_t>(LITERAL_BASE)) {
      EXPECT_TRUE(append.literal(static_cast<std::uint8_t>(t - LITERAL_BASE)));
    } else {
      EXPECT_TRUE(append.match(t, static_cast<std::uint32_t>(tokens[++i])));
    }
  }
  EXPECT_TRUE(append.finish());
  EXPECT_TRUE(spool.rewind());
  TokenCounts counts;
  for (const TokenCounts* block : spool.block_counts()) counts += *block;
  EXPECT_EQ(spool.block_counts().size(), 1u);

  Bytes out;
  VectorWriter writer(out);
  Failure failure;
  BitWriter bits(writer, failure);
  auto tables = std::make_unique<CodeTables>();
  EXPECT_EQ(store_trees(counts, *tables, bits), 0);
  EXPECT_TRUE(writer.flush());
  const std::unique_ptr<const block_coder::CodeBook> book = make_code_book(*tables, counts);
  EXPECT_FALSE(book->wide);

  std::span<const std::uint8_t> block;
  EXPECT_TRUE(spool.next_block(block));
  const auto coded = static_cast<std::size_t>(coded_bits(*book, counts) / 8) + 1;
  Bytes buffer(coded + block_coder::FAST_MARGIN + block_coder::ENTRY_ROOM);
  Emitter e{buffer.data(), 0, static_cast<std::uint32_t>(bits.bit_pos)};
  const std::uint8_t* const end = block.data() + block.size();
  EXPECT_EQ(code_entries(*book, block.data(), end, e, buffer.data() + coded + block_coder::FAST_MARGIN, entries, loop),
            end);
  EXPECT_LE(e.nbits, 7u);
  buffer[0] |= static_cast<std::uint8_t>(bits.bit_acc);
  out.insert(out.end(), buffer.data(), e.p);
  if (e.nbits != 0) out.push_back(static_cast<std::uint8_t>(e.acc));
  return out;
}

TEST(BlockCoder, EveryLoopCodesAsThePackerDoes) {
  using block_coder::Entries;
  using block_coder::Loop;
  // The block coder takes stretches of entries at once through a fast
  // loop: for blocks as the parse writes them, one written out for BMI2
  // where the processor has it, else one compiled from portable code; for
  // blocks that must be checked, one that leaves every unusual entry to
  // the entry reader.  Each must write the bits of the packer fed token
  // by token.  The streams reach every way through the loops: runs of
  // every length around the pairs and the longest run, an odd literal
  // whose long code word must be stored before the next entry, far
  // distances amid near ones, code words too long for two literals to
  // share a store.
  Tokens runs;  // runs of 1 to 10, 126 to 130 and 255 to 257 literals, each closed by a match
  {
    std::uint32_t x = 7;
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
    for (int length : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 126, 127, 128, 129, 130, 255, 256, 257, 1, 1, 2, 1, 3}) {
      for (int i = 0; i < length; ++i) runs.push_back(LITERAL_BASE + static_cast<std::int32_t>(next() % 40));
      runs.push_back(static_cast<std::int32_t>(next() % LITERAL_BASE));
      runs.push_back(static_cast<std::int32_t>(next() % (MAX_DISTANCE - DIST_BIAS + 1)));
    }
  }
  // Counts after the Fibonacci numbers give code words of every length up
  // to the number of symbols less one.  Half the symbols are literals and
  // half match lengths; every literal stands alone before a match, the
  // rarest literal before the rarest length, so that the longest literal
  // code word waits before the longest match fields.
  auto skewed = [](int symbols) {
    std::vector<std::int32_t> literals, lengths;
    std::int64_t a = 1, b = 1;
    for (int s = 0; s < symbols; ++s) {
      std::vector<std::int32_t>& to = s % 2 == 0 ? literals : lengths;
      to.insert(to.end(), static_cast<std::size_t>(a), s % 2 == 0 ? LITERAL_BASE + s : s);
      std::int64_t c = a + b;
      a = b;
      b = c;
    }
    Tokens tokens;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      if (i < literals.size()) tokens.push_back(literals[i]);
      tokens.push_back(lengths[i]);
      tokens.push_back(static_cast<std::int32_t>(2048 + i % 1900));  // the widest near class
    }
    return tokens;
  };
  Bytes text = read_file(corpus_file("alice29.txt"));
  text.resize(60000);
  Tokens far = parsed(text);
  for (std::size_t i = 0, matches = 0; i < far.size(); ++i) {
    if (far[i] >= LITERAL_BASE) continue;
    ++i;
    if (++matches % 50 == 0) far[i] = matches % 100 == 0 ? 70000 : 4096 + static_cast<std::int32_t>(matches);
  }
  struct Case {
    std::string name;
    Tokens tokens;
    bool as_written;  // only entries the parse writes, every distance within the window
  };
  const Case cases[] = {
      {"text", parsed(text), true},
      {"random bytes", parsed(random_bytes(20000, 5)), true},
      {"runs of every length", runs, true},
      {"long code words", skewed(26), true},
      {"code words too long to share a store", skewed(31), true},
      {"far distances", far, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = token_bytes_of(c.tokens);
    const Encoded ref = encode_by_reference(stream);
    ASSERT_EQ(ref.rc, 0);
    for (Entries entries : {Entries::as_written, Entries::checked}) {
      if (entries == Entries::as_written && !c.as_written) continue;
      for (Loop loop : {Loop::fastest, Loop::portable}) {
        SCOPED_TRACE(std::string(entries == Entries::checked ? "checked, " : "as written, ") +
                     (loop == Loop::fastest ? "fastest loop" : "portable loop"));
        EXPECT_EQ(to_hex(code_as_one_block(c.tokens, entries, loop)), to_hex(ref.out));
      }
    }
  }
}


TEST(HuffEncode, StreamEndingAfterALengthWritesNothing) {
  Encoded e = encode_tokens({222, 0});
  EXPECT_EQ(e.rc, -1);
  EXPECT_EQ(e.failure.err_site, site::COUNT_DISTANCE_MISSING);
  EXPECT_TRUE(e.out.empty());
}

TEST(HuffEncode, DistanceClasses) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 0},    {1, 1},     {2, 2},     {3, 2},     {4, 3},
                                                         {7, 3},    {2047, 11}, {2048, 12}, {3964, 12}, {INT32_MAX, 31}};
  for (auto [v, k] : cases) EXPECT_EQ(dist_class(v), k) << v;
}

struct Decoded {
  int rc;
  Failure failure;
  Tokens tokens;
};

Decoded decode_bits(const Bytes& stream, std::int32_t token_bytes) {
  MemoryReader in(stream);
  Bytes out;
  VectorWriter writer(out);
  Decoded d{};
  d.rc = huff_decode(in, writer, token_bytes, d.failure);
  writer.flush();
  d.tokens = tokens_of(out);
  return d;
}

TEST(HuffDecode, FollowsTheCountOfTokenBytes) {
  const Bytes ten_a = from_hex("02 e8 8d 20 08 de 01");
  const Bytes seven = from_hex("38 20 39 c3 fd 46 71 c1 39 ae 37 82 a0 b8 ab 8c 18");
  Bytes trailing = from_hex("01 04 ff ff");
  struct Case {
    std::string name;
    Bytes stream;
    std::int32_t token_bytes;
    int rc;
    std::int32_t site;
    Tokens tokens;
  };
  const Case cases[] = {
      {"no tokens, trailing bytes", trailing, 0, 0, 0, {}},
      {"no bit stream", {}, 0, -1, site::BIT_STREAM_ENDED, {}},
      {"one literal", from_hex("04 10 40 5f 41"), 4, 0, 0, {190}},
      {"count larger", from_hex("04 10 40 5f 41"), 8, -1, site::BIT_STREAM_ENDED, {190}},
      {"count not a multiple of 4", from_hex("04 10 40 5f 41"), 6, -1, site::BIT_STREAM_ENDED, {190}},
      {"exact", ten_a, 32, 0, 0, {222, 222, 222, 222, 0, 0, 222, 222}},
      {"count meets 0 early", ten_a, 28, 0, 0, {222, 222, 222, 222, 0, 0, 222}},
      // Passing 0 inside a match does not stop: the padding bits decode on.
      {"count passes 0 inside a match", ten_a, 20, -1, site::BIT_STREAM_ENDED,
       {222, 222, 222, 222, 0, 0, 222, 222, 0, 0, 0, 0, 0}},
      {"padding completes the count", ten_a, 40, 0, 0, {222, 222, 222, 222, 0, 0, 222, 222, 0, 0}},
      {"class 2 with an extra bit", seven, 36, 0, 0, {222, 223, 224, 225, 226, 227, 228, 3, 3}},
      {"negative count", ten_a, -4, -1, site::BIT_STREAM_ENDED, {222, 222, 222, 222, 0, 0, 222, 222, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode_bits(c.stream, c.token_bytes);
    EXPECT_EQ(d.rc, c.rc);
    EXPECT_EQ(d.failure.err_site, c.site);
    EXPECT_EQ(d.tokens, c.tokens);
  }
}

Bytes stream_of(const std::vector<std::pair<std::int32_t, std::uint32_t>>& fields) {
  Bytes out;
  VectorWriter writer(out);
  Failure failure;
  BitWriter bits(writer, failure);
  for (auto [n, v] : fields) EXPECT_EQ(bits.put_bits(n, v), 0);
  EXPECT_EQ(bits.finish(), 0);
  writer.flush();
  return out;
}

TEST(HuffDecode, SingleLeafTreeDecodesUntilTheCountMeetsZeroOrIsRefusedWhereItNeverCan) {
  // A single-leaf literal/length tree gives its symbol without a bit.  A
  // literal then reads nothing at all, and so does a match whose distance
  // tree is a single leaf of class 0 or 1: the same token over and over,
  // until the count meets 0, which it does only from a multiple of the
  // token's bytes.  A match whose class has extra bits reads them.
  const Bytes literal_leaf = stream_of({{1, 1}, {9, 190}, {1, 1}, {5, 0}});
  const Bytes match_leaf = stream_of({{1, 1}, {9, 0}, {1, 1}, {5, 0}});  // length 4, distance 4
  // Class 2, then a 1 bit and the 7 zero bits that complete the last byte.
  const Bytes match_leaf_extra_bits = stream_of({{1, 1}, {9, 0}, {1, 1}, {5, 2}, {1, 1}});
  // Nine matches want nine extra bits: the last one's meets the end.
  Tokens past_the_end = {0, 3};
  for (int i = 0; i < 7; ++i) past_the_end.insert(past_the_end.end(), {0, 2});
  past_the_end.push_back(0);
  struct Case {
    const char* name;
    const Bytes* stream;
    std::int32_t token_bytes;
    std::int32_t site;  // 0: decodes to these tokens
    Tokens tokens;
  };
  const Case cases[] = {
      {"literals, none", &literal_leaf, 0, 0, {}},
      {"literals, one", &literal_leaf, 4, 0, {190}},
      {"literals, three", &literal_leaf, 12, 0, {190, 190, 190}},
      {"literals, a count that steps past 0", &literal_leaf, 6, site::SINGLE_LEAF_WITHOUT_END, {}},
      {"literals, a count 2 below a wrap", &literal_leaf, -2, site::SINGLE_LEAF_WITHOUT_END, {}},
      {"matches, one", &match_leaf, 8, 0, {0, 0}},
      {"matches, two", &match_leaf, 16, 0, {0, 0, 0, 0}},
      {"matches, half of one", &match_leaf, 4, site::SINGLE_LEAF_WITHOUT_END, {}},
      {"matches, a count 4 below a wrap", &match_leaf, -4, site::SINGLE_LEAF_WITHOUT_END, {}},
      {"matches with extra bits, one", &match_leaf_extra_bits, 8, 0, {0, 3}},
      {"matches with extra bits, two", &match_leaf_extra_bits, 16, 0, {0, 3, 0, 2}},
      {"matches with extra bits, past the input", &match_leaf_extra_bits, 72, site::BIT_STREAM_ENDED, past_the_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode_bits(*c.stream, c.token_bytes);
    EXPECT_EQ(d.rc, c.site == 0 ? 0 : -1);
    EXPECT_EQ(d.failure.err_site, c.site);
    EXPECT_EQ(d.tokens, c.tokens);
  }
}

TEST(HuffDecode, LeafValuesBeyondTheAlphabetWalkOn) {
  // Leaf 400 is no symbol; the walk treats it as a node never opened, whose
  // branches both lead to leaf 0, a match of length 4.
  Bytes stream = stream_of({{1, 0}, {1, 1}, {9, 400}, {1, 1}, {9, 190},  // literal/length tree
                            {1, 1}, {5, 0},                               // distance tree: leaf 0
                            {1, 0}, {1, 1}, {1, 1}});                     // 0 -> node 400, 1 -> leaf 0; then 1 -> 190
  Decoded d = decode_bits(stream, 12);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.tokens, (Tokens{0, 0, 190}));
}

// The table the walk defines: each pattern walked on its own, bit by bit.
std::vector<std::uint32_t> walked_table(std::span<const HuffNode> nodes, std::int32_t root, std::int32_t symbols,
                                        std::int32_t literal_base, int table_bits) {
  std::vector<std::uint32_t> table(std::size_t{1} << table_bits);
  for (std::uint32_t pattern = 0; pattern < table.size(); ++pattern) {
    std::int32_t n = root;
    int taken = 0;
    for (; n >= symbols && taken < table_bits; ++taken) {
      const HuffNode& node = nodes[static_cast<std::size_t>(n)];
      n = ((pattern >> taken) & 1) != 0 ? node.right : node.left;
    }
    auto e = static_cast<std::uint32_t>(taken) | static_cast<std::uint32_t>(n) << 6;
    if (n >= symbols)
      e |= NODE_FLAG;
    else if (n >= literal_base)
      e |= LITERAL_FLAG | static_cast<std::uint32_t>(n - literal_base) << 16;
    table[pattern] = e;
  }
  return table;
}

TEST(DecodeTable, EveryPatternGivesWhatItsOwnWalkGives) {
  // A text's bytes and a few lengths; counts that follow the Fibonacci
  // numbers, whose code words run past the table; and a damaged tree with
  // a cycle and a leaf number beyond the alphabet, which reads as a node
  // never opened.
  std::map<std::int32_t, std::int32_t> text_counts;
  for (std::uint8_t byte : read_file(corpus_file("alice29.txt"))) ++text_counts[LITERAL_BASE + byte];
  for (std::int32_t length = 0; length < 40; ++length) text_counts[length] = 1000 / (length + 1);
  std::map<std::int32_t, std::int32_t> skewed;
  std::int32_t a = 1, b = 1;
  for (std::int32_t s = 0; s < 30; ++s) {
    skewed[LITERAL_BASE + s] = a;
    b = std::exchange(a, a + b);
  }
  const auto text = build(text_counts), fibonacci = build(skewed);
  const auto classes = build({{0, 5}, {3, 9}, {7, 2}, {12, 30}, {13, 1}}, true);
  std::array<HuffNode, 2 * LITLEN_SYMBOLS> damaged{};
  damaged[400] = {0, 0, 0, 401, 190};
  damaged[401] = {0, 0, 0, 401, 500};
  struct Case {
    const char* name;
    std::span<const HuffNode> nodes;
    std::int32_t root, symbols, literal_base;
    int table_bits;
  };
  const Case cases[] = {
      {"text", text->tables.litlen_nodes, text->root, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS},
      {"Fibonacci", fibonacci->tables.litlen_nodes, fibonacci->root, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS},
      {"distance classes", classes->tables.dist_nodes, classes->root, DIST_SYMBOLS, DIST_SYMBOLS, DIST_TABLE_BITS},
      {"damaged", damaged, 400, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_decode_table(c.nodes, c.root, c.symbols, c.literal_base, c.table_bits);
    const auto walked = walked_table(c.nodes, c.root, c.symbols, c.literal_base, c.table_bits);
    ASSERT_EQ(built.size(), walked.size());
    for (std::size_t pattern = 0; pattern < walked.size(); ++pattern) ASSERT_EQ(built[pattern], walked[pattern]) << pattern;
  }
  // The cases reach what they are there for: code words longer than the
  // table, and the cycle.
  const auto fib = build_decode_table(fibonacci->tables.litlen_nodes, fibonacci->root, LITLEN_SYMBOLS, LITERAL_BASE,
                                      LITLEN_TABLE_BITS);
  EXPECT_TRUE(std::any_of(fib.begin(), fib.end(), [](std::uint32_t e) { return (e & NODE_FLAG) != 0; }));
  const auto cyc = build_decode_table(damaged, 400, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS);
  EXPECT_EQ(cyc[0], static_cast<std::uint32_t>(LITLEN_TABLE_BITS) | 401u << 6 | NODE_FLAG);
}

TEST(DecodeTable, DistanceEntriesGiveTheTokenOfTheWalkedClassOrLeaveItToTheWalk) {
  // Classes on either side of the largest one taken in one step (12 here),
  // and a skewed tree whose code words run past the table's 8 bits.
  const auto classes = build({{0, 5}, {1, 3}, {3, 9}, {7, 2}, {12, 30}, {13, 1}}, true);
  std::map<std::int32_t, std::int32_t> skewed;
  std::int32_t a = 1, b = 1;
  for (std::int32_t distance_class = 0; distance_class < 12; ++distance_class) {
    skewed[distance_class] = a;
    b = std::exchange(a, a + b);
  }
  const auto deep = build(skewed, true);
  constexpr std::uint32_t MAX_CLASS = 12;
  for (const auto* tree : {classes.get(), deep.get()}) {
    const DecodeTable table = make_decode_table(tree->tables.dist_nodes, tree->root, DIST_SYMBOLS, DIST_SYMBOLS,
                                                DIST_TABLE_BITS);
    const auto entries = make_distance_entries(table, MAX_CLASS);
    const auto walked = walked_table(tree->tables.dist_nodes, tree->root, DIST_SYMBOLS, DIST_SYMBOLS, DIST_TABLE_BITS);
    ASSERT_EQ(entries.size(), walked.size());
    std::size_t careful = 0;
    for (std::size_t pattern = 0; pattern < walked.size(); ++pattern) {
      SCOPED_TRACE(pattern);
      const std::uint32_t w = walked[pattern];
      const auto distance_class = static_cast<std::uint32_t>(w >> 6);
      const DistanceEntry& e = entries[pattern];
      if ((w & NODE_FLAG) != 0 || distance_class > MAX_CLASS) {
        EXPECT_TRUE(e.careful);
        ++careful;
        continue;
      }
      ASSERT_FALSE(e.careful);
      const int code_bits = entry_bits(w);
      EXPECT_EQ(e.code_bits, code_bits);
      EXPECT_EQ(e.bits, code_bits + extra_bits_of(distance_class));
      for (std::uint64_t following : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0x5A5A5A5A5A5A5A5A}}) {
        const std::uint64_t bits = (pattern & ((1u << code_bits) - 1)) | following << code_bits;
        EXPECT_EQ(e.base | (static_cast<std::uint32_t>(bits >> e.code_bits) & e.extra_mask),
                  distance_token_of(distance_class, following));
      }
    }
    // Each tree reaches the entries it is there for.
    EXPECT_GT(careful, 0u);
  }
}

TEST(HuffRoundTrip, CodeWordsLongerThan32Bits) {
  // Counts that follow the Fibonacci numbers make the most skewed tree: 34
  // symbols give a 33-bit code word, which a 32-bit code could not hold.
  Tokens tokens;
  std::int64_t a = 1, b = 1;
  for (std::int32_t s = 0; s < 34; ++s) {
    tokens.insert(tokens.end(), static_cast<std::size_t>(a), LITERAL_BASE + s);
    std::int64_t c = a + b;
    a = b;
    b = c;
  }
  Encoded e = encode_tokens(tokens);
  ASSERT_EQ(e.rc, 0);
  std::int32_t deepest = 0;
  for (std::int32_t s = 0; s < LITLEN_SYMBOLS; ++s) deepest = std::max(deepest, e.tables->litlen_nodes[static_cast<std::size_t>(s)].len);
  EXPECT_EQ(deepest, 33);
  EXPECT_EQ(code_bits_string(*e.tables, LITERAL_BASE).size(), 33u);
  Decoded d = decode_bits(e.out, static_cast<std::int32_t>(4 * tokens.size()));
  ASSERT_EQ(d.rc, 0);
  EXPECT_TRUE(d.tokens == tokens);
}

TEST(HuffRoundTrip, FarDistanceTokensComeBack) {
  // The encoder codes whatever distance token a stream carries, beyond the
  // window and beyond 16 bits included (the spool holds those in a wide
  // entry); the decoder gives each back.
  const Tokens tokens = {LITERAL_BASE + 'a', 0, 3964, 1, 4096, 2, 0xFFFF, 3, 0x10000, 124, INT32_MAX};
  Encoded e = encode_tokens(tokens);
  ASSERT_EQ(e.rc, 0) << e.failure.err_site;
  Decoded d = decode_bits(e.out, static_cast<std::int32_t>(4 * tokens.size()));
  ASSERT_EQ(d.rc, 0) << d.failure.err_site;
  EXPECT_EQ(d.tokens, tokens);
}

TEST(CodeTableDump, PrintsEveryLeafWithItsCode) {
  Bytes zero_one;
  for (int i = 0; i < 6; ++i) zero_one.push_back(static_cast<std::uint8_t>(i % 2));
  struct Case {
    std::string name;
    Bytes input;
    std::string lines;
  };
  const Case cases[] = {
      {"ten a", Bytes(10, 'a'), "node ( 0)[    1] - 0\nnode < a>[    6] - 1\n"},
      {"ABABABABAB", bytes_of("ABABABABAB"),
       "node < A>[    3] - 0\nnode ( 0)[    1] - 01\nnode < B>[    3] - 11\n"},
      {"A", bytes_of("A"), "node ( 0)[    0] - 10\nnode ( 0)[    0] - 10\nnode < A>[    1] - 1\n"},
      {"00 01 three times", zero_one, "node (125)[    3] - 0\nnode < \x01>[    3] - 1\n"},
      {"empty", {}, "node ( 0)[    0] - \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader in(c.input);
    Bytes tokens;
    VectorWriter token_writer(tokens);
    Failure failure;
    LzEncodeResult lz;
    ASSERT_EQ(lz_encode_reference(in, token_writer, lz, failure), 0);
    token_writer.flush();
    MemoryReader token_reader(tokens);
    Bytes out;
    VectorWriter writer(out);
    std::int32_t count;
    auto tables = std::make_unique<CodeTables>();
    ASSERT_EQ(huff_encode(token_reader, writer, count, *tables, failure), 0);
    EXPECT_EQ(dump_tree(*tables, tables->litlen_root), c.lines);
  }
}

TEST(CodeTableDump, RendersDistanceClassCodeWords) {
  // A lone class takes the extra node and the code word 1.
  struct Case {
    std::string name;
    Tokens tokens;
    std::int32_t dist_class;
    std::string code_word;
  };
  const Case cases[] = {
      {"ten a: class 0 alone", {222, 222, 222, 222, 0, 0, 222, 222}, 0, "1"},
      {"a to g twice: class 2 alone", {222, 223, 224, 225, 226, 227, 228, 3, 3}, 2, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode_tokens(c.tokens);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(dist_code_bits_string(*e.tables, c.dist_class), c.code_word);
  }
}

}  // namespace
}  // namespace zubo::test
