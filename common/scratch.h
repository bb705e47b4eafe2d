// The scratch file: what does not fit in memory.
//
// An operation's working data can grow with its input: the token stream
// between the two compression stages, and restored output that must be
// held back until the whole bit stream has decoded when the destination
// cannot take bytes back.  Memory keeps a fixed budget of it; the rest goes
// to an anonymous temporary file, removed when it is closed and by the
// platform if the process dies first.  The file is created when an
// operation starts, so that a platform that cannot give one fails the same
// way for every input.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/byte_io.h"

namespace zubo {

// Creates the anonymous file, or returns nullptr with errno set.  Empty:
// the platform's tmpfile().  Callers give another to place the file in a
// folder of their choice, and tests one that fails.
using ScratchOpener = std::function<std::FILE*()>;

// An opener that creates the file, anonymous, in `folder`.
ScratchOpener scratch_in(std::filesystem::path folder);

class Scratch {
 public:
  // Empty when the file cannot be created (errno tells why).
  static std::unique_ptr<Scratch> create(const ScratchOpener& opener);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  ByteWriter& writer() { return writer_; }
  ByteReader& reader() { return reader_; }

  // Makes everything written reach the file and goes back to its start for
  // reading.  False if the written bytes could not be stored.
  bool rewind();

 private:
  explicit Scratch(std::FILE* file) : file_(file), writer_(file), reader_(file) {}
  std::FILE* file_;
  FileWriter writer_;
  FileReader reader_;
};

}  // namespace zubo
