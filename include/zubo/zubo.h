// zubo: a file compressor with a fixed, bit-exact format.
//
// Every function compresses or restores one whole stream and returns a
// Result; none throws for a failure of the data or the platform, and each
// call owns all of its working state, so any number of calls may run at
// once in different threads.  The streams at the end (Decompressor,
// Compressor) do the same work piece by piece, in buffers the caller owns.
// A compressed stream is byte for byte the same whichever function (or the
// zubo program) wrote it.
//
// This interface is written in this header over the C one, <zubo/c.h>, and
// compiled into the program that includes it: the library itself exports C
// functions only, so a program links the shared library whichever build of
// the C++ standard library it uses (the strings, paths, functions and
// vectors below never cross into the library).  A callback of the caller's
// that throws stops the operation it was called from, and what it threw
// reaches the caller once the call has returned.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "<zubo/zubo.h> needs C++20 (-std=c++20 or later); C and older C++ include <zubo/c.h>"
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "c.h"

namespace zubo {

// The site code of a result that does not fit the caller's buffer (the
// calls into a std::span below): the only failure that a larger buffer mends.
inline constexpr std::int32_t DST_TOO_SMALL_SITE = ZUBO_SITE_DST_TOO_SMALL;

struct Result {
  // On success, 0 or more: after compression the number of whole bytes of
  // the bit stream behind the 8-byte header, after decompression the number
  // of bytes restored.  -1 on failure.
  std::int32_t count = -1;
  // What failed: "lzh_enc" (compression), "lzh_dec" (decompression) or
  // "fopen" (a file could not be opened; site is then 0).
  std::string_view operation;
  std::int32_t site = 0;          // the site code naming the failed check
  std::int32_t error_number = 0;  // errno at the failure; 0 when the data was at fault

  bool ok() const noexcept { return count >= 0; }
  // One readable line: what the command line prints, with the site's meaning.
  std::string text() const;
};

// How far a long operation has come, as its progress callback hears it.
struct Progress {
  std::uint64_t bytes_in = 0;   // input consumed so far
  std::uint64_t bytes_out = 0;  // output produced so far
  std::uint64_t total_in = 0;   // the input's size where it is known up front, else 0
};

// Settings of one call; the defaults are what the zubo program uses.  None
// changes a byte of the output.
struct Options {
  // The most threads the call runs at once, the caller's own included:
  // 0 for one per core the machine offers, 1 for no thread beside the caller's.
  // A call runs no more than the machine has cores, nor than its work can
  // use, and reserves nothing for threads it does not run.
  unsigned threads = 0;
  // The folder of the scratch file (for sandboxes without a writable /tmp);
  // empty for the platform's temporary folder.
  std::filesystem::path scratch_dir;
  // Called on the calling thread while the operation runs, each time a
  // block of its work is done and the figures have moved: every few
  // hundred KiB to few MiB of input or output, which on a fast machine is
  // up to a hundred times a second or more.  A success is last heard of
  // with its final figures.  A callback that draws should pace its
  // drawing itself (zb's progress line redraws at most four times a
  // second).  Empty: never called.
  std::function<void(const Progress&)> progress;
};

// Between open C streams, read and written in binary mode from their current
// positions.  Neither stream is closed; the output is flushed.  compress
// reads its input to the end and leaves it there.  decompress leaves a
// seekable input (a regular file) right behind the last byte of the
// compressed stream, so that streams stored back to back restore one after
// another; from a pipe or a device it reads ahead, and where it leaves the
// input is unspecified.
//
// Every call restores one compressed stream, as the format says, and
// nothing behind it.  To restore several stored back to back (as `cat`
// joins files): from a regular file, call decompress again while bytes
// remain; from a pipe, or from memory, restore through a Decompressor,
// which stops right behind its stream, and start a new one there.
inline Result compress(std::FILE* in, std::FILE* out, const Options& options = {});
inline Result decompress(std::FILE* in, std::FILE* out, const Options& options = {});

// Between files named by path; the output is created or truncated.  An output
// path that names the input file is refused before anything is opened for
// writing.
inline Result compress_file(const std::filesystem::path& in, const std::filesystem::path& out, const Options& options = {});
inline Result decompress_file(const std::filesystem::path& in, const std::filesystem::path& out,
                       const Options& options = {});

// Between memory buffers; the result is appended to out.
inline Result compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options = {});
inline Result decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options = {});

