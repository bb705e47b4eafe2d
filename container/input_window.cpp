#include "container/input_window.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zubo {

InputWindow::InputWindow(ByteReader& source, PageBuffer& storage, std::size_t capacity)
    : source_(source), storage_(storage), capacity_(capacity) {
  // Whatever the source holds already is shown where it lies: for memory
  // input that is all of it.
  if (!source_.refill() && source_.error()) note_failed_read();
  const std::size_t n = source_.available();
  begin_ = source_.data();
  end_position_ = source_.position() + n;
  restart(begin_, begin_ + n, source_.position());
  source_.skip(n);
}

std::size_t InputWindow::gather(std::size_t want) {
  want = std::min(want, capacity_);  // what is ahead then always fits the storage
  if (available() < want) fill(want);
  return available();
}

std::size_t InputWindow::underflow() {
  fill(1);
  return available();
}

void InputWindow::fill(std::size_t want) {
  const auto ahead = static_cast<std::size_t>(end_ - pos_);
  const std::size_t keep = std::min(KEEP_BYTES, static_cast<std::size_t>(pos_ - begin_));
  const std::uint64_t next_position = end_position_ - ahead;
  const std::size_t size = KEEP_BYTES + capacity_;
  if (!storage_ || storage_.get_deleter().size < size) storage_ = allocate_pages(size);
  std::uint8_t* const front = storage_.get();
  // The storage may already hold these bytes further on: they move down.
  // (An empty input shows no bytes at all, not even where they would be.)
  if (keep + ahead != 0) std::memmove(front, pos_ - keep, keep + ahead);
  std::size_t held = keep + ahead;
  while (held - keep < want && held < size) {
    if (source_.available() == 0 && !source_.refill()) {
      if (source_.error()) note_failed_read();
      break;
    }
    const std::size_t n = std::min(source_.available(), size - held);
    std::memcpy(front + held, source_.data(), n);
    source_.skip(n);
    held += n;
  }
  begin_ = front;
  end_position_ = next_position + (held - keep);
  restart(front + keep, front + held, next_position);
}

// A source that failed is asked again each time more is wanted, and a
// C stream asks its device again: that read may find the end without an
// error of its own, leaving errno as whatever ran meanwhile (a progress
// callback) left it.  The read that failed is the one to tell.
void InputWindow::note_failed_read() {
  if (!error_) read_errno_ = errno;
  error_ = true;
}

}  // namespace zubo
