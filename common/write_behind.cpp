#include "common/write_behind.h"

#include <cerrno>
#include <system_error>
#include <utility>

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
    bool ok = false;
    std::exception_ptr thrown;
    try {
      ok = out_.write(data, n);
    } catch (...) {
      thrown = std::current_exception();
    }
    int error_number = errno;
    lock.lock();
    if (thrown && !thrown_ && !failed_) thrown_ = thrown;
    if (!ok && !failed_) {
      failed_ = true;
      failed_errno_ = thrown ? ENOMEM : error_number;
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
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  if (failed_) errno = failed_errno_;
  return !failed_;
}

bool WriteBehind::write(const std::uint8_t* data, std::size_t n, bool last) {
  if (!drain()) return false;
  if (last || !use_thread_) return out_.write(data, n);
  if (!thread_.joinable()) {
    const int saved_errno = errno;  // a thread that cannot be had is no failure
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      errno = saved_errno;
      use_thread_ = false;
      return out_.write(data, n);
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
