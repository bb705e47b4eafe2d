// The whole operations of the C interface, over C streams, paths and memory.
//
// Each call builds its own readers, writers and coder state and hands them
// to lzh_enc or lzh_dec, so calls share nothing and may run concurrently.
// A caller's buffer is written through a writer that stops at its end, and
// memory that grows is asked for block by block as the output comes, so
// the operation needs no memory that grows with what a header announces;
// the one thing this layer adds to the container's outcome is to name a
// buffer that was too small as such.  Nothing leaves these functions as an
// exception: a C caller cannot catch one, and the C++ interface, written
// over them in its header, must not depend on the standard library build
// this one was compiled with.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include "api/operation.h"
#include "common/parallel.h"
#include "common/sites.h"
#include "container/header.h"
#include "container/lzh.h"
#include "tokens/token.h"
#include "zubo/c.h"

namespace zubo {

namespace {

static_assert(ZUBO_SITE_DST_TOO_SMALL == site::DST_TOO_SMALL);
static_assert(ZUBO_SITE_ENC_NO_MEMORY == site::ENC_NO_MEMORY && ZUBO_SITE_DEC_NO_MEMORY == site::DEC_NO_MEMORY);

// What compress_bound adds to the input's size beyond 1/1024 of it: the
// header, both stored trees at their largest, and the last byte rounded up.
// A stored tree of k leaves takes k - 1 bits for its inner nodes and a flag
// bit and the symbol for each leaf.  The literal/length tree has at most
// all 381 leaves of 9 bits; distances reach 3968 at most, the distance
// token 3964, of class 12, so the distance tree has at most 13 leaves of
// 5 bits (a one-class tree has 3, an empty one 1).
constexpr std::size_t stored_tree_bits(std::size_t leaves, std::size_t leaf_bits) {
  return leaves - 1 + leaves * (1 + leaf_bits);
}
constexpr std::size_t DIST_CLASSES_USED = 13;
static_assert(std::bit_width(static_cast<unsigned>(MAX_DISTANCE - DIST_BIAS)) + 1 == DIST_CLASSES_USED);
constexpr std::size_t TREE_BITS_MAX =
    stored_tree_bits(LITLEN_SYMBOLS, 9) + stored_tree_bits(DIST_CLASSES_USED, 5);  // 4190 + 90
constexpr std::size_t COMPRESS_BOUND_FIXED_BYTES = HEADER_BYTES + TREE_BITS_MAX / 8 + 1;  // 544

// The sites of a failed write to the output.
constexpr std::int32_t OUTPUT_WRITE_SITES[] = {
    site::WRITE_RAW_SIZE,   site::WRITE_TOKEN_BYTES,   site::WRITE_BIT_STREAM,     site::CODE_STREAM_ERROR,
    site::WRITE_LAST_BYTE,  site::RAW_SIZE_UNRECORDED, site::ENC_OUTPUT_FLUSH,   site::WRITE_LITERAL_BYTE,
    site::WRITE_MATCH_BYTE, site::DEC_OUTPUT_FLUSH,
};

zubo_result open_failure(int error_number) { return zubo_result{-1, 0, error_number, OPEN_FAILURE}; }

std::uint64_t size_of(std::FILE* f) {
  struct stat s {};
  int saved_errno = errno;
  bool known = fstat(fileno(f), &s) == 0 && S_ISREG(s.st_mode);
  errno = saved_errno;
  return known ? static_cast<std::uint64_t>(s.st_size) : 0;
}

// Memory of the caller's that grows through its callback as blocks of
// output come.  The callback hands back where the output now lives, so the
// writer can still take everything back (a restore cut short by a damaged
// bit stream leaves nothing) and patch what it wrote, as into a buffer.  A
// callback that cannot give more is out of memory, which the operation
// reports as its own want of memory, on whichever thread wrote the block.
class AppendWriter final : public ByteWriter {
 public:
  AppendWriter(zubo_append_fn append, void* user) : append_(append), user_(user) {}
  bool can_roll_back() const override { return true; }
  std::size_t size() const { return size_; }

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override {
    if (n == 0) return true;
    void* memory = append_(user_, size_, data, n);
    if (memory == nullptr) throw std::bad_alloc();
    memory_ = static_cast<std::uint8_t*>(memory);
    size_ += n;
    return true;
  }
  bool rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    std::memcpy(memory_ + offset, data, n);
    return true;
  }
  bool undo() override {
    size_ = 0;
    return true;
  }
  zubo_append_fn append_;
  void* user_;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
};

zubo_result run(Operation op, ByteReader& in, ByteWriter& out, const LzhOptions& options) {
  Failure failure;
  std::int32_t count;
  try {
    count = op == Operation::compress ? lzh_enc(in, out, failure, options) : lzh_dec(in, out, failure, options);
  } catch (const Cancelled&) {
    return cancelled(op);
  }
  return make_result(op, count, failure);
}

// A failure reports errno as it stands, which for a failure of the data is
// whatever came before; in a library that is the caller's own leftovers, so
// each operation clears errno before it builds its streams, as a fresh
// process of the command line starts with 0.  The working memory of the
// layer itself (the readers' and writers' blocks, the settings) is had
// before the operation starts, so its want is reported here.
template <class Body>
zubo_result guarded(Operation op, Body body) noexcept {
  try {
    errno = 0;
    return body();
  } catch (const std::bad_alloc&) {
    return no_memory(op);
  }
}

zubo_result run(Operation op, std::FILE* in, std::FILE* out, const zubo_options* options) noexcept {
  if (in == nullptr || out == nullptr) return invalid_argument(op);
  return guarded(op, [&] {
    LzhOptions o = operation_options(options, options != nullptr ? size_of(in) : 0);
    FileReader reader(in);
    FileWriter writer(out);
    return run(op, reader, writer, o);
  });
}

// The input is opened first and the output is not opened when that fails;
// an output that is the input itself (by any name) would be truncated
// before a byte was read, so it is refused before it is opened.
zubo_result run(Operation op, const char* in_path, const char* out_path, const zubo_options* options) noexcept {
  if (in_path == nullptr || out_path == nullptr) return open_failure(EINVAL);
  std::FILE* in = std::fopen(in_path, "rb");
  if (in == nullptr) return open_failure(errno);
  struct stat si {}, so {};
  int saved_errno = errno;  // a missing output is normal and must not show in a later failure line
  bool same = fstat(fileno(in), &si) == 0 && S_ISREG(si.st_mode) && stat(out_path, &so) == 0 &&
              si.st_dev == so.st_dev && si.st_ino == so.st_ino;
  errno = saved_errno;
  if (same) {
    std::fclose(in);
    return open_failure(EINVAL);
  }
  std::FILE* out = std::fopen(out_path, "wb");
  if (out == nullptr) {
    int e = errno;
    std::fclose(in);
    return open_failure(e);
  }
  zubo_result r = run(op, in, out, options);
  std::fclose(in);
  // Everything was flushed already; a close that still fails has lost data.
  if (std::fclose(out) != 0 && r.count >= 0) {
    Failure failure;
    fail(failure, op == Operation::compress ? site::ENC_OUTPUT_FLUSH : site::DEC_OUTPUT_FLUSH);
    r = make_result(op, -1, failure);
  }
  return r;
}

// A buffer that refused a block fails the operation at the write that met
// it, under the site of that write (a byte of the bit stream, a restored
// byte, the final flush).  The caller is better told that the buffer was
// short, the one failure a larger buffer mends.  Any other failure stands:
// one met before the buffer filled (a scratch file that cannot be had), or
// a damaged bit stream, which a restore reports over everything its output
// met, since it would fail whatever the room.
bool failed_for_room(const BufferWriter& writer, std::int32_t failed_site) {
  return writer.refused() && std::ranges::find(OUTPUT_WRITE_SITES, failed_site) != std::end(OUTPUT_WRITE_SITES);
}

// src_used, where given, is set to where a restore left the input, which
// is right behind the compressed stream once it succeeded (the restorer
// puts a seekable input there), so that a stream stored behind it can be
// restored next.
zubo_result buffers(Operation op, const void* src, std::size_t src_size, void* dst, std::size_t dst_capacity,
                    std::size_t* dst_size, const zubo_options* options, std::size_t* src_used = nullptr) noexcept {
  if (dst_size != nullptr) *dst_size = 0;
  if (src_used != nullptr) *src_used = 0;
  if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0)) return invalid_argument(op);
  return guarded(op, [&] {
    LzhOptions o = operation_options(options, src_size);
    MemoryReader reader({static_cast<const std::uint8_t*>(src), src_size});
    BufferWriter writer({static_cast<std::uint8_t*>(dst), dst_capacity});
    zubo_result r = run(op, reader, writer, o);
    if (r.count < 0 && failed_for_room(writer, r.site)) {
      r.site = site::DST_TOO_SMALL;
      r.error_number = 0;  // neither the system nor the data was at fault
    }
    if (dst_size != nullptr) *dst_size = writer.size();
    if (src_used != nullptr && r.count >= 0) *src_used = static_cast<std::size_t>(reader.position());
    return r;
  });
}

