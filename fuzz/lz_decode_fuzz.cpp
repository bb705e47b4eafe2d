// Token replay on its own: arbitrary 32-bit tokens through lz_decode.
//
// Behind the entropy decoder the dictionary decoder only ever sees symbols
// below 512 and distances rebuilt from classes; fed directly it meets every
// value a scratch file could hold: negative lengths, literals far above the
// alphabet, distances of any size and sign.  The input is raw_size (4 bytes,
// least significant first) followed by the token stream.
//
// The harness replays the same tokens through a plain model of the format,
// an ever-growing byte vector in which a distance d copies the byte d back
// (4096 back for d = 0, the slot the window is about to overwrite) and any
// byte before the start reads as zero, and holds the decoder to it: the same
// bytes, the same count, and a failure exactly where the model has one.
#include <cstdint>
#include <span>
#include <vector>

#include "common/sites.h"
#include "fuzz/harness.h"
#include "lz/lz_reference.h"

namespace {

struct Model {
  std::int32_t result = 0;
  std::int32_t site = 0;
  std::vector<std::uint8_t> out;
};

std::uint32_t item(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Model replay(std::span<const std::uint8_t> tokens, std::int32_t raw_size) {
  Model m;
  std::size_t at = 0;
  auto next = [&](std::uint32_t& v) {
    if (tokens.size() - at < 4) return false;
    v = item(tokens.data() + at);
    at += 4;
    return true;
  };
  while (static_cast<std::int64_t>(m.out.size()) < raw_size) {
    std::uint32_t t;
    if (!next(t)) return {-1, zubo::site::TOKENS_RAN_OUT, m.out};
    auto token = static_cast<std::int32_t>(t);
    if (token >= zubo::LITERAL_BASE) {
      m.out.push_back(static_cast<std::uint8_t>(token - zubo::LITERAL_BASE));
      continue;
    }
    std::uint32_t dt;
    if (!next(dt)) return {-1, zubo::site::DISTANCE_TOKEN_MISSING, m.out};
    std::int64_t len = std::int64_t{token} + zubo::MIN_MATCH;
    if (len <= 0) continue;
    std::int64_t d = std::int64_t{static_cast<std::int32_t>(dt)} + zubo::DIST_BIAS;
    if (d < 0 || d > zubo::WINDOW_SIZE) return {-1, zubo::site::DISTANCE_OUTSIDE_WINDOW, m.out};
    if (d == 0) d = zubo::WINDOW_SIZE;
    for (std::int64_t k = 0; k < len; ++k) {
      std::int64_t from = static_cast<std::int64_t>(m.out.size()) - d;
      m.out.push_back(from < 0 ? 0 : m.out[static_cast<std::size_t>(from)]);
    }
  }
  m.result = static_cast<std::int32_t>(m.out.size());
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  if (size < 4) return 0;
  auto raw_size = static_cast<std::int32_t>(item(data));
  std::span<const std::uint8_t> tokens(data + 4, size - 4);

  std::vector<std::uint8_t> out;
  MemoryReader in(tokens);
  VectorWriter writer(out);
  Failure failure;
  std::int32_t result = lz_decode(in, writer, raw_size, failure);
  writer.flush();

  Model m = replay(tokens, raw_size);
  ZUBO_FUZZ_CHECK(result == m.result, result, m.result);
  if (result < 0) ZUBO_FUZZ_CHECK(failure.err_site == m.site, failure.err_site, m.site);
  ZUBO_FUZZ_CHECK(out.size() == m.out.size(), out.size(), m.out.size());
  for (std::size_t i = 0; i < out.size(); ++i) ZUBO_FUZZ_CHECK(out[i] == m.out[i], i, out[i]);
  return 0;
}
