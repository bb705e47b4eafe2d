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

// Between open C streams, read and written in binary mode from their current
// positions.  Neither stream is closed; the output is flushed.
Result compress(std::FILE* in, std::FILE* out);
Result decompress(std::FILE* in, std::FILE* out);

// Between files named by path; the output is created or truncated.  An output
// path that names the input file is refused before anything is opened for
// writing.
Result compress_file(const std::filesystem::path& in, const std::filesystem::path& out);
Result decompress_file(const std::filesystem::path& in, const std::filesystem::path& out);

// Between memory buffers; the result is appended to out.
Result compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
Result decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

// The meaning of a site code, or an empty view for an unknown code.
std::string_view site_meaning(std::int32_t site);

}  // namespace zubo