// Between memory buffers, into a buffer that the caller owns: the call
// writes nothing past out.size() and allocates no output-sized memory.
// out_size is set to the bytes the buffer holds, on failure too (what the
// output file of the command line would hold).  A buffer too small fails
// with DST_TOO_SMALL_SITE.  compress_bound(in.size()) bytes are always
// enough to compress into; decompress_bound(in) bytes are always enough to
// restore into, and raw_size(in) bytes for what zubo wrote.
inline Result compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                         const Options& options = {});
inline Result decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                           const Options& options = {});

// The same restore, which also tells where the compressed stream ended:
// in_used is set to the bytes of in that it took (its header and its bit
// stream to the last byte), 0 after a failure.  A compressed stream
// restores one stream, whatever follows it; where streams were stored one
// after another (as `cat a.zb b.zb` joins them), the next one starts at
// in.subspan(in_used).
inline Result decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                           std::size_t& in_used, const Options& options = {});

// The most bytes an input of raw_size bytes compresses to, header included;
// 0 when raw_size is more than the format can hold (2^31 - 1 bytes).
inline std::size_t compress_bound(std::size_t raw_size) noexcept;

// The number of bytes the header of a compressed stream announces, which is
// what decompress restores from a stream that zubo wrote; -1 when fewer than
// the 8 header bytes are given.  A field above 2^31 - 1, which no compressor
// writes, restores nothing and gives 0.  A damaged stream may restore to
// fewer bytes (it fails) or to more (the last match is written whole): see
// decompress_bound.
inline std::int64_t raw_size(std::span<const std::uint8_t> compressed) noexcept;

// The most bytes decompress() writes for the compressed stream that starts
// compressed, whatever its bit stream holds: raw_size() plus the bytes a
// last match writes past it (at most 127), never past 2^31 - 1, where the
// count stops; 0 when fewer than the 8 header bytes are given.  A buffer of
// this size never fails with DST_TOO_SMALL_SITE.  It is what the header
// claims, not what the data proves: a damaged stream may announce up to
// 2 GiB in a few bytes and fail after restoring none of it.
inline std::size_t decompress_bound(std::span<const std::uint8_t> compressed) noexcept;
// What the 8-byte header at the start of a compressed stream says.
struct StreamHeader {
  // The size it announces, as the decoder reads it: signed, and a size of 0
  // or less restores nothing.
  std::int32_t raw_size = 0;
  // The length of the token stream the bit stream codes: 4 bytes per
  // literal and 8 per match, counted modulo 2^32.
  std::uint32_t token_bytes = 0;
  // True when no compressor writes these two fields together (a length that
  // is no multiple of 4, a negative size, a size the tokens can neither
  // reach nor stay within): the bytes are not a compressed stream, or its
  // header is damaged.  The format has no signature, so false proves
  // nothing; only decoding the whole stream does.  decompress() restores
  // such a stream all the same, as the format says.
  bool impossible = false;
};

// Reads the header at the start of `compressed` into `header`; false, with
// `header` untouched, when fewer than its 8 bytes are given.
inline bool read_header(std::span<const std::uint8_t> compressed, StreamHeader& header) noexcept;

// The meaning of a site code, or an empty view for an unknown code.
inline std::string_view site_meaning(std::int32_t site);

// ---- Streaming ------------------------------------------------------------
//
// A stream takes its input and writes its output in pieces of any size, down
// to a single byte, through the two buffers below: each call reads from
// src + pos up to src + size and writes from dst + pos up to dst + size, and
// advances each pos past what it used.  Input a call did not take stays
// the caller's to offer again.  Each call returns
//   1  once the operation has ended and succeeded, with every byte out;
//   0  while it wants more input or more room (offer either, or both);
//  -1  once it has failed, and from then on; result() tells how.
// A pos beyond its size, or a null src or dst under a nonzero size, fails
// the stream with error_number EINVAL and site 0.  A stream belongs to one
// thread at a time; any number of streams may run at once.

