#include "common/scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zubo {

std::unique_ptr<Scratch> Scratch::create(const ScratchOpener& opener) {
  std::FILE* f = opener ? opener() : std::tmpfile();
  if (f == nullptr) return nullptr;
  return std::unique_ptr<Scratch>(new Scratch(f));
}

// The file has no name from the start where the platform allows it
// (O_TMPFILE); elsewhere it gets a unique one that is removed at once, so
// nothing is left behind however the process ends.
ScratchOpener scratch_in(std::filesystem::path folder) {
  return [folder = std::move(folder)]() -> std::FILE* {
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
      std::string name = (folder / "zubo-scratch-XXXXXX").string();
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return nullptr;
      unlink(name.c_str());
    }
    std::FILE* f = fdopen(fd, "w+b");
    if (f == nullptr) {
      int e = errno;
      close(fd);
      errno = e;
    }
    return f;
  };
}

Scratch::~Scratch() { std::fclose(file_); }

bool Scratch::rewind() {
  // A failed flush here would silently shorten the token stream, so it is
  // reported rather than ignored.
  bool written = writer_.flush() && std::fflush(file_) == 0;
  return reader_.rewind() && written;
}

}  // namespace zubo
