// zb: the compressor's command line in the manner of the shell's other
// compressors.
//
// `zb FILE` writes FILE.zb, `zb -d FILE.zb` writes FILE back; with no file,
// or "-", it filters standard input to standard output, so that it fits
// into pipelines and into `tar -I zb`.  The bytes are those of the library's
// compress and decompress, the same as the zubo program writes; only the
// conventions around them differ: options parsed by getopt_long (combined
// short options, "--" ending them), a status of 0 or 1, and one line on
// standard error for each failure, naming the file and saying in words what
// went wrong, with the library's site code and errno at its end for a bug
// report.  Standard output carries nothing but data (and what -l, -b, -h
// and -V were asked for).
//
// Files are never left half-written (see zb_output.cpp), an existing file is
// replaced only with -f, and an input is removed (--rm) only once its output
// is complete, on the disk, closed and under its name.
//
// The format has no signature and no checksum.  What can be checked of a
// compressed file is that its header is one a compressor writes, that its
// bit stream decodes to the end and that it restores exactly as many bytes
// as its header says; -t does all three, and so does restoring, so a file
// whose header and tokens disagree is reported (and its output removed)
// instead of restored silently short or long.  Streams stored back to back,
// as `cat a.zb b.zb` stores them, restore one after another, and bytes
// behind the last one are never passed over (zb_restore.cpp).
//
// Compressed data is never written to a terminal nor read from one, unless
// forced; several compressed streams are never joined on standard output,
// since the format itself restores only the first of them.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/zb_bench.h"
#include "cli/zb_output.h"
#include "cli/zb_progress.h"
#include "cli/zb_restore.h"
#include "zubo/zubo.h"

namespace zb {

namespace {

constexpr std::string_view SUFFIX = ".zb";
constexpr const char* STDIN_NAME = "(standard input)";
constexpr const char* STDOUT_NAME = "(standard output)";

constexpr const char* HELP = R"(Usage: zb [OPTION]... [FILE]...
Compress each FILE to FILE.zb, or restore it with -d, in zubo's format.
With no FILE, or when FILE is -, read standard input and write standard output.

  -d, --decompress   restore FILE.zb to FILE (the names unzb and zbcat mean -d and -dc)
  -z, --compress     compress (the default)
  -c, --stdout       write to standard output; keep every input
  -o, --output=OUT   write the output of a single input to OUT (not with -c)
  -f, --force        replace existing files; follow a symbolic link given as FILE;
                     read or write compressed data on a terminal
  -k, --keep         keep each input (the default)
      --rm           remove each input once its output is complete
  -r, --recursive    work on the files in each directory FILE, and below
  -t, --test         decode each FILE fully without writing, and check the sizes
                     in its header; the format has no checksum, so this proves that
                     a file decodes and is whole, not that its bytes are the ones
                     that were compressed
  -l, --list         list the compressed size, the restored size (from the header)
                     and the ratio of each stream of each FILE (decoding them all)
  -b, --benchmark    compress and restore each FILE in memory; print MB/s and ratio
  -T, --threads=N    use at most N threads (0, the default: one per core)
  -q, --quiet        no progress line, no notes
  -v, --verbose      a note for each file
  -h, --help         print this help and exit
  -V, --version      print the version and exit
--uncompress and --to-stdout are other names of --decompress and --stdout.

The exit status is 0 on success and 1 when anything failed.
)";

enum class Mode { compress, decompress, test, list, benchmark };

struct Settings {
  Mode mode = Mode::compress;
  bool to_stdout = false;
  bool force = false;
  bool remove_input = false;
  bool recursive = false;
  int verbosity = 1;                  // 0 with -q, 2 with -v
  std::optional<std::string> output;  // -o
  unsigned threads = 0;
  std::vector<std::string> inputs;
};

void complain(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "zb: %s: %s\n", name.c_str(), what.c_str());
}

std::string system_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (errno " + std::to_string(error_number) + ")";
}

