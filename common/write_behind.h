// Writing on a thread of its own.
//
// Both stages of a large operation produce output in big blocks (restored
// bytes, token blocks leaving memory for the scratch file) and would
// otherwise wait for every write.  A WriteBehind hands each block to a
// thread that writes it while the caller goes on producing the next one.
// One block is in flight at a time, in order, so the writes reach the
// destination exactly as if made one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/stream.h"

namespace zubo {

class WriteBehind {
 public:
  explicit WriteBehind(ByteWriter& out) : out_(out) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts writing the bytes once the block before them is out; they must
  // stay as they are until the next write() or drain() returns.  False if
  // an earlier write failed (errno then tells why).
  bool write(const std::uint8_t* data, std::size_t n);
  // Waits until everything is out; false if any write failed.
  bool drain();

 private:
  void run();

  ByteWriter& out_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* job_ = nullptr;
  std::size_t job_size_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  int failed_errno_ = 0;
};

}  // namespace zubo
