#include "common/write_behind.h"

#include <cerrno>

namespace zubo {

bool WriteBehind::drain() {
  if (in_flight_.pending()) {
    try {
      in_flight_.wait();
    } catch (...) {
      failed_ = true;
      failed_errno_ = ENOMEM;
      throw;
    }
  }
  if (failed_) errno = failed_errno_;
  return !failed_;
}

bool WriteBehind::write(const std::uint8_t* data, std::size_t n, bool last) {
  if (!drain()) return false;
  if (last || !workers_.parallel()) return out_.write(data, n);
  workers_.start(in_flight_, [this, data, n] {
    if (!out_.write(data, n)) {
      failed_ = true;
      failed_errno_ = errno;
    }
  });
  // Without a thread the write has been made already, and its outcome is
  // this call's, as it would be had the caller written the block itself.
  return workers_.started() != 0 || drain();
}

}  // namespace zubo
