#include "common/scratch.h"

namespace zubo {

std::unique_ptr<Scratch> Scratch::create(ScratchOpener opener) {
  std::FILE* f = (opener != nullptr ? opener : std::tmpfile)();
  if (f == nullptr) return nullptr;
  return std::unique_ptr<Scratch>(new Scratch(f));
}

Scratch::~Scratch() { std::fclose(file_); }

bool Scratch::rewind() {
  // A failed flush here would silently shorten the token stream, so it is
  // reported rather than ignored.
  bool written = writer_.flush() && std::fflush(file_) == 0;
  return reader_.rewind() && written;
}

}  // namespace zubo
