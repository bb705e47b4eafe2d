// Restoring every compressed stream of an input, one after another.
//
// The format restores one stream per file, and marks neither where a stream
// begins nor where it ends: the end is where the decoder's token count
// meets 0.  Yet `cat a.zb b.zb` makes a file of two streams, and a user of
// the shell's compressors expects it to restore whole.  So zb restores the
// streams in turn, each decoded to its end to find where the next begins,
// into the one output.  Bytes behind the last stream are never passed over:
// they must restore as a stream too, or the run fails, naming the offset
// where they begin.
//
// How zb goes on to the next stream depends on the input:
//
// - A regular file is read by the library's call over a C stream, which
//   leaves such an input right behind the stream it restored; the next call
//   starts there.  Each stream restores exactly as a single one does, on
//   every thread, in one pass into a file.
// - A pipe or a device cannot be read again, and the library's call reads
//   ahead of what it decodes, so the bytes behind a stream would be lost.
//   zb copies such an input into an anonymous scratch file and, once it
//   has ended, restores from the copy as from a regular file: every stream
//   restores as fast as from a file, on every thread, and as safely (into
//   a pipe, nothing of a damaged stream is written), for the price of the
//   copy, a write of the compressed bytes that the page cache mostly
//   absorbs, and of reading the pipe to its end first.  (The library's
//   call copies a pipe to its scratch file too, to restore into a pipe.)
//   An input longer than 256 MiB (RestoreJob) is not held whole: the copy
//   and then the rest of the pipe feed the restoring stream
//   (zubo::Decompressor), which stops exactly behind its stream and leaves
//   what it was offered beyond it untaken, so that zb offers what is left
//   to the next one.  Memory and scratch space stay bounded whatever the
//   input; the stream runs on one thread and writes as it goes, so a
//   damaged stream has written what it restored before the damage showed
//   (into a file, zb then removes it; on standard output it stays, and the
//   run fails).
//
// Before each stream its header is read through the library's query.  The
// format has no signature, so a header that no compressor writes is the one
// sign that bytes are no compressed stream (or a damaged one) before
// decoding them, and it says more than the decoder's failure at whatever
// bit the bytes happen to end.
#include "cli/zb_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "common/sites.h"

