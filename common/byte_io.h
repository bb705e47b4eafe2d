// Buffered byte I/O: the readers and writers every stage goes through.
//
// Every stage of zubo reads and writes through the two small classes below.
// They keep a block of bytes in memory and talk to the real destination (a
// C stream, a memory buffer, the scratch file) only once per block, so a
// stage can take and give single bytes or 4-byte items at the cost of a
// pointer compare.  The error model is that of the C streams they stand in
// for: a read at the end or after an error gives -1 (or false), a write
// after a failed one keeps failing, and error() tells an error from the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

namespace zubo {

// What the platform's file status says about an input.
struct InputStatus {
  std::int64_t size = 0;  // the status' size field: 0 for pipes and devices
  bool regular = false;   // a regular file, whose size is its length
};

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  virtual ~ByteReader() = default;

  // One byte (0..255), or -1 at the end of the input or after a read error.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return *pos_++;
  }

  // One 4-byte item, least significant byte first.  False when fewer than 4
  // bytes are left; the bytes of the partial item are consumed, as a short
  // fread consumes them.
  bool get_u32(std::uint32_t& value) {
    if (end_ - pos_ >= 4) {
      value = static_cast<std::uint32_t>(pos_[0]) | static_cast<std::uint32_t>(pos_[1]) << 8 |
              static_cast<std::uint32_t>(pos_[2]) << 16 | static_cast<std::uint32_t>(pos_[3]) << 24;
      pos_ += 4;
      return true;
    }
    return get_u32_slow(value);
  }

  // Up to n bytes into dst; fewer only at the end of the input or on an error.
  std::size_t read(void* dst, std::size_t n);

  // Direct access to what is buffered; refill() brings more.
  const std::uint8_t* data() const { return pos_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - pos_); }
  void skip(std::size_t n) { pos_ += n; }

  // Makes at least one more byte available; false at the end or on an error.
  bool refill();

  // The stream's error indicator: a read failed (not merely ended).
  bool error() const { return error_; }

  // Bytes consumed since this reader began (or was last rewound).
  std::uint64_t position() const { return taken_ + static_cast<std::uint64_t>(pos_ - block_); }

  // The platform's file status of the input.  False, with errno set, when the
  // query fails.
  virtual bool status(InputStatus& st);

  // Whether the input can be read again from any of its bytes: a regular
  // file or memory, not a pipe or a device.
  virtual bool seekable() const { return false; }
  // Goes to the byte `offset` bytes from where this reader began, so that it
  // is the next one read, and leaves the source itself there too; false
  // where the source cannot be repositioned (errno then tells why).
  virtual bool seek(std::uint64_t) { return false; }
  // Back to the first byte, for a second pass.
  bool rewind() { return seek(0); }

 protected:
  // Supplies the next block by setting pos_ and end_; returns its length, or
  // 0 at the end of the input or on an error (then error_ is set).
  virtual std::size_t underflow() = 0;

  // Starts over at a new block that begins `offset` bytes from where this
  // reader began, as after a seek.
  void restart(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t offset = 0) {
    pos_ = block_ = begin;
    end_ = end;
    taken_ = offset;
  }

  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool error_ = false;

 private:
  bool get_u32_slow(std::uint32_t& value);

  const std::uint8_t* block_ = nullptr;  // the start of the current block
  std::uint64_t taken_ = 0;              // bytes of the blocks before it
};

class ByteWriter {
 public:
  static constexpr std::size_t DEFAULT_BUFFER_BYTES = std::size_t{1} << 16;

  explicit ByteWriter(std::size_t buffer_size = DEFAULT_BUFFER_BYTES);
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  virtual ~ByteWriter() = default;

  // One byte; false if it (or the block it completes) cannot be written.
  bool put(std::uint8_t byte) {
    if (pos_ == end_ && !drain()) return false;
    *pos_++ = byte;
    return true;
  }

  // One 4-byte item, least significant byte first.
  bool put_u32(std::uint32_t value) {
    if (end_ - pos_ < 4 && !drain()) return false;
    pos_[0] = static_cast<std::uint8_t>(value);
    pos_[1] = static_cast<std::uint8_t>(value >> 8);
    pos_[2] = static_cast<std::uint8_t>(value >> 16);
    pos_[3] = static_cast<std::uint8_t>(value >> 24);
    pos_ += 4;
    return true;
  }

  bool write(const void* data, std::size_t n);

