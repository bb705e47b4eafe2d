// The reference dictionary coder: the encoder and decoder exactly as the
// format defines them, over the ring window and its byte chains.  Slow and
// obviously faithful; the tests, fuzzers and benchmarks hold the fast
// coders against them.  They are not part of the shipped library.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/byte_io.h"
#include "lz/lz.h"

namespace zubo {

// The same parse by the exhaustive reference search, written as 4-byte
// tokens; the yardstick for the fast encoder.
int lz_encode_reference(ByteReader& in, ByteWriter& tokens_out, LzEncodeResult& result, Failure& failure,
                        const LzLimits& limits = {});

// Replays 4-byte tokens into `out` until at least raw_size bytes are
// written: the reference decoder.  Returns the number of bytes written, or -1
// with `failure` filled.
std::int32_t lz_decode(ByteReader& tokens_in, ByteWriter& out, std::int32_t raw_size, Failure& failure);

}  // namespace zubo
