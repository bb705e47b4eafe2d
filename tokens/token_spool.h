// The token spool: the token stream between the dictionary encoder and the
// entropy encoder.
//
// The stream's defined form is 4 bytes per literal and 8 per match, which
// for an input without repeats is four times the input.  The spool holds
// the compact entries of tokens/spool_entry.h instead: an input without
// repeats costs barely more than its own size, and text about half of it.
//
// Writers hand over whole blocks of entries, each with the counts of its
// symbols: the entropy encoder builds its trees from the counts, and knows
// from them how many bits each block will take before it codes any.  The
// spool keeps blocks in memory up to a budget and moves the oldest ones to
// the scratch file beyond it, so memory stays bounded whatever the input
// size, while a stream that fits (most do) never touches the disk.
#pragma once

#include <algorithm>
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
  static constexpr std::size_t DEFAULT_MEMORY = std::size_t{32} << 20;

  // Without a scratch file the spool grows in memory without bound.
  explicit TokenSpool(Scratch* spill = nullptr, std::size_t memory_bytes = DEFAULT_MEMORY);

  // Appends a finished block of whole entries, bytes[begin, begin + size),
  // with the counts of its symbols; false if a block could not be moved to
  // the scratch file.
  bool adopt(PageBuffer bytes, std::size_t begin, std::size_t size, const TokenCounts& counts);

  // A buffer of at least n bytes for a block to be adopted later: one that
  // a block moved to the scratch file left behind if it is large enough (its
  // pages are already in memory), else a new one.
  PageBuffer recycle(std::size_t n);
  // Keeps up to n buffers of blocks moved to the scratch file for recycle():
  // as many as the writer fills at once.
  void keep_spares(std::size_t n) { spare_limit_ = std::max(spare_limit_, n); }

  // Ends writing and starts reading from the first block; may be called
  // again to read once more.  False if the scratch file failed.
  bool rewind();

  // The next block, empty at the end; false on a read error.  Entries never
  // straddle blocks.  A block read back from the scratch file stays valid
  // until the second call after the one that gave it.
  bool next_block(std::span<const std::uint8_t>& block);
  // The same, but a block on the scratch file is read into `into` (made
  // larger if it must be), and stays valid while `into` is left alone: a
  // reader that holds many blocks at once gives each a buffer of its own.
  bool next_block(std::span<const std::uint8_t>& block, PageBuffer& into);

  // The symbol counts of every block, in stream order.
  std::vector<const TokenCounts*> block_counts() const;

 private:
  struct Block {
    PageBuffer bytes;
    std::size_t begin = 0;
    std::size_t size = 0;
    std::shared_ptr<const TokenCounts> counts;
  };

  bool push(Block block);

  Scratch* spill_;
  std::size_t memory_limit_;
  std::size_t memory_used_ = 0;
  std::deque<Block> memory_;          // in stream order, after those on the scratch file
  std::vector<std::size_t> spilled_;  // sizes of the blocks on the scratch file, in order
  std::vector<std::shared_ptr<const TokenCounts>> spilled_counts_;
  std::size_t largest_spilled_ = 0;
  std::vector<PageBuffer> spare_;     // buffers of blocks moved to the scratch file
  std::size_t spare_limit_ = 2;
  PageBuffer read_buffers_[2];
  std::size_t read_index_ = 0;
};

}  // namespace zubo
