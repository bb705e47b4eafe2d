// The failure record.
//
// zubo reports every failure the same way: the check that failed fills a
// small record with the platform's errno at that moment and a three-digit
// site code naming the check, and its function returns -1.  Callers pass the
// -1 on without touching the record; only the outermost caller reads it.
//
// The record lives in the operation that owns it (one per compression or
// decompression), never in a global, so that any number of operations can run
// in one process and each reports only its own failure.
#pragma once

#include <cerrno>
#include <cstdint>

namespace zubo {

struct Failure {
  std::int32_t err_errno = 0;  // errno when the last check failed
  std::int32_t err_site = 0;   // site code of the last failed check
};

// Fills the record and returns the -1 that every failing function returns.
inline int fail(Failure& failure, std::int32_t site) {
  failure.err_errno = errno;
  failure.err_site = site;
  return -1;
}

}  // namespace zubo
