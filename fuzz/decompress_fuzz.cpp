// Decompression of arbitrary bytes: the whole of lzh_dec, header, stored
// trees, code words and token replay, exactly as the program runs it, in
// each of its three ways: in one pass into an output that can take bytes
// back, and checked first, then replayed, into one that cannot, reading the
// input twice or (an input read only once) through the scratch file.
//
// Whatever the bytes, decompression must end, must stay inside its memory,
// and must end in one of two ways: a failure with a site code that names a
// fault of the data, or a success whose count agrees with the header (at
// least raw_size, less than one match more; 0 for a raw_size of 0 or less)
// and with the bytes that really reached the output.  The three ways must
// end alike, to the last output byte.  A success must also not depend on
// anything past the last byte the decoder read: the input is left right
// there, and the same file cut there decodes to the same count.  Only the
// output writer can refuse (past the harness's cap), and only then may a
// write failure appear.
#include <cstdint>
#include <span>

#include "common/sites.h"
#include "container/lzh.h"
#include "fuzz/harness.h"

namespace {

enum class Way { ONE_PASS, READ_TWICE, SPILLED };

struct Decoded {
  std::int32_t result;
  zubo::Failure failure;
  std::size_t written;
  std::uint64_t digest;
  bool refused;
  std::size_t consumed;  // where the input was left, when it can be read again
};

Decoded decode(std::span<const std::uint8_t> bytes, Way way) {
  zubo::fuzz::CountingWriter out(way == Way::ONE_PASS);
  Decoded d{};
  if (way == Way::SPILLED) {
    zubo::fuzz::OnceReader in(bytes);
    d.result = zubo::lzh_dec(in, out, d.failure);
  } else {
    zubo::MemoryReader in(bytes);
    d.result = zubo::lzh_dec(in, out, d.failure);
    d.consumed = bytes.size() - in.available();
  }
  d.written = out.count;
  d.digest = out.digest();
  d.refused = out.refused;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  std::span<const std::uint8_t> bytes(data, size);
  const Decoded d = decode(bytes, Way::ONE_PASS);
  for (Way way : {Way::READ_TWICE, Way::SPILLED}) {
    const Decoded other = decode(bytes, way);
    ZUBO_FUZZ_CHECK(other.result == d.result, other.result, d.result);
    ZUBO_FUZZ_CHECK(other.failure.err_site == d.failure.err_site, other.failure.err_site, d.failure.err_site);
    ZUBO_FUZZ_CHECK(other.written == d.written, other.written, d.written);
    ZUBO_FUZZ_CHECK(other.digest == d.digest, static_cast<int>(way), d.written);
    if (way == Way::READ_TWICE && d.result >= 0) ZUBO_FUZZ_CHECK(other.consumed == d.consumed, other.consumed, d.consumed);
  }
  if (d.result < 0) {
    ZUBO_FUZZ_CHECK(d.result == -1, d.result, 0);
    const std::int32_t s = d.failure.err_site;
    bool data_fault = fuzz::one_of(s, {site::BIT_STREAM_ENDED, site::READ_RAW_SIZE, site::READ_TOKEN_BYTES,
                                       site::TOKENS_RAN_OUT, site::DISTANCE_TOKEN_MISSING, site::DISTANCE_OUTSIDE_WINDOW,
                                       site::TREE_TOO_LARGE, site::SINGLE_LEAF_WITHOUT_END});
    bool cap_reached = d.refused && fuzz::one_of(s, {site::WRITE_LITERAL_BYTE, site::WRITE_MATCH_BYTE,
                                                     site::DEC_OUTPUT_FLUSH});
    ZUBO_FUZZ_CHECK(data_fault || cap_reached, s, d.refused);
    ZUBO_FUZZ_CHECK(!data_fault || d.failure.err_errno == 0, s, d.failure.err_errno);
    return 0;
  }
  ZUBO_FUZZ_CHECK(size >= 8, size, d.result);
  auto raw_size = static_cast<std::int32_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                            std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
  ZUBO_FUZZ_CHECK(static_cast<std::size_t>(d.result) == d.written, d.result, d.written);
  if (raw_size <= 0) {
    ZUBO_FUZZ_CHECK(d.result == 0, d.result, raw_size);
  } else {
    ZUBO_FUZZ_CHECK(d.result >= raw_size && d.result - raw_size < 128, d.result, raw_size);
  }
  // The bytes behind the last one read cannot have mattered.
  const Decoded cut = decode(bytes.first(d.consumed), Way::ONE_PASS);
  ZUBO_FUZZ_CHECK(cut.result == d.result, cut.result, d.result);
  ZUBO_FUZZ_CHECK(cut.written == d.written, cut.written, d.written);
  ZUBO_FUZZ_CHECK(cut.digest == d.digest, cut.written, d.written);
  return 0;
}
