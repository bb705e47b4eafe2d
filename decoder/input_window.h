// A long stretch of the compressed input in memory at once.
//
// The restorer reads the bit stream through this reader.  Read byte by
// byte (by a bit buffer's refills) it passes the source's blocks on as they
// come; asked for more, it shows a stretch of megabytes in one piece, which
// the speculative decoder splits among its threads, each decoding from a
// place of its own.  Memory input (the whole file already in one block) is
// shown where it lies; any other source is copied into a buffer that the
// restorer lends, so the pages stay with the operation from one pass to the
// next.
//
// The bit buffer of a decoder holds up to eight bytes that its reader has
// already handed out, so a decoder that hands its place to the threads
// first steps the reader back over them: the window keeps KEEP_BYTES before
// its next byte for that, however it moves its contents.
//
// A restorer that may have to decode a stretch again (to find which token
// wrote a byte that the output refused, decoder/passes.h) holds the input
// from a point on: the bytes from there stay in the storage, readable
// through held_from(), until the hold moves on.  The storage grows to hold
// them and moves them down only when its end is reached, so each byte is
// moved a few times at most.
//
// A read of the source that fails is remembered with its errno.  The
// failure shows only where the decoder needs a byte past it, maybe much
// later, and the errno it reports must be the read's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/page_buffer.h"
#include "common/byte_io.h"

namespace zubo {

class InputWindow final : public ByteReader {
 public:
  // Bytes before the next one that stay readable, for unread().
  static constexpr std::size_t KEEP_BYTES = 8;

  // storage: reused, and made at least KEEP_BYTES + capacity bytes the first
  // time a copy is needed.
  InputWindow(ByteReader& source, PageBuffer& storage, std::size_t capacity);

  // Makes at least `want` bytes available at data() (fewer only where the
  // input ends or fails first, or the capacity is reached), and returns how
  // many are.  It may move the bytes: data() is valid only after it.
  std::size_t gather(std::size_t want);
  // Steps back over the last n bytes taken; n is at most KEEP_BYTES.
  void unread(std::size_t n) { pos_ -= n; }

  // Keeps every byte from `position` on (a position already taken, not
  // before a byte let go) until the next hold() or release().
  void hold(std::uint64_t position);
  void release() { holding_ = false; }
  // The bytes from a held position to the end of those shown.
  std::span<const std::uint8_t> held_from(std::uint64_t position) const;
  // Bytes held beyond those the window keeps anyway.
  std::size_t held_bytes() const;

  // The errno of the source's first failed read, or 0.
  int read_errno() const { return read_errno_; }

 private:
  std::size_t underflow() override;
  void note_failed_read();
  // Copies what is ahead (and the kept bytes before it) to the front of the
  // storage and reads the source until `want` bytes are ahead.
  void fill(std::size_t want);

  std::uint64_t begin_position() const { return end_position_ - static_cast<std::uint64_t>(end_ - begin_); }

  ByteReader& source_;
  PageBuffer& storage_;
  std::size_t capacity_;
  const std::uint8_t* begin_ = nullptr;     // the first byte shown, kept ones included
  std::uint64_t end_position_ = 0;          // the position of the byte after the last one shown
  bool holding_ = false;
  std::uint64_t hold_position_ = 0;
  int read_errno_ = 0;
};

}  // namespace zubo
