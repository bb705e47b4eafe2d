// zb's outputs: a file that appears under its name only when it is complete.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace zb {

// Has SIGINT, SIGTERM and SIGHUP remove the temporary file of the output
// being written before the process ends as the signal would end it.  A
// signal that the shell told us to ignore stays ignored.  SIGXFSZ is
// ignored, so that a write past the file-size limit fails (EFBIG) and is
// cleaned up as any failed write is.
void remove_partial_output_on_signals();

// An output written under a temporary name in the folder of its final name
// and renamed to that name once complete.  Until commit() succeeds the final
// name is never touched; the destructor removes the temporary file of an
// output that was not committed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Creates the temporary file beside `path`.  False with errno set.
  bool create(const std::string& path);
  std::FILE* stream() const { return file_; }

  // Makes the output complete: its bytes written (and on the disk when
  // `durable`), the mode, owner and times of `like` given to it (or, with
  // none, the mode a new file gets), closed and renamed to its name, over an
  // existing file only when `replace`.  False with errno set and `step`
  // saying which of these failed; the temporary file is then gone.
  bool commit(const struct stat* like, bool replace, bool durable, std::string& step);

  // Closes and removes the temporary file, if there is one.
  void discard();

 private:
  std::FILE* file_ = nullptr;
  std::string temporary_path_;
  std::string path_;
};

}  // namespace zb
