// The pieces a streaming operation works on: input the caller offers and
// output room the caller lends, each with the position up to which the
// operation has used it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zubo {

// Bytes src[pos, size) are offered; the operation advances pos past what it
// has taken, and the caller keeps the rest for the next call.
struct StreamIn {
  const std::uint8_t* src = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t left() const { return size - pos; }
};

// Bytes dst[pos, size) may be written; the operation advances pos past what
// it has written.
struct StreamOut {
  std::uint8_t* dst = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t room() const { return size - pos; }
};

// What a step of a streaming operation returns.
inline constexpr int STREAM_MORE = 0;     // give more input, or more room
inline constexpr int STREAM_ENDED = 1;    // the operation has ended and succeeded; all output is out
inline constexpr int STREAM_FAILED = -1;  // the operation failed; its failure record says how

}  // namespace zubo