zubo_result appended(Operation op, const void* src, std::size_t src_size, zubo_append_fn append, void* user,
                     std::size_t* dst_size, const zubo_options* options) noexcept {
  if (dst_size != nullptr) *dst_size = 0;
  if ((src == nullptr && src_size != 0) || append == nullptr) return invalid_argument(op);
  return guarded(op, [&] {
    LzhOptions o = operation_options(options, src_size);
    MemoryReader reader({static_cast<const std::uint8_t*>(src), src_size});
    AppendWriter writer(append, user);
    zubo_result r = run(op, reader, writer, o);
    if (dst_size != nullptr) *dst_size = writer.size();
    return r;
  });
}

}  // namespace

zubo_result make_result(Operation op, std::int32_t count, const Failure& failure) {
  if (count >= 0) return zubo_result{count, 0, 0, ""};
  return zubo_result{count, failure.err_site, failure.err_errno, name_of(op)};
}

zubo_result invalid_argument(Operation op) { return zubo_result{-1, 0, EINVAL, name_of(op)}; }

zubo_result no_memory(Operation op) {
  return zubo_result{-1, op == Operation::compress ? site::ENC_NO_MEMORY : site::DEC_NO_MEMORY, ENOMEM, name_of(op)};
}

zubo_result cancelled(Operation op) { return zubo_result{-1, 0, ECANCELED, name_of(op)}; }

