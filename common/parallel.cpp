#include "common/parallel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace zubo {

namespace {

unsigned cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

// How long a thread that runs out of work watches for more before it goes
// to sleep.  Work comes in rounds a few milliseconds long, with a little
// serial work between them (settling speculative ranges, handing a block
// to be written, splicing parses, reading input).  A thread put to sleep
// there is woken a moment later, and the kernel tends to wake it on the
// core of the thread that woke it, where the two take turns while the
// other core idles: `perf sched` showed the second core idle for half of
// a two-thread restore of 31.6 MB.  Watching for a round's length keeps
// each thread on its own core; the cost is at most this much CPU per wait
// where no work comes.  Measured on two cores, whole process, 15 to 21
// alternated pairs against sleeping at once: restoring the mix into a file
// takes 0.90x the wall time (for 1.10x the CPU), into a pipe 0.94x;
// compressing it stays within the noise (0.94x to 1.03x).
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::milliseconds(2);

}  // namespace

unsigned threads_for_setting(unsigned setting) { return setting == 0 ? cores() : std::min(setting, cores()); }

Workers::Workers(unsigned threads, ThreadStarter starter)
    : threads_(threads != 0 ? threads : cores()), starter_(std::move(starter)) {}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    events_.fetch_add(1, std::memory_order_release);
  }
  work_.notify_all();
  for (std::thread& t : pool_) t.join();
}

std::size_t Workers::started() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

void Workers::start_for(std::size_t n) {
  if (n < 2) return;
  std::lock_guard lock(mutex_);
  start_threads(n - 1);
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
  if (--batch.unfinished == 0) {
    events_.fetch_add(1, std::memory_order_release);
    done_.notify_all();
  }
  return true;
}

void Workers::spin_before_sleep(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t seen = events_.load(std::memory_order_acquire);
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEP;
  for (unsigned i = 1; events_.load(std::memory_order_acquire) == seen; ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

void Workers::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_ == nullptr && !stopping_) spin_before_sleep(lock);
    work_.wait(lock, [this] { return queue_ != nullptr || stopping_; });
    if (queue_ == nullptr) return;
    run_one(*queue_, lock);
  }
}

void Workers::finish(Batch& batch, std::unique_lock<std::mutex>& lock) {
  if (batch.unfinished != 0) spin_before_sleep(lock);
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
  events_.fetch_add(1, std::memory_order_release);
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
