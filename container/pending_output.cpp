#include "container/pending_output.h"

#include <algorithm>

namespace zubo {

PendingOutput::PendingOutput(ByteWriter& out, Scratch& scratch, std::size_t memory_bytes)
    : out_(out), scratch_(scratch), direct_(out.can_roll_back()), memory_left_(memory_bytes) {}

PendingOutput::~PendingOutput() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

// The writer thread's loop: wait for a block, write it, report.
void PendingOutput::write_behind() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return job_ != nullptr || stopping_; });
    if (job_ == nullptr) return;
    const std::uint8_t* data = job_;
    std::size_t n = job_size_;
    lock.unlock();
    bool ok = out_.write(data, n);
    int error_number = errno;
    lock.lock();
    if (!ok && !failed_) {
      failed_ = true;
      failed_errno_ = error_number;
    }
    job_ = nullptr;
    busy_ = false;
    changed_.notify_all();
  }
}

bool PendingOutput::drain() {
  if (!writer_.joinable()) return !failed_;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (failed_) errno = failed_errno_;
  return !failed_;
}

bool PendingOutput::write(const std::uint8_t* data, std::size_t n) {
  if (direct_) {
    if (!drain()) return false;
    if (!writer_.joinable()) writer_ = std::thread([this] { write_behind(); });
    {
      std::lock_guard lock(mutex_);
      job_ = data;
      job_size_ = n;
      busy_ = true;
    }
    changed_.notify_all();
    return true;
  }
  if (!spilled_ && n <= memory_left_) {
    held_.emplace_back(data, data + n);
    memory_left_ -= n;
    return true;
  }
  spilled_ = true;  // from here on, in order behind what memory holds
  return scratch_.writer().write(data, n);
}

bool PendingOutput::commit() {
  if (direct_) return drain();
  for (const auto& chunk : held_)
    if (!out_.write(chunk.data(), chunk.size())) return false;
  held_.clear();
  if (!spilled_) return true;
  if (!scratch_.rewind()) return false;
  ByteReader& in = scratch_.reader();
  while (in.refill()) {
    if (!out_.write(in.data(), in.available())) return false;
    in.skip(in.available());
  }
  return !in.error();
}

void PendingOutput::abort() {
  if (direct_) {
    drain();
    out_.roll_back();
  } else {
    held_.clear();
  }
}

}  // namespace zubo
