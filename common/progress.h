// Progress of a long operation: input bytes consumed and output bytes
// produced so far, told to whoever asked now and then (a progress line).
// It is called on the operation's own thread, between large blocks, so an
// empty callback costs one test per block.
#pragma once

#include <cstdint>
#include <functional>

namespace zubo {

using ProgressFn = std::function<void(std::uint64_t bytes_in, std::uint64_t bytes_out)>;

inline void report(const ProgressFn& progress, std::uint64_t bytes_in, std::uint64_t bytes_out) {
  if (progress) progress(bytes_in, bytes_out);
}

}  // namespace zubo
