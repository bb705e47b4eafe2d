// Output that is not final until the whole compressed stream has decoded.
//
// A damaged bit stream must leave the output empty, even when the damage
// lies behind everything the output needs.  Restoring in a single pass
// therefore writes into a pending output, which the restorer commits once
// the last token has decoded, or aborts.  Where the destination can take
// its bytes back (a regular file being written at its end, a memory
// buffer), the bytes go straight to it and an abort cuts it back; anywhere
// else (a pipe, a device) they are held, in memory up to a budget and then
// in the scratch file, and copied out on commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/stream.h"
#include "common/write_behind.h"
#include "common/scratch.h"

namespace zubo {

class PendingOutput {
 public:
  // write_behind: a large direct output may be written by a thread of its own.
  PendingOutput(ByteWriter& out, Scratch& scratch, std::size_t memory_bytes, bool write_behind = true);
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Takes the next bytes.  When direct(), a large output is written by a
  // thread of its own while decoding goes on, so the bytes must stay as
  // they are until the next write() or drain() returns.  False if these or
  // earlier bytes could not be taken: a failed write to the output when
  // direct(), a failed write to the scratch file otherwise.
  // `last`: nothing follows, so there is nothing to overlap the write with
  // and it is made at once (a small output never starts the thread).
  bool write(const std::uint8_t* data, std::size_t n, bool last = false);
  // Waits until everything written so far is out; false if any of it failed.
  bool drain();
  bool direct() const { return direct_; }

  // The bytes become the output; false if they could not be written there.
  bool commit();
  // The output is left as it was before.
  void abort();

 private:
  ByteWriter& out_;
  Scratch& scratch_;
  bool direct_;
  std::size_t memory_left_;
  std::vector<std::vector<std::uint8_t>> held_;
  bool spilled_ = false;
  bool write_behind_;
  WriteBehind writer_;  // for direct output
};

}  // namespace zubo
