// Decompression of arbitrary bytes, two ways: the one-pass restorer zubo
// uses, against the format's own two stages run one after the other (the
// reference entropy decoder writing every token, then the reference
// dictionary decoder replaying them).
//
// The restorer interleaves the two stages and keeps each one's bookkeeping
// as the stage would; any input on which the two ways differ, in the
// result, the site of a failure or a single output byte, is a fault of the
// restorer.  The harness caps raw_size and token_bytes (fuzz::cap_header,
// before either way runs) so that a few hostile bytes cannot ask the stages
// for gigabytes of output or tokens.
//
// Each input is then restored again on many threads, with the speculative
// decoder's ranges and rounds forced small so that a few hundred bytes
// already make many rounds of many ranges, into an output that can take
// bytes back (one pass) and into one that cannot (the check pass, then the
// replay).  The speculative decoder must end exactly where the stages end:
// the same result, site and bytes, whatever its ranges guessed.
#include <cstdint>
#include <vector>

#include "container/lzh.h"
#include "container/lzh_reference.h"
#include "fuzz/harness.h"

namespace {

struct Outcome {
  std::int32_t result = 0;
  zubo::Failure failure;
  std::vector<std::uint8_t> out;
};

Outcome by_stages(const std::vector<std::uint8_t>& file) {
  Outcome o;
  zubo::MemoryReader in(file);
  zubo::VectorWriter out(o.out);
  o.result = zubo::lzh_dec_by_stages(in, out, o.failure);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  std::vector<std::uint8_t> file(data, data + size);
  fuzz::cap_header(file);
  Outcome staged = by_stages(file);
  Outcome fused;
  MemoryReader in(file);
  VectorWriter out(fused.out);
  fused.result = lzh_dec(in, out, fused.failure);
  ZUBO_FUZZ_CHECK(fused.result == staged.result, fused.result, staged.result);
  ZUBO_FUZZ_CHECK(fused.failure.err_site == staged.failure.err_site, fused.failure.err_site, staged.failure.err_site);
  ZUBO_FUZZ_CHECK(fused.out.size() == staged.out.size(), fused.out.size(), staged.out.size());
  for (std::size_t i = 0; i < fused.out.size(); ++i) ZUBO_FUZZ_CHECK(fused.out[i] == staged.out[i], i, fused.out[i]);

  fuzz::CountingWriter staged_digest;
  staged_digest.write(staged.out.data(), staged.out.size());
  staged_digest.flush();
  LzhOptions many;
  // 2 to 8 threads, chosen by the input so that a corpus covers them all.
  many.threads = 2 + static_cast<unsigned>(size % 7);
  many.speculation.sync_bits = 32;
  many.speculation.max_sync_bits = 512;
  many.speculation.min_range_bytes = 8;
  many.speculation.check_round_bytes = 1024;
  for (bool can_roll_back : {true, false}) {
    MemoryReader again(file);
    fuzz::CountingWriter speculative_out(can_roll_back);
    Failure speculative_failure;
    const std::int32_t speculative = lzh_dec(again, speculative_out, speculative_failure, many);
    ZUBO_FUZZ_CHECK(speculative == staged.result, speculative, staged.result);
    ZUBO_FUZZ_CHECK(speculative_failure.err_site == staged.failure.err_site, speculative_failure.err_site, staged.failure.err_site);
    ZUBO_FUZZ_CHECK(speculative_out.count == staged.out.size(), speculative_out.count, staged.out.size());
    ZUBO_FUZZ_CHECK(speculative_out.digest() == staged_digest.digest(), speculative_out.count, can_roll_back);
  }
  return 0;
}
