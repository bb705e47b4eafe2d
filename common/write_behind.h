// Writing on a thread of its own.
//
// The restorer produces its output in blocks of a megabyte and would
// otherwise wait for every write.  A WriteBehind hands each block to a
// thread that writes it while the caller goes on restoring the next one.
// One block is in flight at a time, in order, so the writes reach the
// destination exactly as if made one after another.
//
// The thread belongs to the operation that made the WriteBehind.  What a
// write throws there (a memory buffer that cannot grow) is caught and thrown
// again on the caller's thread, at its next write or drain, so that the
// operation fails as it would had it written the block itself, instead of
// the process ending.  A platform that cannot start the thread is no reason
// to fail: the blocks are then written on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "common/stream.h"

namespace zubo {

class WriteBehind {
 public:
  // use_thread: false writes every block at once, on the caller's thread.
  explicit WriteBehind(ByteWriter& out, bool use_thread = true) : out_(out), use_thread_(use_thread) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts writing the bytes once the block before them is out; they must
  // stay as they are until the next write() or drain() returns.  `last`:
  // nothing follows to overlap the write with, so it is made at once.  False
  // if these or earlier bytes could not be written (errno then tells why).
  bool write(const std::uint8_t* data, std::size_t n, bool last = false);
  // Waits until everything is out; false if any write failed.  Both throw
  // again what a write threw on the thread.
  bool drain();

 private:
  void run();

  ByteWriter& out_;
  bool use_thread_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* job_ = nullptr;
  std::size_t job_size_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  int failed_errno_ = 0;
  std::exception_ptr thrown_;  // what a write threw on the thread, not yet thrown again
};

}  // namespace zubo
