/*
 * Blocks are adopted in stream order into a deque. push() moves the oldest ones to the scratch
 * file while memory is over budget, recording their sizes and counts there. Readers then walk the
 * spilled blocks first and the in-memory ones after them, through one read_index_. Buffers left
 * behind by spilled blocks are kept for recycle().
 */
#include "tokens/token_spool.h"

#include <algorithm>

namespace zubo {

TokenSpool::TokenSpool(Scratch* spill, std::size_t memory_bytes) : spill_(spill), memory_limit_(memory_bytes) {}

// Keeps memory within the budget by moving the oldest blocks, which follow
// those already on the scratch file, out to it.
bool TokenSpool::push(Block block) {
  memory_.push_back(std::move(block));
  // At least one block stays in memory, so a single block larger than the budget is kept rather
  // than written out.
  while (spill_ != nullptr && memory_used_ > memory_limit_ && memory_.size() > 1) {
    Block& oldest = memory_.front();
    if (!spill_->writer().write(oldest.bytes.get() + oldest.begin, oldest.size)) return false;
    spilled_.push_back(oldest.size);
    spilled_counts_.push_back(oldest.counts);
    largest_spilled_ = std::max(largest_spilled_, oldest.size);
    memory_used_ -= oldest.size;
    // Beyond spare_limit_, the buffer is freed when its block is popped.
    if (spare_.size() < spare_limit_) spare_.push_back(std::move(oldest.bytes));
    memory_.pop_front();
  }
  return true;
}

bool TokenSpool::adopt(PageBuffer bytes, std::size_t begin, std::size_t size, const TokenCounts& counts) {
  // Empty blocks are dropped, because readers take an empty block as the end of the stream.
  if (size == 0) return true;
  memory_used_ += size;
  return push(Block{std::move(bytes), begin, size, std::make_shared<const TokenCounts>(counts)});
}

std::vector<const TokenCounts*> TokenSpool::block_counts() const {
  std::vector<const TokenCounts*> all;
  for (const auto& c : spilled_counts_) all.push_back(c.get());
  for (const Block& b : memory_) all.push_back(b.counts.get());
  return all;
}

PageBuffer TokenSpool::recycle(std::size_t n) {
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    // Takes the first spare that is large enough, not the smallest.
    if (it->get_deleter().size >= n) {
      PageBuffer b = std::move(*it);
      spare_.erase(it);
      return b;
    }
  }
  return allocate_pages(n);
}

bool TokenSpool::rewind() {
  read_index_ = 0;
  if (spilled_.empty()) return true;
  return spill_->rewind();
}

bool TokenSpool::next_block(std::span<const std::uint8_t>& block) {
  // Calls i and i + 2 share a buffer, which is why a block stays valid until the second call after
  // it.
  return next_block(block, read_buffers_[read_index_ % 2]);
}

bool TokenSpool::next_block(std::span<const std::uint8_t>& block, PageBuffer& into) {
  block = {};
  std::size_t i = read_index_++;
  if (i < spilled_.size()) {
    // Sizing for largest_spilled_ means any later spilled block fits, so each buffer is allocated
    // at most once per pass.
    if (!into || into.get_deleter().size < spilled_[i]) into = allocate_pages(largest_spilled_);
    if (spill_->reader().read(into.get(), spilled_[i]) != spilled_[i]) return false;
    block = {into.get(), spilled_[i]};
  } else if (i - spilled_.size() < memory_.size()) {
    const Block& b = memory_[i - spilled_.size()];
    block = {b.bytes.get() + b.begin, b.size};
  }
  return true;
}

}  // namespace zubo
