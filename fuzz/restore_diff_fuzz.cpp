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
//
// Last, the output refuses a write past a point the input chooses, taking
// its bytes in blocks as a buffered C stream hands them on.  The stages,
// writing byte by byte through such a stream, fail at the byte after the
// last whole block it took, with that byte's site (or at the close, which
// zubo reports and the stages do not look at); the restorer, on one thread
// and on many, must fail there too, and leave the same bytes.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/sites.h"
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

  const std::size_t capacity = staged.out.size() * (size % 4) / 4;
  const std::size_t block = (size & 4) != 0 ? 512 : 4096;
  Outcome refused;
  std::uint64_t refused_digest = 0;
  std::size_t refused_count = 0;
  {
    MemoryReader again(file);
    fuzz::RefusingWriter stages_out(capacity, block, false);
    refused.result = lzh_dec_by_stages(again, stages_out, refused.failure);
    if (refused.result >= 0 && stages_out.error()) {
      refused.result = -1;
      refused.failure = Failure{ENOSPC, site::DEC_OUTPUT_FLUSH};
    }
    refused_count = stages_out.count();
    refused_digest = stages_out.digest();
  }
  for (unsigned threads : {1u, many.threads}) {
    for (bool can_roll_back : {true, false}) {
      LzhOptions options = many;
      options.threads = threads;
      MemoryReader again(file);
      fuzz::RefusingWriter restored(capacity, block, can_roll_back);
      Failure failure;
      const std::int32_t result = lzh_dec(again, restored, failure, options);
      ZUBO_FUZZ_CHECK(result == refused.result, result, refused.result);
      ZUBO_FUZZ_CHECK(failure.err_site == refused.failure.err_site, failure.err_site, refused.failure.err_site);
      ZUBO_FUZZ_CHECK(failure.err_errno == refused.failure.err_errno, failure.err_errno, refused.failure.err_errno);
      ZUBO_FUZZ_CHECK(restored.count() == refused_count, restored.count(), refused_count);
      ZUBO_FUZZ_CHECK(restored.digest() == refused_digest, restored.count(), threads);
    }
  }
  return 0;
}
