// The entropy encoder that codes many blocks at once against the packer
// that codes token after token.
//
// zubo codes the blocks of its token spool on as many threads as it has,
// each block into a buffer of its own from the bit at which the block
// before it ends, and joins them in the byte two blocks share; the
// reference puts every field through the bit packer in order, as the
// format walks it.  Both must write the same bits for any token stream, cut
// into blocks of any size.
//
// The first byte picks the number of threads (1 to 8) and how the token
// stream is cut: into blocks from a few bytes (a block of a one-bit code
// then ends inside the byte it starts in) to a megabyte.  The rest is an
// input whose parse gives the token stream, so that the streams look like
// the ones the encoder meets (the parse itself has a harness of its own);
// inputs stay within 64 KiB.
//
// Then each block is coded on its own by every loop of the block coder:
// the loop written for BMI2 and the portable one, taking the entries as
// the parse writes them or checking each.  All must write the same bytes.
// The block is then damaged, a few of its bytes overwritten from the
// input, and coded again: the checked loops must still agree with each
// other, and so must the unchecked ones, which must stay within the block
// and within the output's room whatever they read.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/harness.h"
#include "huff/block_coder.h"
#include "huff/huff_reference.h"
#include "lz/lz.h"
#include "tokens/token_reference.h"
#include "tokens/token_spool.h"

