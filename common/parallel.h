// Two pieces of work at once.
//
// The coders split their hottest loops into two independent halves and
// run the second on a thread of its own.  A platform that cannot start one
// more thread is no reason to fail: the second half then simply runs after
// the first, with the same result.  An exception in the second half (memory
// running out) is thrown again in the caller's thread, where the operation
// turns it into a failure, instead of ending the process.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace zubo {

template <class First, class Second>
void run_both(First&& first, Second&& second) {
  std::exception_ptr error;
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        second();
      } catch (...) {
        error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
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

}  // namespace zubo
