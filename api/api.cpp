// The public interface: whole operations over C streams, paths and memory.
//
// Each call builds its own readers, writers and coder state and hands them
// to lzh_enc or lzh_dec, so calls share nothing and may run concurrently.
// A caller's buffer is written through a writer that stops at its end, so
// the operation needs no memory that grows with its output; the one thing
// this layer adds to the container's outcome is to name a buffer that was
// too small as such.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/parallel.h"
#include "common/sites.h"
#include "api/operation.h"
#include "container/header.h"
#include "container/lzh.h"
#include "tokens/token.h"
#include "zubo/zubo.h"

namespace zubo {

namespace {

constexpr std::string_view OP_NAMES[2] = {"lzh_enc", "lzh_dec"};

static_assert(DST_TOO_SMALL_SITE == site::DST_TOO_SMALL);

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

}  // namespace

Result make_result(int mode, std::int32_t count, const Failure& failure) {
  Result r;
  r.count = count;
  r.operation = OP_NAMES[mode];
  if (count < 0) {
    r.site = failure.err_site;
    r.error_number = failure.err_errno;
  }
  return r;
}

namespace {

Result open_failure(int error_number) {
  Result r;
  r.operation = "fopen";
  r.error_number = error_number;
  return r;
}

}  // namespace

LzhOptions operation_options(const Options& options, std::uint64_t total_in) {
  LzhOptions o;
  o.threads = threads_for_setting(options.threads);
  if (!options.scratch_dir.empty()) o.make_scratch = scratch_in(options.scratch_dir);
  if (options.progress) {
    // The stages report after each block of their work, and two of them
    // may report the same figures (the last block handed on, then the
    // end); the caller hears only figures that moved.
    o.progress = [&progress = options.progress, total_in, told = false, last = Progress{}](std::uint64_t in,
                                                                                          std::uint64_t out) mutable {
      if (told && in == last.bytes_in && out == last.bytes_out) return;
      told = true;
      last = Progress{in, out, total_in};
      progress(last);
    };
  }
  return o;
}

namespace {

std::uint64_t size_of(std::FILE* f) {
  struct stat s {};
  int saved_errno = errno;
  bool known = fstat(fileno(f), &s) == 0 && S_ISREG(s.st_mode);
  errno = saved_errno;
  return known ? static_cast<std::uint64_t>(s.st_size) : 0;
}

Result run(int mode, ByteReader& in, ByteWriter& out, const LzhOptions& options) {
  Failure failure;
  std::int32_t count = mode == 0 ? lzh_enc(in, out, failure, options) : lzh_dec(in, out, failure, options);
  return make_result(mode, count, failure);
}

// A failure reports errno as it stands, which for a failure of the data is
// whatever came before; in a library that is the caller's own leftovers, so
// each operation clears errno before it builds its streams, as a fresh
// process of the command line starts with 0.
Result run(int mode, std::FILE* in, std::FILE* out, const Options& options) {
  errno = 0;
  LzhOptions o = operation_options(options, options.progress ? size_of(in) : 0);
  FileReader reader(in);
  FileWriter writer(out);
  return run(mode, reader, writer, o);
}

// The input is opened first and the output is not opened when that fails;
// an output that is the input itself (by any name) would be truncated
// before a byte was read, so it is refused before it is opened.
Result run(int mode, const std::filesystem::path& in_path, const std::filesystem::path& out_path,
           const Options& options) {
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  if (in == nullptr) return open_failure(errno);
  struct stat si {}, so {};
  int saved_errno = errno;  // a missing output is normal and must not show in a later failure line
  bool same = fstat(fileno(in), &si) == 0 && S_ISREG(si.st_mode) && stat(out_path.c_str(), &so) == 0 &&
              si.st_dev == so.st_dev && si.st_ino == so.st_ino;
  errno = saved_errno;
  if (same) {
    std::fclose(in);
    return open_failure(EINVAL);
  }
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) {
    int e = errno;
    std::fclose(in);
    return open_failure(e);
  }
  Result r = run(mode, in, out, options);
  std::fclose(in);
  // Everything was flushed already; a close that still fails has lost data.
  if (std::fclose(out) != 0 && r.ok()) {
    Failure failure;
    fail(failure, mode == 0 ? site::ENC_OUTPUT_FLUSH : site::DEC_OUTPUT_FLUSH);
    r = make_result(mode, -1, failure);
  }
  return r;
}

Result run(int mode, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options) {
  errno = 0;
  LzhOptions o = operation_options(options, in.size());
  MemoryReader reader(in);
  VectorWriter writer(out);
  return run(mode, reader, writer, o);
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

// in_used: where a restore left the input, which is right behind the
// compressed stream once it succeeded (the restorer puts a seekable input
// there), so that a stream stored behind it can be restored next.
Result run(int mode, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
           std::size_t& in_used, const Options& options) {
  errno = 0;
  LzhOptions o = operation_options(options, in.size());
  MemoryReader reader(in);
  BufferWriter writer(out);
  Result r = run(mode, reader, writer, o);
  if (!r.ok() && failed_for_room(writer, r.site)) {
    r.site = site::DST_TOO_SMALL;
    r.error_number = 0;  // neither the system nor the data was at fault
  }
  out_size = writer.size();
  in_used = r.ok() ? static_cast<std::size_t>(reader.position()) : 0;
  return r;
}

}  // namespace

std::string Result::text() const {
  char line[96];
  if (ok()) {
    std::snprintf(line, sizeof line, "ok length=%d", count);
    return line;
  }
  if (operation == "fopen") return std::string("fopen error[") + std::strerror(error_number) + "]";
  std::snprintf(line, sizeof line, "%.*s error(%3d:%5d)", static_cast<int>(operation.size()), operation.data(),
                error_number, site);
  std::string text = line;
  std::string_view meaning = site_meaning(site);
  if (!meaning.empty()) text.append(": ").append(meaning);
  if (error_number != 0) text.append(" (").append(std::strerror(error_number)).append(")");
  return text;
}

Result compress(std::FILE* in, std::FILE* out, const Options& options) { return run(0, in, out, options); }
Result decompress(std::FILE* in, std::FILE* out, const Options& options) { return run(1, in, out, options); }

Result compress_file(const std::filesystem::path& in, const std::filesystem::path& out, const Options& options) {
  return run(0, in, out, options);
}
Result decompress_file(const std::filesystem::path& in, const std::filesystem::path& out, const Options& options) {
  return run(1, in, out, options);
}

Result compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options) {
  return run(0, in, out, options);
}
Result decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options) {
  return run(1, in, out, options);
}

