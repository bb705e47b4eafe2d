// Outputs that never show half-written.
//
// A compressed or restored file is written under a temporary name in the
// folder where it will live, and renamed to its own name only when every
// byte is written and the file is closed.  Renaming within one folder is
// atomic, so a reader sees either no file or the complete one, and a
// failure (a full disk, damaged input) leaves nothing behind but what was
// there before: the temporary file is removed.  The temporary name starts
// with a dot so that a shell glob such as *.zb never picks it up.
//
// An existing file is replaced only when the user forced it.  Without
// force, the name is checked before the work starts (to fail fast), and the
// final rename is one that refuses to replace (renameat2 with
// RENAME_NOREPLACE; a file system without it gets link and unlink, which
// refuse the same way), so a file that appears meanwhile is not lost either.
//
// The process may be ended by a signal while the temporary file exists
// (a write past the file-size limit is made to fail instead, see below).
// The handler removes it: a handler can reach nothing but process-wide
// state, so the path of the file being written is kept in a fixed buffer,
// the one piece of such state in the program, changed only with the
// signals blocked so that the handler never reads half a path.
#include "cli/zb_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace zb {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file to remove if a signal ends the process; see above.
char partial_path[PATH_MAX];
volatile std::sig_atomic_t partial_armed = 0;

extern "C" void remove_partial_and_end(int signal_number) {
  if (partial_armed) unlink(partial_path);
  // Ends the process as the signal would have, for the shell to see.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Holds the cleanup signals back for its lifetime.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Keeps the temporary name short enough for any file system's name limit
// (255 bytes): a dot, at most this much of the final name, a dot and the
// six characters mkstemp fills in.
constexpr std::size_t NAME_KEPT_BYTES = 255 - 1 - 1 - 6 - 8;

bool rename_without_replacing(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

}  // namespace

void remove_partial_output_on_signals() {
  // A write past the file-size limit (ulimit -f) raises SIGXFSZ, whose
  // default ends the process on the spot.  Ignored, the write fails with
  // EFBIG instead, and that failure is reported and cleaned up like a full
  // disk: the same line, status 1, no partial file.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int s : CLEANUP_SIGNALS) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = remove_partial_and_end;
    sigemptyset(&act.sa_mask);
    sigaction(s, &act, nullptr);
  }
}

bool OutputFile::create(const std::string& path) {
  discard();
  std::string::size_type slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = folder + "." + name.substr(0, NAME_KEPT_BYTES) + ".XXXXXX";
  if (pattern.size() >= sizeof partial_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  SignalsHeld held;
  int fd = mkstemp(buffer.data());
  if (fd < 0) return false;
  std::memcpy(partial_path, buffer.data(), buffer.size());
  partial_armed = 1;
  temporary_path_ = buffer.data();
  path_ = path;
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    int e = errno;
    close(fd);
    discard();
    errno = e;
    return false;
  }
  return true;
}

bool OutputFile::commit(const struct stat* like, bool replace, bool durable, std::string& step) {
  const int fd = fileno(file_);
  auto failed = [&](const char* what) {
    int e = errno;
    step = what;
    discard();
    errno = e;
    return false;
  };
  if (std::fflush(file_) != 0) return failed("write");
  if (durable && fsync(fd) != 0) return failed("write to the disk");
  // What the input had, the output gets; an owner that cannot be given
  // takes the set-user and set-group bits with it.  None of this is data:
  // a failure here is no reason to lose the output.
  if (like != nullptr) {
    bool owned = fchown(fd, like->st_uid, like->st_gid) == 0;
    fchmod(fd, like->st_mode & (owned ? 07777 : 0777));
    const struct timespec times[2] = {like->st_atim, like->st_mtim};
    futimens(fd, times);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) return failed("close");
  SignalsHeld held;
  bool renamed = replace ? std::rename(temporary_path_.c_str(), path_.c_str()) == 0
                         : rename_without_replacing(temporary_path_.c_str(), path_.c_str());
  if (!renamed) return failed("rename");
  partial_armed = 0;
  temporary_path_.clear();
  return true;
}

void OutputFile::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_path_.empty()) {
    SignalsHeld held;
    unlink(temporary_path_.c_str());
    partial_armed = 0;
    temporary_path_.clear();
  }
}

}  // namespace zb
