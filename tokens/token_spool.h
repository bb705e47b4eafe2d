// The token spool: the token stream between the dictionary encoder and the
// entropy encoder.
//
// The stream's defined form is 4 bytes per literal and 8 per match, which
// for an input without repeats is four times the input.  The spool keeps it
// far smaller: a run of literals is a count byte followed by the literal
// bytes themselves, and a match is one byte for its length and two for its
// distance.  An input without repeats thus costs barely more than its own
// size, and text about half of it.
//
// The spool is a list of blocks.  It keeps blocks in memory up to a budget
// and moves the oldest ones to the scratch file beyond it, so memory stays
// bounded whatever the input size, while a stream that fits (most do) never
// touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/page_buffer.h"
#include "common/scratch.h"
#include "tokens/token.h"

namespace zubo {

class TokenSpool {
 public:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
  static constexpr std::size_t DEFAULT_MEMORY = std::size_t{32} << 20;

  // Entry heads.
  static constexpr std::uint8_t MAX_RUN_HEAD = 0x7F;    // 0..0x7F: a run of head + 1 literals follows
  static constexpr std::uint8_t MATCH_HEAD = 0x80;      // 0x80 + length token, then a 16-bit distance token
  static constexpr std::uint8_t WIDE_MATCH_HEAD = 0xFD;  // length token, then a 32-bit distance token

  // Without a scratch file the spool grows in memory without bound.
  explicit TokenSpool(Scratch* spill = nullptr, std::size_t memory_bytes = DEFAULT_MEMORY);

  // Append a token; false if a block could not be moved to the scratch file.
  bool put_literal(std::uint8_t byte) {
    if (run_ != nullptr && *run_ < MAX_RUN_HEAD && pos_ != end_) {
      ++*run_;
      *pos_++ = byte;
      return true;
    }
    if (end_ - pos_ >= 2) {
      run_ = pos_;
      pos_[0] = 0;
      pos_[1] = byte;
      pos_ += 2;
      return true;
    }
    return put_slow(true, byte, 0);
  }
  bool put_match(std::uint32_t length_token, std::uint32_t distance_token) {
    if (distance_token <= 0xFFFF && end_ - pos_ >= 3) {
      run_ = nullptr;
      pos_[0] = static_cast<std::uint8_t>(MATCH_HEAD + length_token);
      pos_[1] = static_cast<std::uint8_t>(distance_token);
      pos_[2] = static_cast<std::uint8_t>(distance_token >> 8);
      pos_ += 3;
      return true;
    }
    return put_slow(false, length_token, distance_token);
  }

  // Appends a finished block of whole entries, bytes[begin, begin + size),
  // with the counts of its symbols; false if a block could not be moved to
  // the scratch file.
  bool adopt(PageBuffer bytes, std::size_t begin, std::size_t size, const TokenCounts& counts);

  // A buffer of at least n bytes for a block to be adopted later: one that
  // a block moved to the scratch file left behind if it is large enough (its
  // pages are already in memory), else a new one.
  PageBuffer recycle(std::size_t n);

  // Ends writing and starts reading from the first token; may be called
  // again to read once more.  False if the scratch file failed.
  bool rewind();

  // The next block, empty at the end; false on a read error.  Entries never
  // straddle blocks.  A block read back from the scratch file stays valid
  // until the second call after the one that gave it.
  bool next_block(std::span<const std::uint8_t>& block);

  // The symbol counts of every block in stream order, or an empty list when
  // some block was written token by token and has none.
  std::vector<const TokenCounts*> block_counts() const;

 private:
  struct Block {
    PageBuffer bytes;
    std::size_t begin = 0;
    std::size_t size = 0;
    std::shared_ptr<const TokenCounts> counts;  // null for a block written token by token
  };

  bool put_slow(bool literal, std::uint32_t a, std::uint32_t b);
  void close_block();
  bool push(Block block);

  Scratch* spill_;
  std::size_t memory_limit_;
  std::size_t memory_used_ = 0;
  std::deque<Block> memory_;          // in stream order, after those on the scratch file
  std::vector<std::size_t> spilled_;  // sizes of the blocks on the scratch file, in order
  std::vector<std::shared_ptr<const TokenCounts>> spilled_counts_;
  std::size_t largest_spilled_ = 0;
  std::vector<PageBuffer> spare_;     // buffers of blocks moved to the scratch file
  bool writing_ = false;              // the last block in memory takes put_literal and put_match
  std::uint8_t* pos_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::uint8_t* run_ = nullptr;  // head of the literal run that is still open
  PageBuffer read_buffers_[2];
  std::size_t read_index_ = 0;
};

}  // namespace zubo
