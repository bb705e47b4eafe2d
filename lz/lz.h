// The dictionary coder: input bytes <-> token stream.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/byte_io.h"
#include "tokens/token.h"
#include "tokens/token_spool.h"

namespace zubo {

// Bounds that keep every stream the encoder writes decodable: the header
// holds the input size as a signed 32-bit value and the token stream's
// length as an unsigned one.  Tests lower them to reach the limits quickly.
struct LzLimits {
  std::int64_t max_input = MAX_RAW_SIZE;
  std::int64_t max_token_bytes = MAX_TOKEN_BYTES;
  // Bytes each of the parses running at once takes in a round; tests lower
  // it to splice many jobs on small inputs.
  std::int64_t segment = std::int64_t{2} << 20;
  // The size the input announced, or -1: it sizes the buffers, nothing more.
  std::int64_t expected_size = -1;
};

struct LzEncodeResult {
  std::uint32_t token_bytes = 0;  // bytes of tokens written, 4 per literal and 8 per match
  std::int64_t bytes_read = 0;    // input bytes coded
  std::int32_t splices = 0;         // places where a job's parse met the next job's
  std::int32_t splices_missed = 0;  // places where they never met: the rest of the round was parsed again
};

// Reads `in` to its end, appends its token stream to `tokens_out` and counts
// the symbols into `counts`.  Returns 0, or -1 with `failure` filled.
// The parse runs on as many threads as `workers` allows, with the same
// tokens whatever their number; `progress` hears of the input consumed.
int lz_encode(ByteReader& in, TokenSpool& tokens_out, TokenCounts& counts, LzEncodeResult& result,
              Failure& failure, const LzLimits& limits, Workers& workers,
              const ProgressFn& progress = {});

}  // namespace zubo
