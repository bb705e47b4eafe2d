// The dictionary encoder against the exhaustive reference search.
//
// zubo parses with a hash-chain match finder in jobs on many threads, and
// splices their parses where they meet; the reference walks every candidate of a
// byte-keyed chain over the ring window, as the format defines.  Both must
// write the same tokens for any input, the last bytes included (where the
// stale window bytes decide between candidates).
//
// The first byte picks the size of the segments the jobs take and the
// number of threads (1 to 8); the second, how often the rest is repeated,
// each copy changed in one byte, so that short fuzz inputs still make the
// long, repetitive inputs on which parses must splice (or fail to and fall
// back).  Inputs stay within 32 KiB: the reference search is slow on long
// runs.
#include <bit>
#include <cstdint>
#include <vector>

#include "fuzz/harness.h"
#include "lz/lz_reference.h"
#include "tokens/token_reference.h"
#include "tokens/token_spool.h"

namespace {

constexpr std::size_t INPUT_CAP = 32 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  if (size < 3) return 0;
  LzLimits limits;
  limits.segment = std::int64_t{8192} << (data[0] & 3);
  const std::size_t copies = 1 + data[1] % 64;
  std::vector<std::uint8_t> input;
  for (std::size_t c = 0; c < copies && input.size() < INPUT_CAP; ++c) {
    std::size_t first = input.size();
    input.insert(input.end(), data + 2, data + size);
    if (c != 0 && (data[1] & 0x80) == 0) input[first + c % (size - 2)] ^= static_cast<std::uint8_t>(c);
  }
  if (input.size() > INPUT_CAP) input.resize(INPUT_CAP);

  std::vector<std::uint8_t> ref_bytes;
  LzEncodeResult ref_result, fast_result;
  Failure ref_failure, fast_failure;
  {
    MemoryReader in(input);
    VectorWriter out(ref_bytes);
    ZUBO_FUZZ_CHECK(lz_encode_reference(in, out, ref_result, ref_failure) == 0, ref_failure.err_site, 0);
    out.flush();
  }
  TokenSpool spool;
  TokenCounts counts;
  MemoryReader in(input);
  Workers workers(1 + (data[0] >> 2) % 8);
  ZUBO_FUZZ_CHECK(lz_encode(in, spool, counts, fast_result, fast_failure, limits, workers) == 0, fast_failure.err_site, 0);
  ZUBO_FUZZ_CHECK(fast_result.token_bytes == ref_result.token_bytes, fast_result.token_bytes, ref_result.token_bytes);
  ZUBO_FUZZ_CHECK(fast_result.bytes_read == ref_result.bytes_read, fast_result.bytes_read, ref_result.bytes_read);

  std::vector<std::int32_t> fast;
  ZUBO_FUZZ_CHECK(read_tokens(spool, fast), 0, 0);
  ZUBO_FUZZ_CHECK(4 * fast.size() == ref_bytes.size(), fast.size(), ref_bytes.size());
  TokenCounts recount;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    std::uint32_t ref = ref_bytes[4 * i] | ref_bytes[4 * i + 1] << 8 | ref_bytes[4 * i + 2] << 16 |
                        static_cast<std::uint32_t>(ref_bytes[4 * i + 3]) << 24;
    ZUBO_FUZZ_CHECK(static_cast<std::uint32_t>(fast[i]) == ref, i, fast[i]);
  }
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ++recount.litlen[static_cast<std::size_t>(fast[i])];
    if (fast[i] < LITERAL_BASE) ++recount.dist[std::bit_width(static_cast<std::uint32_t>(fast[++i]))];
  }
  ZUBO_FUZZ_CHECK(recount.litlen == counts.litlen, 0, 0);
  ZUBO_FUZZ_CHECK(recount.dist == counts.dist, 0, 0);
  return 0;
}