LzhOptions operation_options(const zubo_options* options, std::uint64_t total_in) {
  LzhOptions o;
  if (options == nullptr) {
    o.threads = threads_for_setting(0);
    return o;
  }
  o.threads = threads_for_setting(options->threads);
  if (!options->scratch_dir.empty()) o.make_scratch = scratch_in(options->scratch_dir);
  if (options->progress != nullptr || options->cancellable_progress != nullptr) {
    // The stages report after each block of their work, and two of them
    // may report the same figures (the last block handed on, then the
    // end); the caller hears only figures that moved.  The callbacks are
    // copied: the caller may free its settings once the call has started.
    o.progress = [tell = options->progress, ask = options->cancellable_progress, user = options->progress_user,
                  total_in, told = false, last = zubo_progress{}](std::uint64_t in, std::uint64_t out) mutable {
      if (told && in == last.bytes_in && out == last.bytes_out) return;
      told = true;
      last = zubo_progress{in, out, total_in};
      if (ask == nullptr) {
        tell(user, &last);
      } else if (ask(user, &last) != 0) {
        throw Cancelled{};
      }
    };
  }
  return o;
}

}  // namespace zubo

using zubo::Operation;

extern "C" {

zubo_result zubo_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return zubo::buffers(Operation::compress, src, src_size, dst, dst_capacity, dst_size, nullptr);
}

zubo_result zubo_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return zubo::buffers(Operation::decompress, src, src_size, dst, dst_capacity, dst_size, nullptr);
}

