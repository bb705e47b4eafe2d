// The threads of one operation.
//
// The coders split their hottest loops into independent pieces of work.
// An operation owns one Workers object, made from the caller's thread
// setting, and runs those pieces through it; with a setting of 1 every
// piece runs on the caller's thread, one after another, with the same
// result.  A platform that cannot start one more thread is no reason to
// fail either: the piece then runs on the caller's thread, and the errno
// the attempt left is forgotten, since no failure line may show it.  An
// exception in a piece (memory running out) is thrown again in the caller's
// thread, where the operation turns it into a failure, instead of ending
// the process.
#pragma once

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace zubo {

class Workers {
 public:
  // threads: the most the operation may run at once, its caller's included;
  // 0 for one per core the machine offers.
  explicit Workers(unsigned threads) : threads_(threads != 0 ? threads : cores()) {}

  unsigned count() const { return threads_; }
  bool parallel() const { return threads_ > 1; }

  // Runs both, the second on a thread of its own where one is allowed.
  template <class First, class Second>
  void run_both(First&& first, Second&& second) const {
    if (!parallel()) {
      first();
      second();
      return;
    }
    std::exception_ptr error;
    std::thread helper;
    const int saved_errno = errno;
    try {
      helper = std::thread([&] {
        try {
          second();
        } catch (...) {
          error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      errno = saved_errno;
      first();
      second();
      return;
    }
    try {
      first();
    } catch (...) {
      helper.join();
      throw;
    }
    helper.join();
    if (error) std::rethrow_exception(error);
  }

 private:
  static unsigned cores() {
    unsigned n = std::thread::hardware_concurrency();
    return n != 0 ? n : 1;
  }
  unsigned threads_;
};

}  // namespace zubo
