#include "tokens/token_spool.h"

#include <algorithm>

namespace zubo {

TokenSpool::TokenSpool(Scratch* spill, std::size_t memory_bytes) : spill_(spill), memory_limit_(memory_bytes) {}

void TokenSpool::close_block() {
  if (writing_) {
    Block& b = memory_.back();
    b.size = static_cast<std::size_t>(pos_ - b.bytes.get());
    memory_used_ += b.size;
  }
  writing_ = false;
  pos_ = end_ = run_ = nullptr;
}

// Keeps memory within the budget by moving the oldest blocks, which follow
// those already on the scratch file, out to it.
bool TokenSpool::push(Block block) {
  memory_.push_back(std::move(block));
  while (spill_ != nullptr && memory_used_ > memory_limit_ && memory_.size() > 1) {
    Block& oldest = memory_.front();
    if (!spill_->writer().write(oldest.bytes.get() + oldest.begin, oldest.size)) return false;
    spilled_.push_back(oldest.size);
    spilled_counts_.push_back(oldest.counts);
    largest_spilled_ = std::max(largest_spilled_, oldest.size);
    memory_used_ -= oldest.size;
    if (spare_.size() < 2) spare_.push_back(std::move(oldest.bytes));
    memory_.pop_front();
  }
  return true;
}

bool TokenSpool::put_slow(bool literal, std::uint32_t a, std::uint32_t b) {
  std::size_t need = literal ? 2 : b <= 0xFFFF ? 3 : 6;
  if (static_cast<std::size_t>(end_ - pos_) < need) {
    close_block();
    Block block;
    block.bytes = allocate_pages(BLOCK_BYTES);
    pos_ = block.bytes.get();
    end_ = pos_ + BLOCK_BYTES;
    if (!push(std::move(block))) return false;
    writing_ = true;
  }
  if (literal) return put_literal(static_cast<std::uint8_t>(a));
  if (b <= 0xFFFF) return put_match(a, b);
  run_ = nullptr;
  pos_[0] = WIDE_MATCH_HEAD;
  pos_[1] = static_cast<std::uint8_t>(a);
  for (int i = 0; i < 4; ++i) pos_[2 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  pos_ += 6;
  return true;
}

bool TokenSpool::adopt(PageBuffer bytes, std::size_t begin, std::size_t size, const TokenCounts& counts) {
  close_block();
  if (size == 0) return true;
  memory_used_ += size;
  return push(Block{std::move(bytes), begin, size, std::make_shared<const TokenCounts>(counts)});
}

std::vector<const TokenCounts*> TokenSpool::block_counts() const {
  std::vector<const TokenCounts*> all;
  for (const auto& c : spilled_counts_) {
    if (!c) return {};
    all.push_back(c.get());
  }
  for (const Block& b : memory_) {
    if (!b.counts) return {};
    all.push_back(b.counts.get());
  }
  return all;
}

PageBuffer TokenSpool::recycle(std::size_t n) {
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->get_deleter().size >= n) {
      PageBuffer b = std::move(*it);
      spare_.erase(it);
      return b;
    }
  }
  return allocate_pages(n);
}

bool TokenSpool::rewind() {
  close_block();
  read_index_ = 0;
  if (spilled_.empty()) return true;
  for (auto& buffer : read_buffers_)
    if (!buffer) buffer = allocate_pages(largest_spilled_);
  return spill_->rewind();
}

bool TokenSpool::next_block(std::span<const std::uint8_t>& block) {
  block = {};
  std::size_t i = read_index_++;
  if (i < spilled_.size()) {
    std::uint8_t* into = read_buffers_[i % 2].get();
    if (spill_->reader().read(into, spilled_[i]) != spilled_[i]) return false;
    block = {into, spilled_[i]};
  } else if (i - spilled_.size() < memory_.size()) {
    const Block& b = memory_[i - spilled_.size()];
    block = {b.bytes.get() + b.begin, b.size};
  }
  return true;
}

}  // namespace zubo
