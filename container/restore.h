// Decompression in one pass: code words to tokens to bytes.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/progress.h"
#include "common/stream.h"
#include "container/pending_output.h"

namespace zubo {

// Decodes the bit stream behind the header from in and replays its tokens
// into out until raw_size bytes are restored, exactly as the entropy decoder
// followed by the dictionary decoder would.  Returns the number of bytes
// written, or -1 with failure filled; a failure of the bit stream leaves the
// output as it was.  `progress` hears of the bytes consumed and restored.
std::int32_t restore(ByteReader& in, PendingOutput& out, std::int32_t raw_size, std::int32_t token_bytes,
                     Failure& failure, const ProgressFn& progress = {});

}  // namespace zubo
