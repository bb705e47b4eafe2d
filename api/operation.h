// What every public call shares: the caller's settings in the container's
// terms, and the container's outcome in the caller's.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "container/lzh.h"
#include "zubo/zubo.h"

namespace zubo {

inline constexpr int MODE_COMPRESS = 0;
inline constexpr int MODE_DECOMPRESS = 1;

// total_in: the input's size where known, for the progress callback.
LzhOptions operation_options(const Options& options, std::uint64_t total_in);

// The outcome of an operation of the given mode: count on success, and the
// failure record after -1.
Result make_result(int mode, std::int32_t count, const Failure& failure);

}  // namespace zubo
