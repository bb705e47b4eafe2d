// zb's restoring: every compressed stream of an input, one after another.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "zubo/zubo.h"

namespace zb {

// A failure in words for the user: what failed, with the library's site
// code and errno at the end for a bug report.
std::string describe(const zubo::Result& r);

// One compressed stream of an input, as it restored.
struct StreamSeen {
  std::uint64_t offset = 0;            // of its first byte in the input
  std::uint64_t compressed_bytes = 0;  // header included
  std::int32_t restored_bytes = 0;
};

// The one line a failure gets: the file it names, and what went wrong.
struct Complaint {
  std::string name;
  std::string what;
};

struct RestoreJob {
  int fd = -1;                 // the input, read from its current position
  std::FILE* file = nullptr;   // the same input as a C stream, nothing read through it yet
  bool seekable = false;       // a regular file, read again where it must be
  std::string input_name;
  std::FILE* out = nullptr;    // nullptr: every stream is decoded, nothing written
  std::string output_name;
  unsigned threads = 0;
  std::uint64_t total_in = 0;  // the input's size where known, for the progress line
  std::function<void(const zubo::Progress&)> progress;  // may be empty
  // The most of an input that is not seekable kept in a scratch file, to be
  // restored as a file once it has ended; a longer one is streamed.
  std::uint64_t copied_input_bytes = std::uint64_t{256} << 20;
};

// Restores the streams stored back to back in the input, each in turn into
// the one output, until the input ends; the format marks no end, so each
// is decoded to find where the next begins.  Each must restore exactly the
// size its header announces.  True with every stream in `seen`; false with
// the failure in `complaint`, which names the offset where bytes behind the
// first stream begin that do not restore as one.
bool restore_streams(const RestoreJob& job, std::vector<StreamSeen>& seen, Complaint& complaint);

}  // namespace zb