struct InBuffer {
  const void* src = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

struct OutBuffer {
  void* dst = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

// Restores a compressed stream, giving exactly the bytes and the outcome of
// decompress() on a file of the same bytes, in memory bounded by a few tens
// of KiB whatever the input.  Once ended, the input is positioned right
// behind the last byte of the compressed stream; bytes behind it are left
// alone, and a new Decompressor restores a stream that follows from there.
//
// Output handed out before a failure is provisional: a damaged compressed
// stream fails wherever its damage lies, and the bytes restored before it
// have been handed out by then, where decompressing a whole file leaves its
// output empty.  A caller that must not keep such bytes holds them back
// until the stream has ended.
class Decompressor {
 public:
  // Throws std::bad_alloc where its memory cannot be had.
  Decompressor();

  // end_of_input: nothing follows what in holds, so a compressed stream that
  // has not ended by then fails as decompressing a file cut there fails.
  // Without it, a stream cut short waits for more input.
  int decompress(OutBuffer& out, InBuffer& in, bool end_of_input = false);
  // count is the number of bytes restored once the stream has ended; -1
  // while it runs and after a failure.
  Result result() const;

 private:
  struct Free {
    void operator()(zubo_dstream* stream) const noexcept { zubo_dstream_free(stream); }
  };
  std::unique_ptr<zubo_dstream, Free> stream_;
};

// Compresses a stream, giving exactly the bytes of compress() on a file of
// the same bytes.  The output appears once the input has ended, since the
// header and the code trees depend on all of it; until then the input is
// coded as it comes, on a thread the stream owns, with tokens kept in memory
// up to a budget and in the scratch file beyond it, as for a file.  The
// options apply as to a single call; the progress callback is called from
// within compress().  A call may wait while the stream takes its input, and,
// once the input has ended, until output is ready.  Destroying it stops the
// stream wherever it stands.
class Compressor {
 public:
  // Throws std::bad_alloc where its memory cannot be had.
  explicit Compressor(const Options& options = {});

  // end_of_input: nothing follows what in holds; input offered after that
  // is not taken.  What the progress callback throws fails the stream and
  // is thrown on from here.
  int compress(OutBuffer& out, InBuffer& in, bool end_of_input);
  // count is what compress() returns for the same bytes once the stream has
  // ended; -1 while it runs and after a failure.
  Result result() const;

 private:
  struct Free {
    void operator()(zubo_cstream* stream) const noexcept { zubo_cstream_free(stream); }
  };
  class Settings;
  // The settings outlive the stream, which calls back into them; members
  // are destroyed in reverse, so the stream (and its thread) ends first.
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<zubo_cstream, Free> stream_;
};

// ---- The calls above, over the C interface ---------------------------------
//
// Nothing here keeps state between calls; each call turns its arguments
// into the C ones and the zubo_result back into a Result.  The C callbacks
// catch whatever the caller's code throws, stop the operation, and the call
// throws it on once the C function has returned.

namespace detail {

// The C result with the operation named on success too, which the C
// interface leaves empty there.
inline Result result_of(const zubo_result& r, const char* operation) {
  Result out;
  out.count = r.count;
  out.site = r.site;
  out.error_number = r.error_number;
  out.operation = r.operation != nullptr && r.operation[0] != '\0' ? r.operation : operation;
  return out;
}

inline Result no_memory(bool compressing) {
  return result_of(zubo_result{-1, compressing ? ZUBO_SITE_ENC_NO_MEMORY : ZUBO_SITE_DEC_NO_MEMORY, ENOMEM, nullptr},
                   compressing ? ZUBO_OPERATION_COMPRESS : ZUBO_OPERATION_DECOMPRESS);
}

// The C settings of one call (null for the defaults, which need no
// object), with the progress callback behind a C function that catches
// what it throws and stops the operation.
class CallSettings {
 public:
  explicit CallSettings(const Options& options) : progress_(options.progress ? &options.progress : nullptr) {
    if (options.threads == 0 && options.scratch_dir.empty() && progress_ == nullptr) return;
    settings_ = zubo_options_create();
    failed_ = settings_ == nullptr || zubo_options_set_threads(settings_, options.threads) != 0 ||
              (!options.scratch_dir.empty() && zubo_options_set_scratch_dir(settings_, options.scratch_dir.c_str()) != 0) ||
              (progress_ != nullptr && zubo_options_set_cancellable_progress(settings_, &CallSettings::tell, this) != 0);
  }
  CallSettings(const CallSettings&) = delete;
  CallSettings& operator=(const CallSettings&) = delete;
  ~CallSettings() { zubo_options_free(settings_); }

