#include "common/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zubo {

bool ByteReader::refill() {
  if (pos_ != end_) return true;
  taken_ += static_cast<std::uint64_t>(end_ - block_);
  std::size_t n = underflow();
  block_ = pos_;
  return n != 0;
}

std::size_t ByteReader::read(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == end_ && !refill()) break;
    std::size_t k = static_cast<std::size_t>(end_ - pos_);
    if (k > n - done) k = n - done;
    std::memcpy(out + done, pos_, k);
    pos_ += k;
    done += k;
  }
  return done;
}

bool ByteReader::get_u32_slow(std::uint32_t& value) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = get();
    if (c < 0) return false;
    v |= static_cast<std::uint32_t>(c) << (8 * i);
  }
  value = v;
  return true;
}

bool ByteReader::status(InputStatus& st) {
  st = InputStatus{};
  return true;
}

ByteWriter::ByteWriter(std::size_t buffer_size)
    : buffer_size_(buffer_size < 8 ? 8 : buffer_size) {
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size_);
  pos_ = buffer_.get();
  end_ = buffer_.get() + buffer_size_;
}

bool ByteWriter::drain() {
  if (error_) return false;
  std::size_t n = static_cast<std::size_t>(pos_ - buffer_.get());
  pos_ = buffer_.get();
  return n == 0 || hand_on(buffer_.get(), n);
}

bool ByteWriter::hand_on(const std::uint8_t* data, std::size_t n) {
  partly_taken_ = 0;
  if (sink(data, n)) {
    taken_ += n;
    return true;
  }
  taken_ += partly_taken_;
  error_ = true;
  return false;
}

bool ByteWriter::make_room(std::size_t n) {
  if (!drain()) return false;
  if (buffer_size_ < n) {
    // Drained: nothing in the buffer to keep.
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    buffer_size_ = n;
    pos_ = buffer_.get();
    end_ = pos_ + n;
  }
  return true;
}

bool ByteWriter::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (n >= buffer_size_) {
    // Large writes go straight through rather than in buffer-sized pieces.
    if (!drain()) return false;
    return hand_on(p, n);
  }
  while (n != 0) {
    if (pos_ == end_ && !drain()) return false;
    std::size_t k = static_cast<std::size_t>(end_ - pos_);
    if (k > n) k = n;
    std::memcpy(pos_, p, k);
    pos_ += k;
    p += k;
    n -= k;
  }
  return !error_;
}

bool ByteWriter::flush() {
  if (!drain()) return false;
  if (!sync()) error_ = true;
  return !error_;
}

// The position and the status are probes: a pipe has no position and a
// stream over memory no descriptor, and neither is a failure of the
// operation, so the errno they leave must not outlive them.
FileReader::FileReader(std::FILE* file, std::size_t buffer_size)
    : file_(file), buffer_size_(buffer_size == 0 ? 1 : buffer_size),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size_)) {
  const int saved_errno = errno;
  start_ = ftello(file);
  const int fd = fileno(file);
  struct stat s {};
  seekable_ = start_ >= 0 && fd >= 0 && fstat(fd, &s) == 0 && S_ISREG(s.st_mode);
  errno = saved_errno;
}

std::size_t FileReader::underflow() {
  pos_ = end_ = buffer_.get();
  if (ended_) return 0;
  std::size_t n = std::fread(buffer_.get(), 1, buffer_size_, file_);
  end_ = pos_ + n;
  if (std::ferror(file_))
    error_ = true;
  else if (std::feof(file_))
    ended_ = true;
  return n;
}

bool FileReader::status(InputStatus& st) {
  struct stat s {};
  if (fstat(fileno(file_), &s) != 0) return false;
  st.size = static_cast<std::int64_t>(s.st_size);
  st.regular = S_ISREG(s.st_mode);
  return true;
}