zubo_result zubo_compress_with(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                               const zubo_options* options) {
  return zubo::buffers(Operation::compress, src, src_size, dst, dst_capacity, dst_size, options);
}

zubo_result zubo_decompress_with(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                                 const zubo_options* options) {
  return zubo::buffers(Operation::decompress, src, src_size, dst, dst_capacity, dst_size, options);
}

zubo_result zubo_decompress_next(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                                 size_t* src_used, const zubo_options* options) {
  return zubo::buffers(Operation::decompress, src, src_size, dst, dst_capacity, dst_size, options, src_used);
}

zubo_result zubo_compress_append(const void* src, size_t src_size, zubo_append_fn append, void* user,
                                 size_t* dst_size, const zubo_options* options) {
  return zubo::appended(Operation::compress, src, src_size, append, user, dst_size, options);
}

zubo_result zubo_decompress_append(const void* src, size_t src_size, zubo_append_fn append, void* user,
                                   size_t* dst_size, const zubo_options* options) {
  return zubo::appended(Operation::decompress, src, src_size, append, user, dst_size, options);
}

zubo_result zubo_compress_stdio(FILE* in, FILE* out, const zubo_options* options) {
  return zubo::run(Operation::compress, in, out, options);
}

zubo_result zubo_decompress_stdio(FILE* in, FILE* out, const zubo_options* options) {
  return zubo::run(Operation::decompress, in, out, options);
}

zubo_result zubo_compress_file(const char* in_path, const char* out_path) {
  return zubo::run(Operation::compress, in_path, out_path, nullptr);
}

zubo_result zubo_decompress_file(const char* in_path, const char* out_path) {
  return zubo::run(Operation::decompress, in_path, out_path, nullptr);
}

zubo_result zubo_compress_file_with(const char* in_path, const char* out_path, const zubo_options* options) {
  return zubo::run(Operation::compress, in_path, out_path, options);
}

zubo_result zubo_decompress_file_with(const char* in_path, const char* out_path, const zubo_options* options) {
  return zubo::run(Operation::decompress, in_path, out_path, options);
}

// Why no input exceeds the bound is shown in the format document (the
// section on sizes): the header, both stored trees at their largest, and
// at most 8 + 1/128 bits per input byte, the last byte rounded up.
size_t zubo_compress_bound(size_t raw_size) {
  if (raw_size > static_cast<std::size_t>(zubo::MAX_RAW_SIZE)) return 0;
  return raw_size + (raw_size >> 10) + zubo::COMPRESS_BOUND_FIXED_BYTES;
}

int zubo_read_header(const void* compressed, size_t size, zubo_header* header) {
  if (compressed == nullptr || header == nullptr || size < zubo::HEADER_BYTES) return -1;
  const zubo::HeaderFields fields =
      zubo::parse_header(std::span<const std::uint8_t, zubo::HEADER_BYTES>(static_cast<const std::uint8_t*>(compressed),
                                                                          zubo::HEADER_BYTES));
  *header = zubo_header{fields.raw_size, fields.token_bytes, zubo::header_is_possible(fields) ? 0 : 1};
  return 0;
}

int64_t zubo_raw_size(const void* compressed, size_t size) {
  zubo_header header;
  if (zubo_read_header(compressed, size, &header) != 0) return -1;
  // The decoder restores nothing for a size of 0 or less.
  return header.raw_size < 0 ? 0 : header.raw_size;
}

// The replay tests the count only between tokens, so the last token starts
// below raw_size and writes at most a whole match; the count itself stops
// at MAX_RAW_SIZE, where a match that would pass it is cut.  raw_size 0
// writes nothing: the count meets it before the first token.
size_t zubo_decompress_bound(const void* compressed, size_t size) {
  const std::int64_t announced = zubo_raw_size(compressed, size);
  if (announced <= 0) return 0;
  return static_cast<std::size_t>(std::min<std::int64_t>(announced + (zubo::MAX_MATCH - 1), zubo::MAX_RAW_SIZE));
}

}  // extern "C"
