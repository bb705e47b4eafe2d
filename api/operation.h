// What every entry point of the C interface shares: the caller's settings,
// turned into the container's, and the container's outcome, turned into a
// zubo_result.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.h"
#include "common/operation.h"
#include "container/lzh.h"
#include "zubo/c.h"

// The caller's settings as the setters left them.  A call copies what it
// needs when it starts, so the object is only read while calls run.
struct zubo_options {
  unsigned threads = 0;
  std::string scratch_dir;  // empty: the platform's temporary folder
  // At most one of the two is set: a callback that only hears, or one
  // that may stop the operation.
  zubo_progress_fn progress = nullptr;
  zubo_cancellable_progress_fn cancellable_progress = nullptr;
  void* progress_user = nullptr;
};

namespace zubo {

// The name a result gives the operation, from the public header.  A string
// literal, so the C interface hands it out as it is: it ends in a zero byte
// and lives for the whole run.
constexpr const char* name_of(Operation op) {
  return op == Operation::compress ? ZUBO_OPERATION_COMPRESS : ZUBO_OPERATION_DECOMPRESS;
}

// The failure line's name of an open that failed; its site is 0.
inline constexpr const char* OPEN_FAILURE = "fopen";

// Thrown on the calling thread, from within the operation's progress
// report, when the caller's callback asks to stop; each entry point catches
// it and reports the operation as cancelled.  It is no std::exception, so
// nothing that handles the library's own failures takes it for one.
struct Cancelled {};

// The container's settings for one call (null: the defaults).  total_in is
// the input's size where known, for the progress callback.
LzhOptions operation_options(const zubo_options* options, std::uint64_t total_in);

// The outcome of an operation: the count on success (with no operation, as
// the C interface gives it), and the failure record after -1.
zubo_result make_result(Operation op, std::int32_t count, const Failure& failure);

// Failures of the entry points themselves: arguments that describe no
// memory or no file (site 0, EINVAL), working memory that could not be
// had, and a caller that stopped the operation (site 0, ECANCELED).
zubo_result invalid_argument(Operation op);
zubo_result no_memory(Operation op);
zubo_result cancelled(Operation op);

}  // namespace zubo
