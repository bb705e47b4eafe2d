#include "common/write_behind.h"

#include <cerrno>
#include <system_error>

namespace zubo {

WriteBehind::~WriteBehind() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::run() {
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

bool WriteBehind::drain() {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (failed_) errno = failed_errno_;
  return !failed_;
}

bool WriteBehind::write(const std::uint8_t* data, std::size_t n) {
  if (!drain()) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return out_.write(data, n);  // no thread to spare: the write is made at once
    }
  }
  {
    std::lock_guard lock(mutex_);
    job_ = data;
    job_size_ = n;
    busy_ = true;
  }
  changed_.notify_all();
  return true;
}

}  // namespace zubo