Result compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                const Options& options) {
  std::size_t in_used = 0;
  return run(0, in, out, out_size, in_used, options);
}
Result decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                  const Options& options) {
  std::size_t in_used = 0;
  return run(1, in, out, out_size, in_used, options);
}
Result decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& out_size,
                  std::size_t& in_used, const Options& options) {
  return run(1, in, out, out_size, in_used, options);
}

// Why no input exceeds the bound is shown in the format document (the
// section on sizes): the header, both stored trees at their largest, and
// at most 8 + 1/128 bits per input byte, the last byte rounded up.
std::size_t compress_bound(std::size_t raw_size) noexcept {
  if (raw_size > static_cast<std::size_t>(MAX_RAW_SIZE)) return 0;
  return raw_size + (raw_size >> 10) + COMPRESS_BOUND_FIXED_BYTES;
}

std::int64_t raw_size(std::span<const std::uint8_t> compressed) noexcept {
  StreamHeader header;
  if (!read_header(compressed, header)) return -1;
  // The decoder restores nothing for a size of 0 or less.
  return header.raw_size < 0 ? 0 : header.raw_size;
}

bool read_header(std::span<const std::uint8_t> compressed, StreamHeader& header) noexcept {
  if (compressed.size() < HEADER_BYTES) return false;
  const HeaderFields fields = parse_header(compressed.first<HEADER_BYTES>());
  header.raw_size = fields.raw_size;
  header.token_bytes = fields.token_bytes;
  header.impossible = !header_is_possible(fields);
  return true;
}

// The replay tests the count only between tokens, so the last token starts
// below raw_size and writes at most a whole match; the count itself stops
// at MAX_RAW_SIZE, where a match that would pass it is cut.  raw_size 0
// writes nothing: the count meets it before the first token.
std::size_t decompress_bound(std::span<const std::uint8_t> compressed) noexcept {
  const std::int64_t announced = raw_size(compressed);
  if (announced <= 0) return 0;
  return static_cast<std::size_t>(std::min<std::int64_t>(announced + (MAX_MATCH - 1), MAX_RAW_SIZE));
}

}  // namespace zubo
