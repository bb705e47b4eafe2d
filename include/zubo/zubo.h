// zubo: a file compressor with a fixed, bit-exact format.
//
// Every function compresses or restores one whole stream and returns a
// Result; none throws for a failure of the data or the platform, and each
// call owns all of its working state, so any number of calls may run at
// once in different threads.  A compressed stream is byte for byte the same
// whichever function (or the zubo program) wrote it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zubo {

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
  unsigned threads = 0;
  // The folder of the scratch file (for sandboxes without a writable /tmp);
  // empty for the platform's temporary folder.
  std::filesystem::path scratch_dir;
  // Called now and then, a few times a second at most on large inputs, on
  // the calling thread, while the operation runs.  Empty: never called.
  std::function<void(const Progress&)> progress;
};

// Between open C streams, read and written in binary mode from their current
// positions.  Neither stream is closed; the output is flushed.
Result compress(std::FILE* in, std::FILE* out, const Options& options = {});
Result decompress(std::FILE* in, std::FILE* out, const Options& options = {});

// Between files named by path; the output is created or truncated.  An output
// path that names the input file is refused before anything is opened for
// writing.
Result compress_file(const std::filesystem::path& in, const std::filesystem::path& out, const Options& options = {});
Result decompress_file(const std::filesystem::path& in, const std::filesystem::path& out,
                       const Options& options = {});

// Between memory buffers; the result is appended to out.
Result compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options = {});
Result decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const Options& options = {});

// The meaning of a site code, or an empty view for an unknown code.
std::string_view site_meaning(std::int32_t site);

}  // namespace zubo
