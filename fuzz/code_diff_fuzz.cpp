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
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/harness.h"
#include "huff/huff_reference.h"
#include "lz/lz.h"
#include "tokens/token_reference.h"

namespace {

constexpr std::size_t INPUT_CAP = 64 << 10;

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
  return 0;
}
