// The dictionary coder: input bytes <-> token stream.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/stream.h"
#include "container/token.h"

namespace zubo {

// Bounds that keep every stream the encoder writes decodable: the header
// holds the input size as a signed 32-bit value and the token stream's
// length as an unsigned one.  Tests lower them to reach the limits quickly.
struct LzLimits {
  std::int64_t max_input = MAX_RAW_SIZE;
  std::int64_t max_token_bytes = MAX_TOKEN_BYTES;
};

struct LzEncodeResult {
  std::uint32_t token_bytes = 0;  // bytes of tokens written
  std::int64_t bytes_read = 0;    // input bytes coded
};

// Reads `in` to its end and writes its token stream to `tokens_out`.
// Returns 0, or -1 with `failure` filled.
int lz_encode(ByteReader& in, ByteWriter& tokens_out, LzEncodeResult& result, Failure& failure,
              const LzLimits& limits = {});

// Replays tokens into `out` until at least raw_size bytes are written.
// Returns the number of bytes written, or -1 with `failure` filled.
std::int32_t lz_decode(ByteReader& tokens_in, ByteWriter& out, std::int32_t raw_size, Failure& failure);

}  // namespace zubo
