// The token spool: the token stream as it travels between the two stages.
//
// The stream's defined form is 4 bytes per token, but nearly every token
// fits in 16 bits (literal/length symbols are below 381, real distance
// tokens below 3965), so the spool keeps each token as one 16-bit unit and
// only an out-of-range value (which a damaged file or a hand-made stream can
// carry) as an escape unit followed by the value's two halves.  Halving the
// stream halves the memory traffic of both stages.
//
// The spool holds its units in memory up to a fixed budget and moves full
// blocks to the scratch file beyond it, so memory stays bounded whatever the
// input size, while a stream that fits (most do) never touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "container/scratch.h"

namespace zubo {

class TokenSpool {
 public:
  static constexpr std::uint16_t ESCAPE = 0xFFFF;
  static constexpr std::size_t DEFAULT_MEMORY = std::size_t{32} << 20;  // bytes

  // Without a scratch file the spool grows in memory without bound.
  explicit TokenSpool(Scratch* spill = nullptr, std::size_t memory_bytes = DEFAULT_MEMORY);

  // Appends one token; false if a block could not be moved to the scratch file.
  bool put(std::uint32_t token) {
    if (token < ESCAPE && pos_ != end_) {
      *pos_++ = static_cast<std::uint16_t>(token);
      return true;
    }
    return put_slow(token);
  }

  // Ends writing and starts reading from the first token; may be called
  // again to read once more.  False if the scratch file failed.
  bool rewind();

  // The next block of units, empty at the end.  False on a read error.
  // An escape and its two halves never straddle blocks.
  bool next_block(std::span<const std::uint16_t>& block);

  bool spilled() const { return !spill_sizes_.empty(); }

 private:
  bool put_slow(std::uint32_t token);
  bool spill_block();

  Scratch* spill_;
  std::vector<std::uint16_t> memory_;
  std::uint16_t* pos_;
  std::uint16_t* end_;
  std::vector<std::size_t> spill_sizes_;  // units in each block on the scratch file
  std::vector<std::uint16_t> read_buffer_;
  std::size_t read_index_ = 0;            // next block to read; one past the spilled ones is memory
};

// Walks a spool token by token, decoding escapes.
class TokenCursor {
 public:
  explicit TokenCursor(TokenSpool& spool) : spool_(spool) {}

  // False at the end of the stream; error() tells a failed read.
  bool next(std::uint32_t& token) {
    if (pos_ == end_ && !refill()) return false;
    token = *pos_++;
    if (token == TokenSpool::ESCAPE) {
      token = static_cast<std::uint32_t>(pos_[0]) | static_cast<std::uint32_t>(pos_[1]) << 16;
      pos_ += 2;
    }
    return true;
  }
  bool error() const { return error_; }

 private:
  bool refill();
  TokenSpool& spool_;
  const std::uint16_t* pos_ = nullptr;
  const std::uint16_t* end_ = nullptr;
  bool error_ = false;
};

}  // namespace zubo
