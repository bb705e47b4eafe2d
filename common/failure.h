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

// The same for a check of the data alone (a damaged file, a field cut short
// by the end of the input).  No call to the platform failed, so whatever
// errno holds is left over from something else and would mislead: 0 is
// recorded.
inline int refuse(Failure& failure, std::int32_t site) {
  failure.err_errno = 0;
  failure.err_site = site;
  return -1;
}

// An input that gave out: by a read error (the platform's errno tells why)
// or at its end (the data's fault).
inline int fail_input(Failure& failure, std::int32_t site, bool read_error) {
  return read_error ? fail(failure, site) : refuse(failure, site);
}

}  // namespace zubo
