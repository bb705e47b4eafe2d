// The pool of an operation: every piece of a round runs once, whatever the
// threads; what a piece throws on a thread of the pool reaches the caller;
// threads start once, when a round first needs them, and a platform that
// refuses them leaves the work to the threads it gave.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/parallel.h"

namespace zubo::test {
namespace {

// Starts threads as std::thread does, counts the starts, and refuses every
// start after the first `allowed`, with errno set as the platform sets it.
struct CountingStarter {
  std::size_t allowed = SIZE_MAX;
  std::shared_ptr<std::atomic<std::size_t>> starts = std::make_shared<std::atomic<std::size_t>>(0);

  Workers::ThreadStarter starter() const {
    return [allowed = allowed, starts = starts](std::function<void()> body) {
      if (*starts >= allowed) {
        errno = EAGAIN;
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      }
      ++*starts;
      return std::thread(std::move(body));
    };
  }
};

TEST(Workers, RunEveryPieceOnceWhateverTheThreads) {
  for (unsigned threads = 1; threads <= 8; ++threads) {
    Workers workers(threads);
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 64u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(n) + " pieces");
      std::vector<std::atomic<int>> runs(n);
      workers.for_each(n, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << i;
    }
  }
}

TEST(Workers, SpreadARoundOverThreadsOfTheirOwn) {
  // The pieces wait for one another, so the round can only end if each
  // ran on a thread of its own, the caller's included.
  for (unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    Workers workers(threads);
    std::latch all_started(threads);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    workers.for_each(threads, [&](std::size_t) {
      all_started.arrive_and_wait();
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(seen.size(), threads);
    EXPECT_TRUE(seen.contains(std::this_thread::get_id()));
  }
}

TEST(Workers, HandWhatAPieceThrowsOnAThreadOfThePoolToTheCaller) {
  Workers workers(2);
  const auto caller = std::this_thread::get_id();
  std::latch both_started(2);
  std::atomic<int> thrown_elsewhere = 0;
  try {
    workers.for_each(2, [&](std::size_t) {
      both_started.arrive_and_wait();
      if (std::this_thread::get_id() != caller) {
        ++thrown_elsewhere;
        throw std::runtime_error("from the pool");
      }
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from the pool");
  }
  EXPECT_EQ(thrown_elsewhere, 1);  // the fault struck where it was meant to
  // The pool is still whole: the next round runs every piece.
  std::atomic<int> runs = 0;
  workers.for_each(5, [&](std::size_t) { ++runs; });
  EXPECT_EQ(runs, 5);
}

TEST(Workers, SkipThePiecesOfARoundNotBegunOnceOneHasThrown) {
  // Run in order, so that "not begun" is exact: one thread by the setting,
  // and four by the setting on a platform that gives none.
  CountingStarter refusing;
  refusing.allowed = 0;
  Workers one(1), none_given(4, refusing.starter());
  for (Workers* workers : {&one, &none_given}) {
    std::vector<int> ran;
    EXPECT_THROW(workers->for_each(5,
                                   [&](std::size_t i) {
                                     ran.push_back(static_cast<int>(i));
                                     if (i == 2) throw std::bad_alloc();
                                   }),
                 std::bad_alloc);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  }
}

TEST(Workers, StartTheirThreadsOnceWhenARoundFirstNeedsThem) {
  CountingStarter counting;
  Workers workers(4, counting.starter());
  EXPECT_EQ(workers.started(), 0u);  // a small job never pays for a thread
  workers.for_each(1, [](std::size_t) {});
  EXPECT_EQ(*counting.starts, 0u);  // a round of one piece runs on the caller's thread
  for (int round = 0; round < 50; ++round) workers.for_each(4, [](std::size_t) {});
  EXPECT_EQ(*counting.starts, 3u);  // never a thread per round
  EXPECT_EQ(workers.started(), 3u);
}

TEST(Workers, OnAPlatformThatRefusesThreadsWorkWithThoseThereAre) {
  for (std::size_t allowed : {0u, 1u, 2u}) {
    SCOPED_TRACE(allowed);
    CountingStarter refusing;
    refusing.allowed = allowed;
    Workers workers(4, refusing.starter());
    errno = 1234;
    std::vector<std::atomic<int>> runs(16);
    workers.for_each(runs.size(), [&](std::size_t i) { ++runs[i]; });
    EXPECT_EQ(errno, 1234);  // the refusal is no failure, and leaves no trace
    for (auto& r : runs) EXPECT_EQ(r, 1);
    EXPECT_EQ(workers.started(), allowed);
    workers.for_each(runs.size(), [&](std::size_t i) { ++runs[i]; });
    EXPECT_EQ(*refusing.starts, allowed);  // a refused start is not tried again every round
  }
}

TEST(Workers, RunABackgroundTaskWhileTheCallerGoesOn) {
  Workers workers(2);
  std::atomic<bool> release = false;
  std::atomic<bool> done = false;
  Workers::Background task;
  workers.start(task, [&] {
    while (!release) std::this_thread::yield();
    done = true;
  });
  EXPECT_TRUE(task.pending());
  // The caller's round runs although the pool's one thread is busy.
  std::atomic<int> runs = 0;
  workers.for_each(3, [&](std::size_t) { ++runs; });
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(done);
  release = true;
  task.wait();
  EXPECT_TRUE(done);
  EXPECT_FALSE(task.pending());
}

TEST(Workers, HandWhatABackgroundTaskThrewToWhoeverWaitsForIt) {
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    Workers workers(threads);
    Workers::Background task;
    bool thrown_at_start = false;
    try {
      workers.start(task, [] { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      thrown_at_start = true;  // with no thread to give, it ran at once
    }
    if (!thrown_at_start) {
      EXPECT_THROW(task.wait(), std::bad_alloc);
    }
    EXPECT_EQ(thrown_at_start, threads == 1);
    EXPECT_FALSE(task.pending());
  }
}

}  // namespace
}  // namespace zubo::test
