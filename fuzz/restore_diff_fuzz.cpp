// Decompression of arbitrary bytes, two ways: the one-pass restorer zubo
// uses, against the format's own two stages run one after the other (the
// reference entropy decoder writing every token, then the reference
// dictionary decoder replaying them).
//
// The restorer interleaves the two stages and keeps each one's bookkeeping
// as the stage would; any input on which the two ways differ, in the
// result, the site of a failure or a single output byte, is a fault of the
// restorer.  The harness caps raw_size (rewriting the header before either
// way runs) so that a few hostile bytes cannot ask for gigabytes of output.
#include <cstdint>
#include <vector>

#include "container/lzh.h"
#include "container/lzh_reference.h"
#include "fuzz/harness.h"

namespace {

constexpr std::uint32_t RAW_SIZE_CAP = 1 << 20;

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
  if (file.size() >= 4) {
    std::uint32_t raw_size = file[0] | file[1] << 8 | file[2] << 16 | static_cast<std::uint32_t>(file[3]) << 24;
    if (static_cast<std::int32_t>(raw_size) > static_cast<std::int32_t>(RAW_SIZE_CAP)) {
      raw_size %= RAW_SIZE_CAP;
      for (int i = 0; i < 4; ++i) file[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(raw_size >> (8 * i));
    }
  }
  Outcome staged = by_stages(file);
  Outcome fused;
  MemoryReader in(file);
  VectorWriter out(fused.out);
  fused.result = lzh_dec(in, out, fused.failure);
  ZUBO_FUZZ_CHECK(fused.result == staged.result, fused.result, staged.result);
  ZUBO_FUZZ_CHECK(fused.failure.err_site == staged.failure.err_site, fused.failure.err_site, staged.failure.err_site);
  ZUBO_FUZZ_CHECK(fused.out.size() == staged.out.size(), fused.out.size(), staged.out.size());
  for (std::size_t i = 0; i < fused.out.size(); ++i) ZUBO_FUZZ_CHECK(fused.out[i] == staged.out[i], i, fused.out[i]);
  return 0;
}
