/*
 * Either passes bytes straight to an output that can roll back, through a write-behind thread, or
 * holds them in memory chunks until a budget runs out and then in the scratch file; commit copies
 * held chunks first, then the scratch file.
 */
#include "container/pending_output.h"

#include <algorithm>

namespace zubo {

PendingOutput::PendingOutput(ByteWriter& out, Scratch& scratch, std::size_t memory_bytes, bool write_behind)
    : out_(out), scratch_(scratch), direct_(out.can_roll_back()), memory_left_(memory_bytes),
      write_behind_(write_behind), writer_(out) {}

bool PendingOutput::drain() { return !direct_ || writer_.drain(); }

bool PendingOutput::write(const std::uint8_t* data, std::size_t n, bool last) {
  // The last write, or any when write-behind is off, first waits for queued writes so order holds,
  // then writes at once; others go to the thread.
  if (direct_) return last || !write_behind_ ? writer_.drain() && out_.write(data, n) : writer_.write(data, n);
  if (!spilled_ && n <= memory_left_) {
    held_.emplace_back(data, data + n);
    memory_left_ -= n;
    return true;
  }
  spilled_ = true;  // from here on, in order behind what memory holds
  return scratch_.writer().write(data, n);
}

bool PendingOutput::commit() {
  if (direct_) return drain();
  for (const auto& chunk : held_)
    if (!out_.write(chunk.data(), chunk.size())) return false;
  held_.clear();
  if (!spilled_) return true;
  if (!scratch_.rewind()) return false;
  ByteReader& in = scratch_.reader();
  while (in.refill()) {
    if (!out_.write(in.data(), in.available())) return false;
    in.skip(in.available());
  }
  return !in.error();
}

void PendingOutput::abort() {
  if (direct_) {
    drain();
    out_.roll_back();
  } else {
    held_.clear();
  }
}

}  // namespace zubo
