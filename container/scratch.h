// The scratch file between the two stages.
//
// The token stream can be four times as large as the input, so it is never
// held in memory: the first stage writes it to an anonymous temporary file,
// which the second stage reads back (twice, when compressing).  The file is
// removed when it is closed, and by the platform if the process dies first.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "common/stream.h"

namespace zubo {

// Creates the anonymous file; the platform's tmpfile() unless a caller (a
// test that needs the creation to fail) supplies another.
using ScratchOpener = std::FILE* (*)();

class Scratch {
 public:
  // Empty when the file cannot be created (errno tells why).
  static std::unique_ptr<Scratch> create(ScratchOpener opener);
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