  // At least n writable bytes at the returned pointer, or nullptr if making
  // room failed; commit() then takes the bytes actually used.  A buffer
  // smaller than n grows to n.
  std::uint8_t* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n && !make_room(n)) return nullptr;
    return pos_;
  }
  void commit(std::size_t n) { pos_ += n; }

  // Hands everything buffered to the destination and has the destination
  // pass it on; false if any write of this stream has failed so far.
  bool flush();

  bool error() const { return error_; }

  // Bytes the destination has taken: all of every block it took whole, and
  // of a block it refused, those that reached it before the refusal.
  std::uint64_t taken() const { return taken_; }
  // The blocks in which the destination takes bytes: a write that it
  // refuses is met by the byte that has its block sent on.  By default the
  // writer's own buffer, which it hands on whole.
  virtual std::size_t block_bytes() const { return buffer_size_; }

  // Overwrites n bytes that were written earlier, offset bytes from where
  // this writer began; false if the destination cannot be repositioned.
  bool patch(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    return flush() && rewrite(offset, data, n);
  }

  // Whether everything written can later be taken back, leaving the
  // destination exactly as it was when this writer began.
  virtual bool can_roll_back() const { return false; }
  // Takes everything back; false if that failed.
  bool roll_back() {
    pos_ = buffer_.get();
    error_ = false;
    taken_ = 0;
    return undo();
  }

 protected:
  virtual bool rewrite(std::uint64_t, const std::uint8_t*, std::size_t) { return false; }
  virtual bool undo() { return false; }
  // Takes a block of buffered bytes; false if they could not all be
  // written, after telling partly_taken() how many reached the destination.
  virtual bool sink(const std::uint8_t* data, std::size_t n) = 0;
  void partly_taken(std::size_t n) { partly_taken_ = n; }
  // Pushes what the destination itself buffers; false if that fails.
  virtual bool sync() { return true; }

 private:
  bool drain();
  bool hand_on(const std::uint8_t* data, std::size_t n);
  bool make_room(std::size_t n);

  // Not cleared when made: a writer that takes a few bytes touches a page
  // of its buffer, not all of them.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_size_;
  std::uint8_t* pos_;
  std::uint8_t* end_;
  bool error_ = false;
  std::uint64_t taken_ = 0;
  std::size_t partly_taken_ = 0;
};

// A C stream opened for reading in binary mode.  It reads ahead in blocks;
// seek() puts the stream itself back behind the last byte taken.  Once a
// read has met the end of the file, the stream's end-of-file indicator
// stands, as the C streams' own does, until a seek: a decoder that looks
// past the end again and again costs no further read of the platform.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(std::FILE* file, std::size_t buffer_size = 1 << 16);
  bool status(InputStatus& st) override;
  bool seekable() const override { return seekable_; }
  bool seek(std::uint64_t offset) override;

 private:
  std::size_t underflow() override;
  std::FILE* file_;
  std::int64_t start_;     // the stream's position where this reader began, or -1
  bool seekable_ = false;  // a regular file: the same bytes again after a seek
  bool ended_ = false;     // a read met the end of the file
  std::size_t buffer_size_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // not cleared when made, as the writer's
};

// Bytes held in memory: the whole input is one block.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes);
  bool status(InputStatus& st) override;
  bool seekable() const override { return true; }
  bool seek(std::uint64_t offset) override;

 private:
  std::size_t underflow() override { return 0; }
  std::span<const std::uint8_t> bytes_;
};

// A C stream opened for writing in binary mode.
class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(std::FILE* file, std::size_t buffer_size = DEFAULT_BUFFER_BYTES);
  // A regular file whose end this writer began at: cutting it back restores it.
  bool can_roll_back() const override { return truncatable_; }
  // The C library's buffer for the stream: the descriptor's st_blksize
  // where that is below BUFSIZ, else BUFSIZ (a stream with no descriptor
  // among them).
  std::size_t block_bytes() const override { return block_bytes_; }

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override;
  bool sync() override;
  bool rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override;
  bool undo() override;
  std::FILE* file_;
  std::int64_t start_;  // the file position where this writer began, or -1
  bool truncatable_ = false;
  bool appending_ = false;  // opened for appending: every write lands at the end, wherever the position
  std::size_t block_bytes_ = BUFSIZ;
};

// Appends to a byte vector that the caller owns.
class VectorWriter final : public ByteWriter {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
  bool can_roll_back() const override { return true; }

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override;
  bool rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override;
  bool undo() override {
    out_.resize(start_);
    return true;
  }
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

// Fills a buffer that the caller owns, and never writes past its end.  The
// bytes pass through this writer's own block first, since the coders store
// whole 8-byte words where they mean fewer bytes and claim room for a run
// before they know its length; only the bytes committed reach the buffer.
// A block that does not fit is refused whole, as a full disk refuses a
// write, and refused() then tells that room, not the platform, was short.
class BufferWriter final : public ByteWriter {
 public:
  explicit BufferWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}
  bool can_roll_back() const override { return true; }
  // A buffer that is too small is the one failure a larger one mends, so
  // it is met last, as a stream is met when it closes: every failure of
  // the data before it is told first.
  std::size_t block_bytes() const override { return SIZE_MAX; }
  // Bytes the buffer holds; everything written once flush() has returned.
  std::size_t size() const { return size_; }
  bool refused() const { return refused_; }

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override;
  bool rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override;
  bool undo() override {
    size_ = 0;
    return true;
  }
  std::span<std::uint8_t> buffer_;
  std::size_t size_ = 0;
  bool refused_ = false;
};

}  // namespace zubo