  // The memory for the settings could not be had.
  bool failed() const noexcept { return failed_; }
  const zubo_options* get() const noexcept { return settings_; }
  // Throws what the progress callback threw, once.
  void rethrow() {
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  static int tell(void* user, const zubo_progress* p) noexcept {
    auto* self = static_cast<CallSettings*>(user);
    try {
      (*self->progress_)(Progress{p->bytes_in, p->bytes_out, p->total_in});
      return 0;
    } catch (...) {
      self->thrown_ = std::current_exception();
      return 1;
    }
  }

  const std::function<void(const Progress&)>* progress_;
  zubo_options* settings_ = nullptr;
  bool failed_ = false;
  std::exception_ptr thrown_;
};

// Runs a C call with the settings, or reports their want of memory as the
// operation's.
template <class Call>
Result with_settings(bool compressing, const Options& options, Call call) {
  CallSettings settings(options);
  if (settings.failed()) return no_memory(compressing);
  zubo_result r = call(settings.get());
  settings.rethrow();
  return result_of(r, compressing ? ZUBO_OPERATION_COMPRESS : ZUBO_OPERATION_DECOMPRESS);
}

// A vector grown by the C call as its output comes: the bytes behind what
// the vector held are the output so far.
struct VectorOutput {
  std::vector<std::uint8_t>& out;
  std::size_t start;
  std::exception_ptr thrown;

  static void* append(void* user, std::size_t offset, const void* data, std::size_t size) noexcept {
    auto* self = static_cast<VectorOutput*>(user);
    try {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      self->out.resize(self->start + offset);
      self->out.insert(self->out.end(), bytes, bytes + size);
      return self->out.data() + self->start;
    } catch (const std::bad_alloc&) {
      return nullptr;  // the operation's want of memory, as the library's own
    } catch (...) {
      self->thrown = std::current_exception();
      return nullptr;
    }
  }
};

template <class Call>
Result to_vector(bool compressing, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                 const Options& options, Call call) {
  VectorOutput output{out, out.size(), nullptr};
  std::size_t written = 0;
  Result r = with_settings(compressing, options, [&](const zubo_options* settings) {
    return call(in.data(), in.size(), &VectorOutput::append, &output, &written, settings);
  });
  out.resize(output.start + written);
  if (output.thrown) std::rethrow_exception(output.thrown);
  return r;
}

}  // namespace detail

inline std::string Result::text() const {
  // The C call reads a string that ends in a zero byte, which a view need not.
  const std::string op(operation);
  const zubo_result c{count, site, error_number, op.c_str()};
  char line[256];
  const std::size_t n = zubo_result_text(c, line, sizeof line);
  if (n < sizeof line) return std::string(line, n);
  std::string text(n, '\0');
  zubo_result_text(c, text.data(), n + 1);
  return text;
}

inline Result compress(std::FILE* in, std::FILE* out, const Options& options) {
  return detail::with_settings(true, options, [&](const zubo_options* s) { return zubo_compress_stdio(in, out, s); });
}
inline Result decompress(std::FILE* in, std::FILE* out, const Options& options) {
  return detail::with_settings(false, options,
                               [&](const zubo_options* s) { return zubo_decompress_stdio(in, out, s); });
}

inline Result compress_file(const std::filesystem::path& in, const std::filesystem::path& out,
                            const Options& options) {
  return detail::with_settings(
      true, options, [&](const zubo_options* s) { return zubo_compress_file_with(in.c_str(), out.c_str(), s); });
}
inline Result decompress_file(const std::filesystem::path& in, const std::filesystem::path& out,
                              const Options& options) {
  return detail::with_settings(
      false, options, [&](const zubo_options* s) { return zubo_decompress_file_with(in.c_str(), out.c_str(), s); });
}

inline Result compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options) {
  return detail::to_vector(true, in, out, options, zubo_compress_append);
}
inline Result decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options) {
  return detail::to_vector(false, in, out, options, zubo_decompress_append);
}

inline Result compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                       const Options& options) {
  out_size = 0;
  return detail::with_settings(true, options, [&](const zubo_options* s) {
    return zubo_compress_with(in.data(), in.size(), out.data(), out.size(), &out_size, s);
  });
}
inline Result decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                         const Options& options) {
  out_size = 0;
  return detail::with_settings(false, options, [&](const zubo_options* s) {
    return zubo_decompress_with(in.data(), in.size(), out.data(), out.size(), &out_size, s);
  });
}
inline Result decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                         std::size_t& in_used, const Options& options) {
  out_size = 0;
  in_used = 0;
  return detail::with_settings(false, options, [&](const zubo_options* s) {
    return zubo_decompress_next(in.data(), in.size(), out.data(), out.size(), &out_size, &in_used, s);
  });
}

