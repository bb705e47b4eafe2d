// The reference decompression, stage after stage.  Not part of the
// shipped library.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/byte_io.h"

namespace zubo {

// Decompression as the format describes it, step by step: the reference
// entropy decoder writes every token (to memory), and only then does the
// reference dictionary decoder replay them.  Slow, and only for tests and
// fuzzers, which hold lzh_dec to it.
std::int32_t lzh_dec_by_stages(ByteReader& in, ByteWriter& out, Failure& failure);

}  // namespace zubo