std::string base_name(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool has_suffix(const std::string& name) { return base_name(name).ends_with(SUFFIX); }

// An input: a file opened by name, or standard input.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (owned_ != nullptr) std::fclose(owned_);
  }

  // False with errno set.
  bool open(const std::string& name) {
    is_stdin_ = name == "-";
    display_ = is_stdin_ ? STDIN_NAME : name;
    if (is_stdin_) {
      fd_ = STDIN_FILENO;
      file_ = stdin;
    } else {
      int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return false;
      owned_ = fdopen(fd, "rb");
      if (owned_ == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
      }
      fd_ = fd;
      file_ = owned_;
    }
    return fstat(fd_, &status_) == 0;
  }

  int fd() const { return fd_; }
  std::FILE* file() const { return file_; }
  const struct stat& status() const { return status_; }
  bool is_stdin() const { return is_stdin_; }
  const std::string& display() const { return display_; }
  std::uint64_t known_size() const {
    return S_ISREG(status_.st_mode) ? static_cast<std::uint64_t>(status_.st_size) : 0;
  }

 private:
  int fd_ = -1;
  std::FILE* file_ = nullptr;
  std::FILE* owned_ = nullptr;
  struct stat status_ {};
  bool is_stdin_ = false;
  std::string display_;
};

class Zb {
 public:
  explicit Zb(const Settings& settings)
      : s_(settings), progress_(settings.verbosity > 0 && isatty(STDERR_FILENO)) {}
  int run();

 private:
  bool item(const std::string& name, bool walking);
  bool walk(const std::string& folder);
  bool convert(const std::string& name, bool walking);
  bool test(const std::string& name);
  bool list(const std::string& name);
  bool refuse_terminal_input(const Input& in);
  bool open_compressed(const std::string& name, Input& in);
  // Restores every stream of `in` into `out` (nullptr: decodes them without
  // writing), each to the size its header says; `seen` tells what each was.
  // False after reporting the failure.
  bool restore(const Input& in, std::FILE* out, const std::string& out_name, std::vector<StreamSeen>& seen);
  zubo::Options options_for(const Input& in);
  void note(const std::string& name, const std::string& what) {
    if (s_.verbosity > 1) complain(name, what);
  }

  const Settings& s_;
  ProgressLine progress_;
  // Standard output failed and was reported: once is enough.
  bool stdout_failed_ = false;
  // -l's totals over every file listed.
  int listed_ = 0;
  std::uint64_t listed_compressed_ = 0, listed_restored_ = 0;
};

zubo::Options Zb::options_for(const Input& in) {
  zubo::Options o;
  o.threads = s_.threads;
  o.progress = progress_.start(in.display(), in.known_size());
  return o;
}

bool Zb::refuse_terminal_input(const Input& in) {
  if (!in.is_stdin() || s_.force || !isatty(in.fd())) return false;
  complain(STDIN_NAME, "is a terminal; compressed data is not read from a terminal (use -f to force)");
  return true;
}

// Opens a file to be restored, tested or listed, saying why where it cannot.
bool Zb::open_compressed(const std::string& name, Input& in) {
  if (!in.open(name)) {
    complain(name, system_error(errno));
    return false;
  }
  return !refuse_terminal_input(in);
}

// Whatever was printed on standard output has been written, or the failure
// is told (once): a listing or a help text lost to a full disk is a failure
// like any other.
bool standard_output_written() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  complain(STDOUT_NAME, "cannot be written: " + system_error(errno));
  return false;
}

int Zb::run() {
  std::vector<std::string> inputs = s_.inputs;
  if (inputs.empty()) inputs.push_back("-");
  if (s_.mode == Mode::benchmark) {
    const bool measured = benchmark(inputs, s_.threads);
    return standard_output_written() && measured ? 0 : 1;
  }

  if (s_.output && (inputs.size() > 1 || s_.recursive)) {
    std::fprintf(stderr, "zb: -o names the output of a single input; try 'zb --help'\n");
    return 1;
  }
  if (s_.mode == Mode::compress) {
    auto to_stdout = std::count_if(inputs.begin(), inputs.end(), [&](const std::string& name) {
      return s_.output ? *s_.output == "-" : s_.to_stdout || name == "-";
    });
    if (to_stdout > 1 || (to_stdout > 0 && s_.recursive)) {
      std::fprintf(stderr,
                   "zb: several compressed streams would be joined on standard output, and only the first "
                   "would restore; compress them one by one, or into one archive first\n");
      return 1;
    }
  }

  bool all = true;
  for (const std::string& name : inputs) all = item(name, false) && all;
  if (s_.mode == Mode::list && listed_ > 1) {
    double ratio = listed_restored_ == 0 ? 0.0 : static_cast<double>(listed_compressed_) / listed_restored_;
    std::printf("%12llu %12llu %6.3f  (totals)\n", static_cast<unsigned long long>(listed_compressed_),
                static_cast<unsigned long long>(listed_restored_), ratio);
  }
  if (!stdout_failed_ && !standard_output_written()) all = false;
  return all ? 0 : 1;
}

