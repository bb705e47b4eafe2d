// The threads of one operation: a pool made once, used round after round.
//
// The coders split their hottest loops into independent pieces of work: a
// round of parses, a round of blocks to code.  An operation owns one
// Workers object, made from the caller's thread setting, and runs every
// round through it.  Its threads start when the first round that can use
// them comes, or a little earlier where the operation already knows such
// a round will come (an input that announces a large size), never for a
// small file (starting a thread costs more than coding a kilobyte), and
// then wait between rounds instead of ending: a thread per round would
// cost its start, its stack's fresh pages and its end every time.  A waiting thread watches for the
// next round for a moment before it sleeps, so that it is not woken on
// the core of the thread that wakes it.
//
// The caller's thread always takes part in its own round, so a round
// finishes even when every thread of the pool is busy elsewhere (writing
// behind) or none could be had.  A platform that cannot start one more
// thread is no reason to fail: the pool keeps the threads it has, and the
// errno the attempt left is forgotten, since no failure line may show it.
// Which thread runs which piece never changes what the piece computes, so
// the bytes are the same with any number of threads.
//
// What a piece throws (memory running out) is caught where it ran and
// thrown again on the thread that started the round, where the operation
// turns it into a failure, instead of ending the process; pieces of that
// round not yet begun are skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zubo {

// The threads an operation runs for a caller's setting, which is the most
// it may run (0: one per core the machine offers).  More than one per core
// would only take turns on the cores, so the setting is held to the
// cores; a pool made with a count of its own (the tests force splits of 1
// to 8 threads on any machine) runs exactly that many.
unsigned threads_for_setting(unsigned setting);

class Workers {
 public:
  // Starts a thread that runs `body`, or throws std::system_error as
  // std::thread does when the platform has none to give.  Empty: std::thread.
  // Tests give one that refuses.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // threads: the most the operation may run at once, its caller's included;
  // 0 for one per core the machine offers.
  explicit Workers(unsigned threads, ThreadStarter starter = {});
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The setting: how many threads a round may use, the caller's included.
  unsigned count() const { return threads_; }
  bool parallel() const { return threads_ > 1; }
  // Threads of the pool actually running (fewer than count() - 1 before
  // the first round, or where the platform refused more).
  std::size_t started() const;

  // Starts the threads a round of n pieces will want, ahead of the round:
  // an operation that knows it will split its work lets them come up (and
  // settle on cores of their own) while it reads its first input.
  void start_for(std::size_t n);

  // Runs task(i) for every i in [0, n), spread over the caller's thread and
  // the pool's, and returns once all have run.  Throws again the first
  // exception a task threw.
  template <class Task>
  void for_each(std::size_t n, Task&& task) {
    if (n == 0) return;
    if (n == 1 || threads_ == 1) {
      for (std::size_t i = 0; i < n; ++i) task(i);
      return;
    }
    Batch batch(n, [](void* f, std::size_t i) { (*static_cast<std::remove_reference_t<Task>*>(f))(i); },
                const_cast<void*>(static_cast<const void*>(&task)));
    run(batch, true);
  }

  // One task that runs on a thread of the pool while the caller goes on.
  class Background;
  // Starts `task` on a thread of the pool; with no thread to be had, runs
  // it at once.  `into` must hold no task still pending.
  void start(Background& into, std::function<void()> task);

 private:
  struct Batch {
    using Call = void (*)(void*, std::size_t);
    Batch(std::size_t count, Call call_fn, void* task_ptr)
        : n(count), unfinished(count), call(call_fn), task(task_ptr) {}
    const std::size_t n;
    std::size_t next = 0;      // the next index to hand out
    std::size_t unfinished;    // indices not yet run or skipped
    Call call;
    void* task;
    std::exception_ptr error;  // the first thing a task threw
    Batch* queued_next = nullptr;
  };

 public:
  // The handle of a task started in the background.  It waits for the task
  // when it is destroyed or wait()ed; until then, whatever the task reads
  // must stay as it is.
  class Background {
   public:
    Background() = default;
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // True while a task started here has not been waited for.
    bool pending() const { return batch_.has_value(); }
    // Returns once the task has run and throws again what it threw.
    void wait();

   private:
    friend class Workers;
    Workers* pool_ = nullptr;
    std::function<void()> task_;
    std::optional<Batch> batch_;
  };

 private:
  // Queues the batch, takes part in it if `join` says so, and waits for it.
  void run(Batch& batch, bool join);
  // Takes the next index of `batch` and runs it, the lock released
  // meanwhile; false when none is left.
  bool run_one(Batch& batch, std::unique_lock<std::mutex>& lock);
  // Waits until every index of `batch` has run, then throws what it threw.
  void finish(Batch& batch, std::unique_lock<std::mutex>& lock);
  void unqueue(Batch& batch);
  // Has up to `wanted` threads running, as far as the platform allows.
  void start_threads(std::size_t wanted);
  void serve();
  // Called before a thread sleeps: watches `events_` for a short while
  // (the lock released meanwhile) and returns once it changes or the while
  // is over.  See parallel.cpp.
  void spin_before_sleep(std::unique_lock<std::mutex>& lock);

  const unsigned threads_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a batch has indices to hand out, or the pool stops
  std::condition_variable done_;  // a batch has finished
  Batch* queue_ = nullptr;        // batches with indices still to hand out, oldest first
  std::vector<std::thread> pool_;
  bool refused_ = false;          // the platform refused a thread: no more are tried
  bool stopping_ = false;
  // Counts what a waiting thread may wake for: a batch queued, a batch
  // finished, the pool stopping.  Changed under mutex_; read without it.
  std::atomic<std::uint64_t> events_{0};
};

}  // namespace zubo