inline std::size_t compress_bound(std::size_t raw_size) noexcept { return zubo_compress_bound(raw_size); }

inline std::int64_t raw_size(std::span<const std::uint8_t> compressed) noexcept {
  return zubo_raw_size(compressed.data(), compressed.size());
}

inline std::size_t decompress_bound(std::span<const std::uint8_t> compressed) noexcept {
  return zubo_decompress_bound(compressed.data(), compressed.size());
}

inline bool read_header(std::span<const std::uint8_t> compressed, StreamHeader& header) noexcept {
  zubo_header c;
  if (zubo_read_header(compressed.data(), compressed.size(), &c) != 0) return false;
  header.raw_size = c.raw_size;
  header.token_bytes = c.token_bytes;
  header.impossible = c.impossible != 0;
  return true;
}

inline std::string_view site_meaning(std::int32_t site) { return zubo_site_meaning(site); }

namespace detail {

// One step of a C stream over the C++ buffers, the positions written back.
template <class Step>
int stream_step(OutBuffer& out, InBuffer& in, Step step) {
  zubo_in_buffer i{in.src, in.size, in.pos};
  zubo_out_buffer o{out.dst, out.size, out.pos};
  const int r = step(&o, &i);
  in.pos = i.pos;
  out.pos = o.pos;
  return r;
}

}  // namespace detail

inline Decompressor::Decompressor() : stream_(zubo_dstream_create()) {
  if (!stream_) throw std::bad_alloc();
}

inline int Decompressor::decompress(OutBuffer& out, InBuffer& in, bool end_of_input) {
  return detail::stream_step(out, in, [&](zubo_out_buffer* o, zubo_in_buffer* i) {
    return end_of_input ? zubo_dstream_finish(stream_.get(), o, i) : zubo_dstream_decompress(stream_.get(), o, i);
  });
}

inline Result Decompressor::result() const {
  return detail::result_of(zubo_dstream_result(stream_.get()), ZUBO_OPERATION_DECOMPRESS);
}

// The stream's own copy of the caller's settings, which its progress
// callback calls back into for as long as the stream lives.
class Compressor::Settings {
 public:
  explicit Settings(const Options& options) : options_(options), c_(options_) {}
  detail::CallSettings& c() { return c_; }

 private:
  Options options_;
  detail::CallSettings c_;
};

inline Compressor::Compressor(const Options& options) : settings_(std::make_unique<Settings>(options)) {
  if (settings_->c().failed()) throw std::bad_alloc();
  stream_.reset(zubo_cstream_create_with(settings_->c().get()));
  if (!stream_) throw std::bad_alloc();
}

inline int Compressor::compress(OutBuffer& out, InBuffer& in, bool end_of_input) {
  const int r = detail::stream_step(out, in, [&](zubo_out_buffer* o, zubo_in_buffer* i) {
    return zubo_cstream_compress(stream_.get(), o, i, end_of_input ? 1 : 0);
  });
  if (settings_) settings_->c().rethrow();
  return r;
}

inline Result Compressor::result() const {
  return detail::result_of(zubo_cstream_result(stream_.get()), ZUBO_OPERATION_COMPRESS);
}

}  // namespace zubo
