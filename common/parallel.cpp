#include "common/parallel.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zubo {

namespace {

unsigned cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

}  // namespace

Workers::Workers(unsigned threads, ThreadStarter starter)
    : threads_(threads != 0 ? threads : cores()), starter_(std::move(starter)) {}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : pool_) t.join();
}

std::size_t Workers::started() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

void Workers::start_threads(std::size_t wanted) {
  wanted = std::min<std::size_t>(wanted, threads_ - 1);
  if (refused_ || pool_.size() >= wanted) return;
  const int saved_errno = errno;
  try {
    pool_.reserve(wanted);
    while (pool_.size() < wanted)
      pool_.push_back(starter_ ? starter_([this] { serve(); }) : std::thread([this] { serve(); }));
  } catch (const std::system_error&) {
    refused_ = true;  // the threads already running do the work
  }
  errno = saved_errno;
}

void Workers::unqueue(Batch& batch) {
  for (Batch** link = &queue_; *link != nullptr; link = &(*link)->queued_next) {
    if (*link == &batch) {
      *link = batch.queued_next;
      batch.queued_next = nullptr;
      return;
    }
  }
}

bool Workers::run_one(Batch& batch, std::unique_lock<std::mutex>& lock) {
  if (batch.next == batch.n) return false;
  const std::size_t i = batch.next++;
  if (batch.next == batch.n) unqueue(batch);
  lock.unlock();
  std::exception_ptr thrown;
  try {
    batch.call(batch.task, i);
  } catch (...) {
    thrown = std::current_exception();
  }
  lock.lock();
  if (thrown && !batch.error) {
    batch.error = thrown;
    // The round has failed: what has not begun is skipped.
    if (batch.next != batch.n) {
      batch.unfinished -= batch.n - batch.next;
      batch.next = batch.n;
      unqueue(batch);
    }
  }
  if (--batch.unfinished == 0) done_.notify_all();
  return true;
}

void Workers::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return queue_ != nullptr || stopping_; });
    if (queue_ == nullptr) return;
    run_one(*queue_, lock);
  }
}

void Workers::finish(Batch& batch, std::unique_lock<std::mutex>& lock) {
  done_.wait(lock, [&] { return batch.unfinished == 0; });
  if (batch.error) std::rethrow_exception(std::exchange(batch.error, nullptr));
}

void Workers::run(Batch& batch, bool join) {
  std::unique_lock lock(mutex_);
  start_threads(join ? batch.n - 1 : 1);
  if (pool_.empty()) {
    // No thread to hand anything to: everything here, in order.
    while (run_one(batch, lock)) {
    }
    finish(batch, lock);
    return;
  }
  Batch** link = &queue_;
  while (*link != nullptr) link = &(*link)->queued_next;
  *link = &batch;
  if (batch.n == 1)
    work_.notify_one();
  else
    work_.notify_all();
  if (!join) return;
  while (run_one(batch, lock)) {
  }
  finish(batch, lock);
}

void Workers::start(Background& into, std::function<void()> task) {
  into.pool_ = this;
  into.task_ = std::move(task);
  into.batch_.emplace(1, [](void* f, std::size_t) { (*static_cast<std::function<void()>*>(f))(); }, &into.task_);
  try {
    run(*into.batch_, false);
  } catch (...) {
    into.batch_.reset();  // it ran at once, and threw: the caller hears of it now
    throw;
  }
}

void Workers::Background::wait() {
  if (!batch_) return;
  std::unique_lock lock(pool_->mutex_);
  try {
    pool_->finish(*batch_, lock);
  } catch (...) {
    batch_.reset();
    throw;
  }
  batch_.reset();
}

Workers::Background::~Background() {
  if (!batch_) return;
  std::unique_lock lock(pool_->mutex_);
  pool_->done_.wait(lock, [&] { return batch_->unfinished == 0; });
  // What the task threw is lost with it: whoever wanted to hear of it
  // waited for it.
}

}  // namespace zubo