bool Zb::item(const std::string& name, bool walking) {
  // A link named on the command line is followed only when forced, or when
  // the output is no file: an output named after a link, and an input
  // removed by --rm, would be the link's, not its target's, which surprises.
  // A walk meets no links (see walk).
  const bool writes_a_file = (s_.mode == Mode::compress || s_.mode == Mode::decompress) && !s_.to_stdout &&
                             !(s_.output && *s_.output == "-");
  if (name != "-" && !walking && writes_a_file && !s_.force) {
    struct stat link {};
    if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      complain(name, "is a symbolic link -- ignored (use -f to follow it, or -c)");
      return false;
    }
  }
  if (name != "-") {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
      complain(name, system_error(errno));
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (s_.recursive) return walk(name);
      complain(name, "is a directory -- ignored (use -r to work on the files in it)");
      return false;
    }
  }
  switch (s_.mode) {
    case Mode::test:
      return walking && !has_suffix(name) ? true : test(name);
    case Mode::list:
      return walking && !has_suffix(name) ? true : list(name);
    default:
      return convert(name, walking);
  }
}

// The entries of a folder in name order, each folder walked where it
// stands; links are not followed, so that a walk stays inside the tree it
// was given and ends.
bool Zb::walk(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    complain(folder, system_error(ec.value()));
    return false;
  }
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  bool all = true;
  for (const std::string& n : names) {
    const std::string path = prefix + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      complain(path, system_error(errno));
      all = false;
    } else if (S_ISDIR(st.st_mode)) {
      all = walk(path) && all;
    } else if (S_ISREG(st.st_mode)) {
      all = item(path, true) && all;
    }
  }
  return all;
}

bool Zb::restore(const Input& in, std::FILE* out, const std::string& out_name, std::vector<StreamSeen>& seen) {
  RestoreJob job;
  job.fd = in.fd();
  job.file = in.file();
  job.seekable = S_ISREG(in.status().st_mode);
  job.input_name = in.display();
  job.out = out;
  job.output_name = out_name;
  job.threads = s_.threads;
  job.total_in = in.known_size();
  job.progress = progress_.start(in.display(), in.known_size());
  Complaint complaint;
  const bool ok = restore_streams(job, seen, complaint);
  progress_.finish();
  if (!ok) complain(complaint.name, complaint.what);
  return ok;
}