namespace zb {

namespace {

// What the pipe's bytes and the restored ones pass through.
constexpr std::size_t PIPE_INPUT_BYTES = std::size_t{1} << 20;
constexpr std::size_t PIPE_OUTPUT_BYTES = std::size_t{1} << 20;

std::string system_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (errno " + std::to_string(error_number) + ")";
}

// The kind of damage a failure of the data shows: a compressed stream cut
// short, codes that decode to nothing, or tokens that do not fit the
// header or the window.
const char* damage(std::int32_t site) {
  namespace site_code = zubo::site;
  switch (site) {
    case site_code::READ_RAW_SIZE:
    case site_code::READ_TOKEN_BYTES:
    case site_code::BIT_STREAM_ENDED:
      return "ends early (cut short, or not compressed data): ";
    case site_code::FIELD_TOO_WIDE:
    case site_code::TREE_TOO_LARGE:
    case site_code::SINGLE_LEAF_WITHOUT_END:
      return "holds codes that cannot be decoded (damaged, or not compressed data): ";
    default:
      return "damaged, or not compressed data: ";
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class StreamReading {
 public:
  StreamReading(const RestoreJob& job, std::vector<StreamSeen>& seen, Complaint& complaint)
      : job_(job), seen_(seen), complaint_(complaint) {}

  bool run();

 private:
  bool from_file(std::FILE* in);
  bool from_pipe();
  bool streamed(std::FILE* copy);
  bool header_allows(std::span<const std::uint8_t> head, std::uint64_t offset, bool first, std::int64_t& expected);
  bool restored(std::uint64_t offset, bool first, const zubo::Result& r, std::int64_t expected,
                std::uint64_t compressed_bytes);

  bool fail(const std::string& name, const std::string& what) {
    complaint_ = {name, what};
    return false;
  }
  // A stream behind the first is named by the offset where its bytes begin.
  bool fail_at(std::uint64_t offset, bool first, const std::string& what) {
    if (first) return fail(job_.input_name, what);
    return fail(job_.input_name,
                "the bytes from offset " + std::to_string(offset) + " on do not restore as a compressed stream: " + what);
  }
  void progress(std::uint64_t bytes_in, std::uint64_t bytes_out) const {
    if (job_.progress) job_.progress(zubo::Progress{bytes_in, bytes_out, job_.total_in});
  }

  const RestoreJob& job_;
  std::vector<StreamSeen>& seen_;
  Complaint& complaint_;
  std::uint64_t restored_ = 0;  // by the streams before the current one
};

// Whether the bytes at a stream's start may start one; `expected` takes the
// size its header announces.  Too few bytes for a header at the very start
// are left to the library, whose failure says which field is cut.
bool StreamReading::header_allows(std::span<const std::uint8_t> head, std::uint64_t offset, bool first,
                                  std::int64_t& expected) {
  zubo::StreamHeader header;
  if (!zubo::read_header(head, header)) {
    expected = -1;
    if (first) return true;
    return fail_at(offset, first, std::to_string(head.size()) + " bytes, too few for a header");
  }
  if (header.impossible)
    return fail_at(offset, first,
                   "not compressed data, or a damaged header (it announces " + std::to_string(header.raw_size) +
                       " bytes from " + std::to_string(header.token_bytes) +
                       " bytes of tokens, which no compressor writes)");
  expected = std::max<std::int64_t>(header.raw_size, 0);
  return true;
}

// A stream has been restored: as many bytes as its header says, or it is
// damaged in a way the decoder cannot see.
bool StreamReading::restored(std::uint64_t offset, bool first, const zubo::Result& r, std::int64_t expected,
                             std::uint64_t compressed_bytes) {
  if (r.count != expected)
    return fail_at(offset, first,
                   "damaged: it restores to " + std::to_string(r.count) + " bytes, where its header says " +
                       std::to_string(expected));
  seen_.push_back({offset, compressed_bytes, r.count});
  restored_ += static_cast<std::uint64_t>(r.count);
  return true;
}

bool StreamReading::run() { return job_.seekable ? from_file(job_.file) : from_pipe(); }

// The pipe read into a scratch file up to copied_input_bytes: restored from
// there as from a file if it ended by then, else streamed, the copy first.
bool StreamReading::from_pipe() {
  std::unique_ptr<std::FILE, FileCloser> copy(std::tmpfile());
  if (!copy) return fail(job_.input_name, "cannot be copied to a scratch file: " + system_error(errno));
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(PIPE_INPUT_BYTES);
  std::uint64_t copied = 0;
  bool ended = false;
  while (!ended && copied < job_.copied_input_bytes) {
    ssize_t n;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIPE_INPUT_BYTES, job_.copied_input_bytes - copied));
    do n = ::read(job_.fd, buffer.get(), want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(job_.input_name, "cannot be read: " + system_error(errno));
    ended = n == 0;
    if (std::fwrite(buffer.get(), 1, static_cast<std::size_t>(n), copy.get()) != static_cast<std::size_t>(n))
      return fail(job_.input_name, "cannot be copied to a scratch file: " + system_error(errno));
    copied += static_cast<std::uint64_t>(n);
    progress(copied, 0);
  }
  if (std::fflush(copy.get()) != 0 || fseeko(copy.get(), 0, SEEK_SET) != 0)
    return fail(job_.input_name, "cannot be copied to a scratch file: " + system_error(errno));
  return ended ? from_file(copy.get()) : streamed(copy.get());
}

bool StreamReading::from_file(std::FILE* const in) {
  std::unique_ptr<std::FILE, FileCloser> nowhere;
  std::FILE* out = job_.out;
  if (out == nullptr) {
    nowhere.reset(std::fopen("/dev/null", "wb"));
    if (!nowhere) return fail("/dev/null", system_error(errno));
    out = nowhere.get();
  }
  const off_t start = ftello(in);
  if (start < 0) return fail(job_.input_name, "cannot be read: " + system_error(errno));
  auto offset = static_cast<std::uint64_t>(start);
  for (bool first = true;; first = false) {
    std::uint8_t head[16];
    const std::size_t got = std::fread(head, 1, sizeof head, in);
    if (std::ferror(in)) return fail(job_.input_name, "cannot be read: " + system_error(errno));
    if (got == 0 && !first) return true;
    if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0)
      return fail(job_.input_name, "cannot be read: " + system_error(errno));
    std::int64_t expected = 0;
    if (!header_allows({head, got}, offset, first, expected)) return false;

    zubo::Options options;
    options.threads = job_.threads;
    if (job_.progress) {
      options.progress = [this, before_in = offset - static_cast<std::uint64_t>(start)](const zubo::Progress& p) {
        progress(before_in + p.bytes_in, restored_ + p.bytes_out);
      };
    }
    const zubo::Result r = zubo::decompress(in, out, options);
    if (!r.ok()) return fail_at(offset, first, describe(r));
    // Right behind the stream, where the library leaves a regular file.
    const off_t end = ftello(in);
    if (end < static_cast<off_t>(offset)) return fail(job_.input_name, "cannot be read: " + system_error(errno));
    if (!restored(offset, first, r, expected, static_cast<std::uint64_t>(end) - offset)) return false;
    offset = static_cast<std::uint64_t>(end);
  }
}

bool StreamReading::streamed(std::FILE* const copy) {
  auto input = std::make_unique_for_overwrite<std::uint8_t[]>(PIPE_INPUT_BYTES);
  auto output = std::make_unique_for_overwrite<std::uint8_t[]>(PIPE_OUTPUT_BYTES);
  std::size_t begin = 0, end = 0;  // the bytes read and not yet taken
  bool copy_ended = false, ended = false;
  std::uint64_t offset = 0;  // of input[begin]
  auto read_more = [&]() {
    if (begin == end) {
      begin = end = 0;
    } else if (end == PIPE_INPUT_BYTES) {
      std::memmove(input.get(), input.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (!copy_ended) {
      const std::size_t n = std::fread(input.get() + end, 1, PIPE_INPUT_BYTES - end, copy);
      if (std::ferror(copy)) return fail(job_.input_name, "cannot be read back from its scratch file: " + system_error(errno));
      copy_ended = n == 0;
      end += n;
      if (n != 0) return true;
    }
    ssize_t n;
    do n = ::read(job_.fd, input.get() + end, PIPE_INPUT_BYTES - end);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(job_.input_name, "cannot be read: " + system_error(errno));
    if (n == 0) ended = true;
    end += static_cast<std::size_t>(n);
    return true;
  };

  for (bool first = true;; first = false) {
    zubo::StreamHeader probe;
    while (!ended && !zubo::read_header({input.get() + begin, end - begin}, probe))
      if (!read_more()) return false;
    if (begin == end && !first) return true;
    std::int64_t expected = 0;
    if (!header_allows({input.get() + begin, end - begin}, offset, first, expected)) return false;

    const std::uint64_t start = offset;
    std::uint64_t written = 0;
    zubo::Decompressor stream;
    for (;;) {
      zubo::InBuffer in{input.get(), end, begin};
      zubo::OutBuffer out{output.get(), PIPE_OUTPUT_BYTES, 0};
      const int status = stream.decompress(out, in, ended);
      offset += in.pos - begin;
      begin = in.pos;
      if (out.pos != 0 && job_.out != nullptr && std::fwrite(output.get(), 1, out.pos, job_.out) != out.pos)
        return fail(job_.output_name, "cannot be written: " + system_error(errno));
      written += out.pos;
      progress(offset, restored_ + written);
      if (status != 0) break;
      if (begin == end && !ended && !read_more()) return false;
    }
    const zubo::Result r = stream.result();
    if (!r.ok()) return fail_at(start, first, describe(r));
    if (!restored(start, first, r, expected, offset - start)) return false;
  }
}

}  // namespace

std::string describe(const zubo::Result& r) {
  std::string words(zubo::site_meaning(r.site));
  if (words.empty()) words = "failed";
  if (r.error_number != 0)
    words += std::string(": ") + std::strerror(r.error_number);
  else if (r.operation == ZUBO_OPERATION_DECOMPRESS)
    words = damage(r.site) + words;
  return words + " (" + std::string(r.operation) + " site " + std::to_string(r.site) + ", errno " +
         std::to_string(r.error_number) + ")";
}

bool restore_streams(const RestoreJob& job, std::vector<StreamSeen>& seen, Complaint& complaint) {
  return StreamReading(job, seen, complaint).run();
}

}  // namespace zb
