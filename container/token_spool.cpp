/*
 * Keeps a token stream in byte blocks of a fixed size, in memory up to a count of blocks. Past
 * that count, when a scratch file is given, start_block writes the oldest block to it and reuses
 * that buffer. rewind records the last block's fill before next_block hands back the spilled
 * blocks in order, then those still in memory.
 */
#include "container/token_spool.h"

namespace zubo {

// Example: 32 MiB of memory in 1 MiB blocks gives 32 blocks; the count is at least 1 and a block
// at least 16 bytes.
TokenSpool::TokenSpool(Scratch* spill, std::size_t memory_bytes, std::size_t block_bytes)
    : spill_(spill), memory_blocks_(memory_bytes / block_bytes < 1 ? 1 : memory_bytes / block_bytes),
      block_bytes_(block_bytes < 16 ? 16 : block_bytes) {}

bool TokenSpool::start_block() {
  // A block's size is known only when writing leaves it.
  if (!memory_.empty()) memory_.back().size = static_cast<std::size_t>(pos_ - memory_.back().bytes.get());
  Block block;
  if (spill_ != nullptr && memory_.size() >= memory_blocks_) {
    // The oldest block in memory follows the last one on the scratch file.
    Block& oldest = memory_.front();
    if (!spill_->writer().write(oldest.bytes.get(), oldest.size)) return false;
    spilled_.push_back(oldest.size);
    block.bytes = std::move(oldest.bytes);
    memory_.pop_front();
  } else {
    // Not value-initialised: pages are touched only as tokens fill them.
    block.bytes.reset(new std::uint8_t[block_bytes_]);
  }
  memory_.push_back(std::move(block));
  pos_ = memory_.back().bytes.get();
  end_ = pos_ + block_bytes_;
  run_ = nullptr;
  return true;
}

bool TokenSpool::put_slow(bool literal, std::uint32_t a, std::uint32_t b) {
  // A match whose b exceeds 0xFFFF takes six bytes: a head byte, a, then b low byte first.
  std::size_t need = literal ? 2 : b <= 0xFFFF ? 3 : 6;
  if (static_cast<std::size_t>(end_ - pos_) < need && !start_block()) return false;
  if (literal) return put_literal(static_cast<std::uint8_t>(a));
  if (b <= 0xFFFF) return put_match(a, b);
  run_ = nullptr;
  pos_[0] = WIDE_MATCH_HEAD;
  pos_[1] = static_cast<std::uint8_t>(a);
  for (int i = 0; i < 4; ++i) pos_[2 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  pos_ += 6;
  return true;
}

bool TokenSpool::rewind() {
  if (!memory_.empty()) memory_.back().size = static_cast<std::size_t>(pos_ - memory_.back().bytes.get());
  run_ = nullptr;
  read_index_ = 0;
  if (spilled_.empty()) return true;
  if (!read_buffer_) read_buffer_.reset(new std::uint8_t[block_bytes_]);
  return spill_->rewind();
}

bool TokenSpool::next_block(std::span<const std::uint8_t>& block) {
  block = {};
  std::size_t i = read_index_++;
  if (i < spilled_.size()) {
    // A short read counts as a failure; past the last block the span stays empty and the call
    // still succeeds.
    if (spill_->reader().read(read_buffer_.get(), spilled_[i]) != spilled_[i]) return false;
    block = {read_buffer_.get(), spilled_[i]};
  } else if (i - spilled_.size() < memory_.size()) {
    const Block& b = memory_[i - spilled_.size()];
    block = {b.bytes.get(), b.size};
  }
  return true;
}

}  // namespace zubo