bool Zb::convert(const std::string& name, bool walking) {
  const bool compressing = s_.mode == Mode::compress;
  const bool to_stdout = s_.output ? *s_.output == "-" : s_.to_stdout || name == "-";
  std::string out_name;
  if (!to_stdout) {
    if (s_.output) {
      out_name = *s_.output;
    } else if (compressing) {
      // In a walk, files compressed already are what a second run meets.
      if (has_suffix(name) && !s_.force) {
        if (walking) return true;
        complain(name, "already has the .zb suffix -- ignored (use -f to compress it again)");
        return false;
      }
      out_name = name + std::string(SUFFIX);
    } else {
      if (!has_suffix(name)) {
        if (walking) return true;
        complain(name, "has no .zb suffix -- ignored (use -o or -c to name the output)");
        return false;
      }
      if (base_name(name) == SUFFIX) {
        if (walking) return true;
        complain(name, "is the .zb suffix alone, which leaves no name to restore to -- ignored (use -o or -c to "
                       "name the output)");
        return false;
      }
      out_name = name.substr(0, name.size() - SUFFIX.size());
    }
  }

  Input in;
  if (!in.open(name)) {
    complain(name, system_error(errno));
    return false;
  }
  if (!compressing && refuse_terminal_input(in)) return false;
  if (to_stdout && compressing && !s_.force && isatty(STDOUT_FILENO)) {
    complain(STDOUT_NAME, "is a terminal; compressed data is not written to a terminal (use -f to force)");
    return false;
  }

  OutputFile out;
  std::FILE* out_stream = stdout;
  if (!to_stdout) {
    // A device or a pipe has no name of its own to derive one from, and
    // nothing to remove; it takes -c or -o.
    if (!in.is_stdin() && !s_.output && !S_ISREG(in.status().st_mode)) {
      complain(name, "is not a regular file -- ignored (use -c or -o)");
      return false;
    }
    struct stat existing {};
    if (lstat(out_name.c_str(), &existing) == 0) {
      if (existing.st_dev == in.status().st_dev && existing.st_ino == in.status().st_ino) {
        complain(out_name, "is the input itself -- not replaced");
        return false;
      }
      if (!s_.force) {
        complain(out_name, "already exists -- not replaced (use -f to replace it)");
        return false;
      }
    }
    if (!out.create(out_name)) {
      complain(out_name, "cannot be created: " + system_error(errno));
      return false;
    }
    out_stream = out.stream();
  }

  const off_t out_start = ftello(out_stream);
  bool done;
  if (compressing) {
    const zubo::Result r = zubo::compress(in.file(), out_stream, options_for(in));
    progress_.finish();
    done = r.ok();
    if (!done) complain(in.display(), describe(r));
  } else {
    std::vector<StreamSeen> seen;
    done = restore(in, out_stream, to_stdout ? STDOUT_NAME : out_name, seen);
  }
  if (to_stdout && !done && std::ferror(stdout)) stdout_failed_ = true;
  if (!done) return false;
  const off_t out_end = ftello(out_stream);

  if (to_stdout) {
    if (std::fflush(stdout) != 0) {
      complain(STDOUT_NAME, "cannot be written: " + system_error(errno));
      stdout_failed_ = true;
      return false;
    }
  } else {
    std::string step;
    if (!out.commit(in.is_stdin() ? nullptr : &in.status(), s_.force, s_.remove_input, step)) {
      complain(out_name, "cannot " + step + ": " + system_error(errno));
      return false;
    }
  }
  if (s_.verbosity > 1) {
    std::string sizes = compressing ? "compressed" : "restored";
    if (out_start >= 0 && out_end >= out_start) {
      std::uint64_t out_bytes = static_cast<std::uint64_t>(out_end - out_start);
      if (!compressing) sizes.append(" ").append(std::to_string(out_bytes)).append(" bytes");
      else if (in.known_size() != 0) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, " (%.3f)", static_cast<double>(out_bytes) / in.known_size());
        sizes += " " + std::to_string(in.known_size()) + " -> " + std::to_string(out_bytes) + " bytes" + ratio;
      }
    }
    note(in.display(), sizes + " -> " + (to_stdout ? STDOUT_NAME : out_name));
  }
  if (s_.remove_input && !to_stdout && !in.is_stdin() && unlink(name.c_str()) != 0) {
    complain(name, "cannot be removed: " + system_error(errno));
    return false;
  }
  return true;
}

bool Zb::test(const std::string& name) {
  Input in;
  if (!open_compressed(name, in)) return false;
  std::vector<StreamSeen> seen;
  if (!restore(in, nullptr, "", seen)) return false;
  std::uint64_t restored = 0;
  for (const StreamSeen& stream : seen) restored += static_cast<std::uint64_t>(stream.restored_bytes);
  if (seen.size() == 1)
    note(in.display(), "ok, restores to " + std::to_string(restored) + " bytes");
  else
    note(in.display(), "ok, " + std::to_string(seen.size()) + " streams restore to " + std::to_string(restored) + " bytes");
  return true;
}

// Each stream is decoded to find where it ends, and listed once the whole
// input has restored, each with the sizes it has: the compressed bytes it
// takes and the bytes it restores, which are those its header announces.
bool Zb::list(const std::string& name) {
  Input in;
  if (!open_compressed(name, in)) return false;
  std::vector<StreamSeen> seen;
  if (!restore(in, nullptr, "", seen)) return false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const StreamSeen& stream = seen[i];
    std::string label = in.display();
    if (seen.size() > 1) label += " (stream " + std::to_string(i + 1) + " of " + std::to_string(seen.size()) + ")";
    if (listed_ == 0) std::printf("%12s %12s %6s  %s\n", "compressed", "restored", "ratio", "name");
    const auto restored = static_cast<std::uint64_t>(stream.restored_bytes);
    const double ratio = restored == 0 ? 0.0 : static_cast<double>(stream.compressed_bytes) / static_cast<double>(restored);
    std::printf("%12llu %12llu %6.3f  %s\n", static_cast<unsigned long long>(stream.compressed_bytes),
                static_cast<unsigned long long>(restored), ratio, label.c_str());
    ++listed_;
    listed_compressed_ += stream.compressed_bytes;
    listed_restored_ += restored;
  }
  return true;
}

