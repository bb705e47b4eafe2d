#include "decoder/input_window.h"

#include "common/invariant.h"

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

void InputWindow::hold(std::uint64_t position) {
  ZUBO_INVARIANT(position >= begin_position() && position <= end_position_);
  holding_ = true;
  hold_position_ = position;
}

std::span<const std::uint8_t> InputWindow::held_from(std::uint64_t position) const {
  ZUBO_INVARIANT(position >= begin_position() && position <= end_position_);
  return {begin_ + (position - begin_position()), end_};
}

std::size_t InputWindow::held_bytes() const {
  const bool copied = storage_ && begin_ >= storage_.get() && begin_ < storage_.get() + storage_.get_deleter().size;
  return holding_ && copied ? static_cast<std::size_t>(end_position_ - hold_position_) : 0;
}

void InputWindow::fill(std::size_t want) {
  const auto ahead = static_cast<std::size_t>(end_ - pos_);
  const std::uint64_t next_position = end_position_ - ahead;
  std::size_t keep = std::min(KEEP_BYTES, static_cast<std::size_t>(pos_ - begin_));
  if (holding_) keep = std::max(keep, static_cast<std::size_t>(next_position - hold_position_));
  const std::uint8_t* const from = pos_ - keep;
  const std::size_t kept = keep + ahead;
  std::uint8_t* store = storage_ ? storage_.get() : nullptr;
  std::size_t size = storage_ ? storage_.get_deleter().size : 0;
  std::uint8_t* front;
  if (store != nullptr && from >= store && end_ <= store + size &&
      static_cast<std::size_t>(store + size - end_) >= std::max<std::size_t>(want, 1) - std::min(want, ahead)) {
    // What is shown lies in the storage with room behind it: read on there.
    front = const_cast<std::uint8_t*>(from);
    unpoison_bytes(front, static_cast<std::size_t>(store + size - front));
  } else {
    // Down to the front of the storage, made larger where a hold keeps more
    // than the window would: then twice as large, so that moving the held
    // bytes down stays rare.
    const std::size_t wanted = std::max(KEEP_BYTES, keep) + capacity_;
    if (store == nullptr || size < wanted) {
      PageBuffer larger = allocate_pages(store == nullptr ? wanted : std::max(wanted, 2 * size));
      if (kept != 0) std::memcpy(larger.get(), from, kept);
      storage_ = std::move(larger);
      store = storage_.get();
      size = storage_.get_deleter().size;
    } else {
      unpoison_bytes(store, size);
      // The storage may already hold these bytes further on: they move
      // down.  (An empty input shows no bytes at all, not even where they
      // would be.)
      if (kept != 0) std::memmove(store, from, kept);
    }
    front = store;
  }
  std::size_t held = kept;
  const std::size_t room = static_cast<std::size_t>(store + size - front);
  while (held - keep < want && held < room) {
    if (source_.available() == 0 && !source_.refill()) {
      if (source_.error()) note_failed_read();
      break;
    }
    const std::size_t n = std::min(source_.available(), room - held);
    std::memcpy(front + held, source_.data(), n);
    source_.skip(n);
    held += n;
  }
  begin_ = front;
  end_position_ = next_position + (held - keep);
  restart(front + keep, front + held, next_position);
  // Bytes let go of, and room not read into yet, hold nothing to read.
  poison_bytes(store, static_cast<std::size_t>(front - store));
  poison_bytes(front + held, static_cast<std::size_t>(store + size - (front + held)));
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
