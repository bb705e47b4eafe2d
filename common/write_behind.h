// Writing on a thread of the operation's pool.
//
// The restorer produces its output in blocks of a megabyte and would
// otherwise wait for every write.  A WriteBehind hands each block to a
// thread of the operation's pool, which writes it while the caller goes on
// restoring the next one.  One block is in flight at a time, in order, so
// the writes reach the destination exactly as if made one after another.
//
// What a write throws there (a memory buffer that cannot grow) is thrown
// again on the caller's thread, at its next write or drain, so that the
// operation fails as it would had it written the block itself, instead of
// the process ending.  A pool of one thread, or one that could start none,
// makes every write at once, on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/parallel.h"
#include "common/byte_io.h"

namespace zubo {

class WriteBehind {
 public:
  WriteBehind(ByteWriter& out, Workers& workers) : out_(out), workers_(workers) {}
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
  ByteWriter& out_;
  Workers& workers_;
  bool failed_ = false;  // set by the write in flight, read once it is waited for
  int failed_errno_ = 0;
  Workers::Background in_flight_;  // last: waited for before the rest goes
};

}  // namespace zubo
