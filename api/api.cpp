// The public interface: whole operations over C streams, paths and memory.
//
// Each call builds its own readers, writers and coder state and hands them
// to lzh_enc or lzh_dec, so calls share nothing and may run concurrently.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/sites.h"
#include "api/operation.h"
#include "container/lzh.h"
#include "zubo/zubo.h"

namespace zubo {

namespace {

constexpr std::string_view OP_NAMES[2] = {"lzh_enc", "lzh_dec"};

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
  o.threads = options.threads;
  if (!options.scratch_dir.empty()) o.make_scratch = scratch_in(options.scratch_dir);
  if (options.progress) {
    o.progress = [&progress = options.progress, total_in](std::uint64_t in, std::uint64_t out) {
      progress(Progress{in, out, total_in});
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

}  // namespace zubo