bool FileReader::seek(std::uint64_t offset) {
  if (start_ < 0) {
    errno = ESPIPE;
    return false;
  }
  restart(buffer_.get(), buffer_.get(), offset);
  error_ = false;
  ended_ = false;
  // Where the stream already stands there (the whole input was read), a
  // seek would only make the C library read its last block again.
  const auto target = static_cast<off_t>(start_ + static_cast<std::int64_t>(offset));
  const bool ok = ftello(file_) == target || fseeko(file_, target, SEEK_SET) == 0;
  std::clearerr(file_);  // a seek starts the stream afresh, as rewind(3) does
  return ok;
}

MemoryReader::MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) { rewind(); }

bool MemoryReader::seek(std::uint64_t offset) {
  const std::size_t at = offset < bytes_.size() ? static_cast<std::size_t>(offset) : bytes_.size();
  restart(bytes_.data() + at, bytes_.data() + bytes_.size(), at);
  return true;
}

bool MemoryReader::status(InputStatus& st) {
  st.size = static_cast<std::int64_t>(bytes_.size());
  st.regular = true;
  return true;
}

// Probes, as for the reader: what they leave in errno is no failure.
FileWriter::FileWriter(std::FILE* file, std::size_t buffer_size) : ByteWriter(buffer_size), file_(file) {
  const int saved_errno = errno;
  start_ = ftello(file);
  const int fd = fileno(file);
  struct stat s {};
  truncatable_ = start_ >= 0 && fd >= 0 && fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size == start_;
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  appending_ = flags >= 0 && (flags & O_APPEND) != 0;
  // The C library gives a stream a buffer of this size when it first
  // writes (a pipe, whose position the check above does not take, too).
  struct stat b {};
  if (fd >= 0 && fstat(fd, &b) == 0 && b.st_blksize > 0 && b.st_blksize < BUFSIZ)
    block_bytes_ = static_cast<std::size_t>(b.st_blksize);
  errno = saved_errno;
}

bool FileWriter::undo() {
  if (!truncatable_) return false;
  bool ok = std::fflush(file_) == 0;
  ok = ftruncate(fileno(file_), static_cast<off_t>(start_)) == 0 && ok;
  std::clearerr(file_);
  return fseeko(file_, static_cast<off_t>(start_), SEEK_SET) == 0 && ok;
}

// A stream without a position (a pipe, a device) cannot go back, and one
// opened for appending would put the bytes at its end, wherever it was
// positioned; both are refused before anything is written.  A stream whose
// descriptor does not tell (one over memory or a cookie) is checked by its
// position after the write instead: bytes that did not land where asked
// make it a failure, never an ok.
bool FileWriter::rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  if (start_ < 0 || appending_) {
    errno = ESPIPE;
    return false;
  }
  const auto target = static_cast<off_t>(start_ + static_cast<std::int64_t>(offset));
  const off_t end = ftello(file_);
  if (end < 0 || fseeko(file_, target, SEEK_SET) != 0) return false;
  const bool written = std::fwrite(data, 1, n, file_) == n && std::fflush(file_) == 0;
  const bool landed = written && ftello(file_) == target + static_cast<off_t>(n);
  if (written && !landed) errno = ESPIPE;
  return fseeko(file_, end, SEEK_SET) == 0 && landed;
}

bool FileWriter::sink(const std::uint8_t* data, std::size_t n) {
  const std::size_t written = std::fwrite(data, 1, n, file_);
  if (written == n) return true;
  partly_taken(written);
  return false;
}

bool FileWriter::sync() { return std::fflush(file_) == 0; }

bool VectorWriter::sink(const std::uint8_t* data, std::size_t n) {
  out_.insert(out_.end(), data, data + n);
  return true;
}

bool VectorWriter::rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  if (start_ + offset + n > out_.size()) return false;
  std::memcpy(out_.data() + start_ + offset, data, n);
  return true;
}

bool BufferWriter::sink(const std::uint8_t* data, std::size_t n) {
  if (n > buffer_.size() - size_) {
    refused_ = true;
    return false;
  }
  std::memcpy(buffer_.data() + size_, data, n);
  size_ += n;
  return true;
}

bool BufferWriter::rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  std::memcpy(buffer_.data() + offset, data, n);
  return true;
}

}  // namespace zubo