namespace {

constexpr std::size_t INPUT_CAP = 64 << 10;

// What coding a block gave: where the coder stopped (-1: nullptr), the
// bytes written, and the bits left waiting.
struct Coded {
  long long stop = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t acc = 0;
  std::uint32_t nbits = 0;
  bool operator==(const Coded&) const = default;
};

constexpr std::size_t GUARD = 64;
constexpr std::uint8_t GUARD_BYTE = 0xA5;

// Codes `block` (a buffer of exactly its size, so that the sanitizer sees
// any read past it) from bit `start_bit`, into an output with room for
// `coded_bytes` and the room an entry may take past it, and a guard behind
// that must stay as it was.
Coded code_block(const zubo::block_coder::CodeBook& book, const std::vector<std::uint8_t>& block,
                 std::uint32_t start_bit, std::size_t coded_bytes, zubo::block_coder::Entries entries,
                 zubo::block_coder::Loop loop) {
  using namespace zubo::block_coder;
  const std::size_t limit = coded_bytes;
  std::vector<std::uint8_t> out(limit + ENTRY_ROOM + GUARD, GUARD_BYTE);
  std::fill_n(out.begin(), limit + ENTRY_ROOM, std::uint8_t{0});
  Emitter e{out.data(), 0, start_bit};
  const std::uint8_t* const stop =
      code_entries(book, block.data(), block.data() + block.size(), e, out.data() + limit, entries, loop);
  for (std::size_t i = limit + ENTRY_ROOM; i < out.size(); ++i) ZUBO_FUZZ_CHECK(out[i] == GUARD_BYTE, i, out[i]);
  Coded c;
  c.stop = stop == nullptr ? -1 : stop - block.data();
  if (stop != nullptr) {
    ZUBO_FUZZ_CHECK(e.nbits <= 7, e.nbits, 0);
    c.bytes.assign(out.data(), e.p);
    c.acc = e.acc;
    c.nbits = e.nbits;
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  if (size < 2) return 0;
  const unsigned threads = 1 + (data[0] & 7);
  const std::size_t block_bytes = std::size_t{6} << ((data[0] >> 3) % 18);
  const std::vector<std::uint8_t> input(data + 1, data + std::min(size, INPUT_CAP + 1));

  std::vector<std::uint8_t> tokens;
  {
    MemoryReader in(input);
    TokenSpool spool;
    TokenCounts counts;
    LzEncodeResult result;
    Failure failure;
    Workers one(1);
    ZUBO_FUZZ_CHECK(lz_encode(in, spool, counts, result, failure, {}, one) == 0, failure.err_site, 0);
    std::vector<std::int32_t> values;
    ZUBO_FUZZ_CHECK(read_tokens(spool, values), 0, 0);
    for (std::int32_t v : values)
      for (int i = 0; i < 4; ++i) tokens.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  }

  std::vector<std::uint8_t> ref_bits, bits;
  std::int32_t ref_count = 0, count = 0;
  Failure ref_failure, failure;
  auto ref_tables = std::make_unique<CodeTables>(), tables = std::make_unique<CodeTables>();
  {
    MemoryReader in(tokens);
    VectorWriter out(ref_bits);
    ZUBO_FUZZ_CHECK(huff_encode_reference(in, out, ref_count, *ref_tables, ref_failure) == 0, ref_failure.err_site, 0);
    out.flush();
  }
  MemoryReader in(tokens);
  VectorWriter out(bits);
  ZUBO_FUZZ_CHECK(huff_encode(in, out, count, *tables, failure, block_bytes, threads) == 0, failure.err_site, 0);
  out.flush();
  ZUBO_FUZZ_CHECK(count == ref_count, count, ref_count);
  ZUBO_FUZZ_CHECK(bits.size() == ref_bits.size(), bits.size(), ref_bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) ZUBO_FUZZ_CHECK(bits[i] == ref_bits[i], i, bits[i]);

  // Every loop of the block coder on each block, sound and damaged.  The
  // blocks are 256 bytes to 32 KiB: within a few entries of its end a
  // block leaves the fast loop, so tinier ones would only test the entry
  // reader, at a cost per block that would slow the harness tenfold.
  using namespace block_coder;
  TokenSpool spool;
  TokenCounts counts;
  {
    MemoryReader token_reader(tokens);
    TokenAppender append(spool, std::size_t{256} << ((data[0] >> 3) % 8));
    std::uint32_t t, v;
    while (token_reader.get_u32(t)) {
      if (t >= static_cast<std::uint32_t>(LITERAL_BASE)) {
        append.literal(static_cast<std::uint8_t>(t - LITERAL_BASE));
      } else {
        ZUBO_FUZZ_CHECK(token_reader.get_u32(v), t, 0);
        append.match(t, v);
      }
    }
    append.finish();
    ZUBO_FUZZ_CHECK(spool.rewind(), 0, 0);
    for (const TokenCounts* block : spool.block_counts()) counts += *block;
  }
  const std::unique_ptr<const CodeBook> book = make_code_book(*tables, counts);
  if (book->wide) return 0;
  const auto start_bit = static_cast<std::uint32_t>(data[0] >> 5);
  const std::uint8_t* damage = data + 1;
  const std::uint8_t* const damage_end = data + size;
  const std::vector<const TokenCounts*> all_counts = spool.block_counts();
  std::span<const std::uint8_t> span;
  for (std::size_t b = 0; spool.next_block(span) && !span.empty(); ++b) {
    std::vector<std::uint8_t> block(span.begin(), span.end());
    const TokenCounts& block_counts = *all_counts[b];
    const auto coded_bytes = static_cast<std::size_t>(coded_bits(*book, block_counts) / 8) + 1;
    const Coded sound = code_block(*book, block, start_bit, coded_bytes, Entries::checked, Loop::portable);
    ZUBO_FUZZ_CHECK(sound.stop == static_cast<long long>(block.size()), sound.stop, block.size());
    for (Entries entries : {Entries::as_written, Entries::checked})
      for (Loop loop : {Loop::fastest, Loop::portable})
        ZUBO_FUZZ_CHECK(code_block(*book, block, start_bit, coded_bytes, entries, loop) == sound, int(entries), int(loop));

    // A few bytes overwritten: a byte of the input names the place, the
    // next the value.
    for (int i = 0; i < 4 && damage_end - damage >= 2; ++i, damage += 2)
      block[(damage[0] * 131u + i * 977u) % block.size()] = damage[1];
    const Coded checked = code_block(*book, block, start_bit, coded_bytes, Entries::checked, Loop::portable);
    ZUBO_FUZZ_CHECK(code_block(*book, block, start_bit, coded_bytes, Entries::checked, Loop::fastest) == checked, 0, 0);
    const Coded unchecked = code_block(*book, block, start_bit, coded_bytes, Entries::as_written, Loop::portable);
    ZUBO_FUZZ_CHECK(code_block(*book, block, start_bit, coded_bytes, Entries::as_written, Loop::fastest) == unchecked, 0, 0);
  }
  return 0;
}