// Parses the command line into settings; on a usage mistake, or after
// --help or --version, returns the exit status instead.
std::optional<int> parse(int argc, char** argv, Settings& s) {
  const std::string invoked = std::filesystem::path(argv[0] != nullptr ? argv[0] : "zb").filename().string();
  if (invoked == "unzb") s.mode = Mode::decompress;
  if (invoked == "zbcat") {
    s.mode = Mode::decompress;
    s.to_stdout = true;
  }
  enum { REMOVE = 256 };
  static const option longs[] = {
      {"stdout", no_argument, nullptr, 'c'},     {"to-stdout", no_argument, nullptr, 'c'},
      {"decompress", no_argument, nullptr, 'd'}, {"uncompress", no_argument, nullptr, 'd'},
      {"compress", no_argument, nullptr, 'z'},   {"force", no_argument, nullptr, 'f'},
      {"keep", no_argument, nullptr, 'k'},       {"rm", no_argument, nullptr, REMOVE},
      {"output", required_argument, nullptr, 'o'}, {"recursive", no_argument, nullptr, 'r'},
      {"test", no_argument, nullptr, 't'},       {"list", no_argument, nullptr, 'l'},
      {"benchmark", no_argument, nullptr, 'b'},  {"threads", required_argument, nullptr, 'T'},
      {"quiet", no_argument, nullptr, 'q'},      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  auto mistake = [](const std::string& what) {
    std::fprintf(stderr, "zb: %s; try 'zb --help'\n", what.c_str());
    return 1;
  };
  opterr = 0;  // the messages are ours, named zb whatever the path we were started by
  for (;;) {
    int c = getopt_long(argc, argv, ":cdzfko:rtlbT:qvhV", longs, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c': s.to_stdout = true; break;
      case 'd':
        if (s.mode == Mode::compress) s.mode = Mode::decompress;
        break;
      case 'z': s.mode = Mode::compress; break;
      case 'f': s.force = true; break;
      case 'k': s.remove_input = false; break;
      case REMOVE: s.remove_input = true; break;
      case 'o': s.output = optarg; break;
      case 'r': s.recursive = true; break;
      case 't': s.mode = Mode::test; break;
      case 'l': s.mode = Mode::list; break;
      case 'b': s.mode = Mode::benchmark; break;
      case 'T': {
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(optarg, &end, 10);
        if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || n > 4096)
          return mistake(std::string("-T takes a thread count from 0 to 4096, not '") + optarg + "'");
        s.threads = static_cast<unsigned>(n);
        break;
      }
      case 'q': s.verbosity = 0; break;
      case 'v': s.verbosity = 2; break;
      case 'h': std::fputs(HELP, stdout); return 0;
      case 'V': std::printf("zb %s\n", ZUBO_VERSION_STRING); return 0;
      case ':':
        return mistake(optopt != 0 ? std::string("option -") + static_cast<char>(optopt) + " needs an argument"
                                   : std::string("option ") + argv[optind - 1] + " needs an argument");
      default:
        // A long option names itself only through the word that held it.
        return mistake(optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                   : std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (s.to_stdout && s.output)
    return mistake(invoked == "zbcat" ? "zbcat writes standard output, which -o would name otherwise"
                                      : "-c and -o each name the output; give one of them");
  s.inputs.assign(argv + optind, argv + argc);
  return std::nullopt;
}

}  // namespace

}  // namespace zb

int main(int argc, char** argv) {
  // Memory that cannot be had for a name or a buffer ends the run with a
  // message like any other failure; the unwinding removes a partial output.
  try {
    zb::Settings settings;
    if (std::optional<int> status = zb::parse(argc, argv, settings))
      return zb::standard_output_written() ? *status : 1;
    zb::remove_partial_output_on_signals();
    return zb::Zb(settings).run();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "zb: %s\n", std::strerror(ENOMEM));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zb: %s\n", e.what());
  }
  return 1;
}
