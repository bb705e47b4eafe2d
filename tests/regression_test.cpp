// Inputs that once broke a decoder, kept so that no later change breaks it
// again.
//
// Each row is a sound file that the hardening work found a decoder getting
// wrong: how the input is made, and why it is hard.  The check is the plain
// promise, every byte back and the count that says so; the sanitizer build
// of the suite is what catches a decoder that reads or writes outside its
// buffers on the way.
#include <gtest/gtest.h>

#include "tests/support.h"

namespace zubo::test {
namespace {

TEST(Regression, SoundFilesThatOnceBrokeADecoderRoundTrip) {
  struct Case {
    const char* fault;
    Bytes input;
  };
  const Case cases[] = {
      // Restoring in blocks of 1 MiB: a run of long matches (a random block
      // repeated) let a fast path stop past the end of a block and the next
      // match be copied beyond the buffer before the block was handed on.
      {"long matches across the first 1 MiB of output", repeated_block(1000, 1100000, 11)},
      {"long matches across two 1 MiB blocks, short period", repeated_block(100, 2200000, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Outcome packed = compress(c.input);
    ASSERT_GE(packed.result, 0);
    Outcome restored = decompress(packed.out);
    EXPECT_EQ(restored.result, static_cast<std::int32_t>(c.input.size()));
    EXPECT_TRUE(restored.out == c.input);
  }
}

}  // namespace
}  // namespace zubo::test
