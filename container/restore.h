// Restoring: the bit stream behind the header back into bytes.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/scratch.h"
#include "common/byte_io.h"
#include "container/header.h"
#include "decoder/passes.h"

namespace zubo {

// Restores the bit stream that `in` holds from its current position into
// out: the result, the site of a failure and every output byte are those of
// the entropy decoder followed by the dictionary decoder.  Returns the
// number of bytes written, or -1 with failure filled; a failure of the bit
// stream leaves the output as it was.  The scratch file holds the
// compressed bytes of an input that can be read only once, where the output
// cannot take bytes back.  A seekable input is left right behind the last
// byte the decoder needed.
std::int32_t restore(ByteReader& in, ByteWriter& out, Scratch& scratch, const HeaderFields& header, Failure& failure,
                     const RestoreSettings& settings);

}  // namespace zubo
