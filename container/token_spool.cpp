#include "container/token_spool.h"

namespace zubo {

TokenSpool::TokenSpool(Scratch* spill, std::size_t memory_bytes)
    : spill_(spill), memory_(spill != nullptr ? memory_bytes / 2 : 1 << 16) {
  pos_ = memory_.data();
  end_ = memory_.data() + memory_.size();
}

bool TokenSpool::put_slow(std::uint32_t token) {
  std::size_t need = token < ESCAPE ? 1 : 3;
  if (static_cast<std::size_t>(end_ - pos_) < need) {
    if (spill_ != nullptr) {
      if (!spill_block()) return false;
    } else {
      std::size_t used = static_cast<std::size_t>(pos_ - memory_.data());
      memory_.resize(memory_.size() * 2);
      pos_ = memory_.data() + used;
      end_ = memory_.data() + memory_.size();
    }
  }
  if (need == 1) {
    *pos_++ = static_cast<std::uint16_t>(token);
  } else {
    *pos_++ = ESCAPE;
    *pos_++ = static_cast<std::uint16_t>(token);
    *pos_++ = static_cast<std::uint16_t>(token >> 16);
  }
  return true;
}

bool TokenSpool::spill_block() {
  std::size_t units = static_cast<std::size_t>(pos_ - memory_.data());
  if (!spill_->writer().write(memory_.data(), units * sizeof(std::uint16_t))) return false;
  spill_sizes_.push_back(units);
  pos_ = memory_.data();
  return true;
}

bool TokenSpool::rewind() {
  read_index_ = 0;
  if (spilled()) {
    read_buffer_.resize(memory_.size());
    return spill_->rewind();
  }
  return true;
}

bool TokenSpool::next_block(std::span<const std::uint16_t>& block) {
  if (read_index_ < spill_sizes_.size()) {
    std::size_t units = spill_sizes_[read_index_++];
    ByteReader& in = spill_->reader();
    auto* dst = reinterpret_cast<std::uint8_t*>(read_buffer_.data());
    std::size_t want = units * sizeof(std::uint16_t);
    if (in.read(dst, want) != want) return false;
    block = std::span<const std::uint16_t>(read_buffer_.data(), units);
    return true;
  }
  if (read_index_ == spill_sizes_.size()) {
    ++read_index_;
    block = std::span<const std::uint16_t>(memory_.data(), static_cast<std::size_t>(pos_ - memory_.data()));
    return true;
  }
  block = {};
  return true;
}

bool TokenCursor::refill() {
  std::span<const std::uint16_t> block;
  if (!spool_.next_block(block)) {
    error_ = true;
    return false;
  }
  if (block.empty()) return false;
  pos_ = block.data();
  end_ = block.data() + block.size();
  return true;
}

}  // namespace zubo
