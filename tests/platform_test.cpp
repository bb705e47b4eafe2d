// Faults of the platform in the middle of a whole operation: a scratch file
// that fills up or cannot be read back, an input whose reads start to fail
// part-way, an output that fills up part-way, memory that runs out on a
// thread of the operation's own, and a stream without a file status.
//
// The scratch file is where the token stream waits between the two stages;
// if part of it is silently lost, the second stage codes or restores a
// shorter stream and the result looks complete.  Each case here makes one
// platform service fail as it fails for real (a scratch file that fills up
// or cannot be read back, a reader that reports EIO, an output that fills
// up) and checks that the operation fails at a site that names that
// service, with the platform's errno, and never reports success.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "common/hot.h"
#include "common/sites.h"
#include "tokens/token_spool.h"
#include "tests/support.h"
#include "zubo/zubo.h"

namespace zubo::test {
namespace {

// The faults of one operation's scratch file: it stores `capacity` bytes
// and refuses any write beyond them with ENOSPC, as a full disk does, and,
// when it is not readable, fails every read with EBADF, as a file open for
// writing only does.  It notes whether it refused anything, so that a case
// can tell that its fault was reached, and the most bytes it held.
struct ScratchFault {
  std::size_t capacity = SIZE_MAX;
  bool readable = true;
  bool refused = false;
  std::size_t most_held = 0;
};

// The scratch file itself: a C stream over memory, with the faults of the
// record it shares with the test.
class FaultyScratch {
 public:
  // An opener for LzhOptions::make_scratch whose files report to `fault`.
  static ScratchOpener opener(std::shared_ptr<ScratchFault> fault) {
    return [fault = std::move(fault)]() -> std::FILE* {
      cookie_io_functions_t io{};
      io.read = read;
      io.write = write;
      io.seek = seek;
      io.close = close;
      auto* s = new FaultyScratch(fault);
      std::FILE* f = fopencookie(s, "w+", io);
      if (f == nullptr) delete s;
      return f;
    };
  }

 private:
  explicit FaultyScratch(std::shared_ptr<ScratchFault> fault) : fault_(std::move(fault)) {}

  static ssize_t read(void* cookie, char* buf, std::size_t n) {
    auto& s = *static_cast<FaultyScratch*>(cookie);
    if (!s.fault_->readable) {
      s.fault_->refused = true;
      errno = EBADF;
      return -1;
    }
    std::size_t k = std::min(n, s.data_.size() - std::min(s.pos_, s.data_.size()));
    std::copy_n(s.data_.begin() + static_cast<std::ptrdiff_t>(s.pos_), k, buf);
    s.pos_ += k;
    return static_cast<ssize_t>(k);
  }
  static ssize_t write(void* cookie, const char* buf, std::size_t n) {
    auto& s = *static_cast<FaultyScratch*>(cookie);
    if (s.pos_ + n > s.fault_->capacity) {
      s.fault_->refused = true;
      errno = ENOSPC;
      return -1;
    }
    if (s.data_.size() < s.pos_ + n) s.data_.resize(s.pos_ + n);
    std::copy_n(buf, n, s.data_.begin() + static_cast<std::ptrdiff_t>(s.pos_));
    s.pos_ += n;
    s.fault_->most_held = std::max(s.fault_->most_held, s.data_.size());
    return static_cast<ssize_t>(n);
  }
  static int seek(void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<FaultyScratch*>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s.pos_)
                                                               : static_cast<off64_t>(s.data_.size());
    if (base + *offset < 0) {
      errno = EINVAL;
      return -1;
    }
    s.pos_ = static_cast<std::size_t>(base + *offset);
    *offset = static_cast<off64_t>(s.pos_);
    return 0;
  }
  static int close(void* cookie) {
    delete static_cast<FaultyScratch*>(cookie);
    return 0;
  }
  std::shared_ptr<ScratchFault> fault_;
  Bytes data_;
  std::size_t pos_ = 0;
};

TEST(Scratch, FaultOfTheScratchFileIsReportedNeverOk) {
  const Bytes literals_only = random_bytes(200000, 1);       // no match at all
  const Bytes matches_only = repeated_block(3000, 2000000, 11);  // literals, then 128-byte matches
  const Bytes text = read_file(corpus_file("alice29.txt"));
  // Compressing, tokens reach the scratch file once more of them are held
  // than the memory allows: here nearly none, in blocks of a small parse
  // segment.  Restoring, the scratch file keeps the compressed bytes of an
  // input that can be read only once, for the replay after the check, where
  // the output cannot take bytes back.
  constexpr std::size_t NO_MEMORY = 0;
  constexpr std::int64_t SMALL_SEGMENT = 8192;
  // The checks that name the scratch file, compressing and restoring.
  const std::set<std::int32_t> enc_sites = {
      site::ENC_SCRATCH_REWIND, site::WRITE_LENGTH_TOKEN, site::WRITE_DISTANCE_TOKEN, site::SPILL_TOKENS,
      site::COUNT_DISTANCE_MISSING, site::COUNT_UNREADABLE_TOKEN, site::CODE_STREAM_ERROR};
  const std::set<std::int32_t> dec_sites = {site::DEC_SCRATCH_SPILL};
  struct Case {
    const char* name;
    bool compressing;
    const Bytes* input;
    ScratchFault fault;
    int error_number;
  };
  const Case cases[] = {
      {"full at once, literals", true, &literals_only, {0, true}, ENOSPC},
      {"full part-way, matches", true, &matches_only, {10000, true}, ENOSPC},
      {"full part-way, text", true, &text, {50000, true}, ENOSPC},
      {"unreadable, literals", true, &literals_only, {SIZE_MAX, false}, EBADF},
      {"unreadable, text", true, &text, {SIZE_MAX, false}, EBADF},
      {"full at once, literals", false, &literals_only, {0, true}, ENOSPC},
      {"full part-way, matches", false, &matches_only, {20000, true}, ENOSPC},
      {"full part-way, text", false, &text, {50000, true}, ENOSPC},
      {"unreadable, literals", false, &literals_only, {SIZE_MAX, false}, EBADF},
      {"unreadable, text", false, &text, {SIZE_MAX, false}, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compressing ? "compressing, " : "restoring, ") + c.name);
    auto fault = std::make_shared<ScratchFault>(c.fault);
    LzhOptions faulty;
    faulty.make_scratch = FaultyScratch::opener(fault);
    faulty.spool_memory = NO_MEMORY;
    faulty.limits.segment = SMALL_SEGMENT;
    Outcome o = c.compressing ? compress(*c.input, faulty)
                              : decompress(compress(*c.input).out, RestoreWay::SPILLED, faulty);
    EXPECT_TRUE(fault->refused);  // the fault was reached
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE((c.compressing ? enc_sites : dec_sites).contains(o.failure.err_site)) << "site " << o.failure.err_site;
    EXPECT_EQ(o.failure.err_errno, c.error_number);
    if (!c.compressing) {
      EXPECT_TRUE(is_prefix(o.out, *c.input));
    }
  }
}

TEST(Scratch, RestoringHoldsBackTheCompressedInputNeverTheRestoredBytes) {
  // 40 MiB of zeros compress to about 300 KiB.  Into an output that cannot
  // take bytes back, the bit stream is checked whole before a byte goes out;
  // an input that can be read again needs no scratch file at all, and one
  // that can be read only once puts no more there than it holds.
  const Bytes zeros(std::size_t{40} << 20, 0);
  const Bytes file = compress(zeros).out;
  for (RestoreWay way : RESTORE_WAYS) {
    SCOPED_TRACE(name_of(way));
    auto fault = std::make_shared<ScratchFault>();
    LzhOptions options;
    options.make_scratch = FaultyScratch::opener(fault);
    Outcome o = decompress(file, way, options);
    EXPECT_EQ(o.result, static_cast<std::int32_t>(zeros.size()));
    EXPECT_TRUE(o.out == zeros);
    if (way == RestoreWay::SPILLED) {
      EXPECT_GT(fault->most_held, 0u);
      EXPECT_LE(fault->most_held, file.size() - 8);
    } else {
      EXPECT_EQ(fault->most_held, 0u);
    }
  }
}

// An output that takes `capacity` bytes and then throws std::bad_alloc, as a
// memory buffer that cannot grow does; it notes whether it threw on a
// thread other than the one that made it.
class OutOfMemoryWriter final : public ByteWriter {
 public:
  explicit OutOfMemoryWriter(std::size_t capacity) : capacity_(capacity) {}
  bool can_roll_back() const override { return true; }
  bool threw_on_another_thread = false;

 private:
  bool sink(const std::uint8_t*, std::size_t n) override {
    if (stored_ + n > capacity_) {
      threw_on_another_thread = std::this_thread::get_id() != owner_;
      throw std::bad_alloc();
    }
    stored_ += n;
    return true;
  }
  bool undo() override { return true; }
  std::size_t capacity_;
  std::size_t stored_ = 0;
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST(Memory, ThatRunsOutOnTheWritingThreadIsAFailureNotAnAbort) {
  // Restored blocks beyond the first are written by a thread of the
  // operation's own; what it throws must reach the operation.
  const Bytes file = compress(Bytes(8 << 20, 0)).out;
  MemoryReader in(file);
  OutOfMemoryWriter out(3 << 20);
  LzhOptions options;
  options.threads = 2;
  Failure failure;
  EXPECT_EQ(lzh_dec(in, out, failure, options), -1);
  EXPECT_TRUE(out.threw_on_another_thread);  // the fault struck where it was meant to
  EXPECT_EQ(failure.err_site, site::DEC_NO_MEMORY);
  EXPECT_EQ(failure.err_errno, ENOMEM);
}

TEST(Threads, ThatThePlatformRefusesLeaveEveryByteAsOneThreadWritesIt) {
  // Small segments and a 3 MiB output make rounds of parses, of blocks and
  // of written output, each of which would use the threads refused here.
  Bytes input = read_file(corpus_file("ptt5"));
  while (input.size() < (std::size_t{3} << 20)) input.insert(input.end(), input.begin(), input.begin() + 300000);
  LzhOptions one;
  one.threads = 1;
  one.limits.segment = 8192;
  const Outcome compressed = compress(input, one);
  ASSERT_GT(compressed.result, 0);
  const Outcome restored = decompress(compressed.out, one);
  ASSERT_TRUE(restored.out == input);
  for (std::size_t allowed : {0u, 1u, 2u}) {
    SCOPED_TRACE(std::to_string(allowed) + " threads allowed");
    std::size_t refused = 0;
    LzhOptions refusing = one;
    refusing.threads = 4;
    refusing.start_thread = [&, started = std::size_t{0}](std::function<void()> body) mutable {
      if (started == allowed) {
        ++refused;
        errno = EAGAIN;
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      }
      ++started;
      return std::thread(std::move(body));
    };
    const Outcome c = compress(input, refusing);
    EXPECT_EQ(c.result, compressed.result);
    EXPECT_TRUE(c.out == compressed.out);
    EXPECT_EQ(refused, 1u);  // it asked for three, and went on without the rest
    const Outcome d = decompress(compressed.out, refusing);
    EXPECT_EQ(d.result, restored.result);
    EXPECT_TRUE(d.out == input);
    if (allowed == 0) {
      EXPECT_EQ(refused, 2u);
    }
  }
}

// The address space this process has mapped, in bytes.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Memory, InMemoryRestoreUnderAnAddressSpaceLimitPrintsAFailure) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation instead of throwing; the release build runs this";
#endif
  // A child process restores 64 MiB into a vector with 40 MiB of address
  // space to spare: the vector cannot double past 16 MiB, and the block
  // that asks it to is written by the operation's thread.
  const Bytes file = compress(Bytes(64 << 20, 0)).out;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ends[0]);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped_bytes() + (std::size_t{40} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    Options options;
    options.threads = 2;
    Bytes restored;
    const std::string line = zubo::decompress(file, restored, options).text();
    if (write(ends[1], line.data(), line.size()) < 0) _exit(4);
    _exit(0);
  }
  close(ends[1]);
  std::string line;
  char block[256];
  for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) line.append(block, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(line.starts_with("lzh_dec error( 12:  243)")) << line;
}

// Runs `work` in a child process that may map `spare` bytes beyond what it
// has mapped already, and returns what `work` returned, or how the child
// ended where it did not return.
std::string in_child_with_spare_address_space(std::size_t spare, const std::function<std::string()>& work) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    close(ends[0]);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped_bytes() + spare;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const std::string said = work();
    if (write(ends[1], said.data(), said.size()) < 0) _exit(4);
    _exit(0);
  }
  close(ends[1]);
  std::string said;
  char block[256];
  for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) said.append(block, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return said + " (the child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WEXITSTATUS(status) != 0) return said + " (the child exited with " + std::to_string(WEXITSTATUS(status)) + ")";
  return said;
}

// The thread setting is the most threads an operation may run, not what
// it reserves: five bytes take the same memory whatever the count asked
// for.  Each operation runs with one thread and then with a count that
// would take gigabytes if anything were kept per thread asked for, in a
// child that may map 64 MiB more than it has.
TEST(Memory, TheThreadSettingReservesNothingPerThread) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation instead of throwing; the release build runs this";
#endif
  const Bytes hello = bytes_of("hello");
  const Bytes packed = worked_example("abcdabcd").compressed();
  const Bytes ten = bytes_of("0123456789");
  const struct {
    const char* name;
    unsigned many;
    std::function<std::string(unsigned threads)> run;
  } cases[] = {
      {"compress", 100000,
       [&](unsigned threads) {
         Options options;
         options.threads = threads;
         Bytes out;
         return zubo::compress(hello, out, options).text();
       }},
      {"decompress", 1000000,
       [&](unsigned threads) {
         Options options;
         options.threads = threads;
         Bytes out;
         return zubo::decompress(packed, out, options).text();
       }},
      {"the compressing stream", 10000,
       [&](unsigned threads) {
         Options options;
         options.threads = threads;
         Compressor stream(options);
         std::uint8_t room[64];
         InBuffer in{ten.data(), ten.size(), 0};
         OutBuffer out{room, sizeof room, 0};
         while (stream.compress(out, in, true) == 0) {
         }
         return stream.result().text();
       }},
      // The operation below the public calls, which takes its count as
      // given: from an input that announces its size, and from one that
      // announces none.
      {"lzh_enc, a size announced", 100000,
       [&](unsigned threads) {
         LzhOptions options;
         options.threads = threads;
         return std::to_string(compress(hello, options).result);
       }},
      {"lzh_enc, no size announced", 100000,
       [&](unsigned threads) {
         LzhOptions options;
         options.threads = threads;
         OnceReader in(hello);
         Bytes out;
         VectorWriter writer(out);
         Failure failure;
         return std::to_string(lzh_enc(in, writer, failure, options));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string one = in_child_with_spare_address_space(std::size_t{64} << 20, [&] { return c.run(1); });
    EXPECT_TRUE(one.starts_with("ok length=") || std::atoi(one.c_str()) > 0) << one;
    EXPECT_EQ(in_child_with_spare_address_space(std::size_t{64} << 20, [&] { return c.run(c.many); }), one);
  }
}

TEST(ReadError, MidInputFailsCompressionWhereverItStrikes) {
  // The first 128 bytes fill the lookahead; an error there is seen at once,
  // an error later only when the input is drained.
  const Bytes text = read_file(corpus_file("alice29.txt"));
  struct Case {
    std::size_t good;
    std::int32_t site;
  };
  const Case cases[] = {
      {0, site::INPUT_ERROR_AT_FILL},        {1, site::INPUT_ERROR_AT_FILL},
      {127, site::INPUT_ERROR_AT_FILL},      {128, site::INPUT_ERROR_AFTER_FILL},
      {129, site::INPUT_ERROR_AFTER_FILL},        {70000, site::INPUT_ERROR_AFTER_FILL},
      {text.size() - 1, site::INPUT_ERROR_AFTER_FILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.good);
    FailingReader in(Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(c.good)), EIO);
    Bytes out;
    VectorWriter writer(out);
    Failure failure;
    EXPECT_EQ(lzh_enc(in, writer, failure), -1);
    EXPECT_EQ(failure.err_site, c.site);
    EXPECT_EQ(failure.err_errno, EIO);
  }
}

TEST(ReadError, MidInputFailsDecompressionUnlessEveryNeededByteArrived) {
  const Bytes text = read_file(corpus_file("xargs.1"));
  const Bytes file = compress(text).out;
  struct Case {
    std::size_t good;
    std::int32_t site;  // 0: success, the error lies behind the last byte needed
  };
  const Case cases[] = {
      {0, site::READ_RAW_SIZE},     {3, site::READ_RAW_SIZE},        {4, site::READ_TOKEN_BYTES},
      {7, site::READ_TOKEN_BYTES},  {8, site::BIT_STREAM_ENDED},         {100, site::BIT_STREAM_ENDED},
      {file.size() - 1, site::BIT_STREAM_ENDED},                         {file.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.good);
    FailingReader in(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.good)), EIO);
    Bytes out;
    VectorWriter writer(out);
    Failure failure;
    std::int32_t result = lzh_dec(in, writer, failure);
    if (c.site == 0) {
      EXPECT_EQ(result, static_cast<std::int32_t>(text.size()));
      EXPECT_TRUE(out == text);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(failure.err_site, c.site);
      EXPECT_EQ(failure.err_errno, EIO);
      EXPECT_TRUE(out.empty());
    }
  }
}

// A C stream over memory whose reads or writes fail with `error` once
// `limit` bytes have passed, as a failing disk or a broken device makes
// them fail.  It has no descriptor, and so no file status either.
class FailingStream {
 public:
  FailingStream(Bytes data, std::size_t limit, int error) : data_(std::move(data)), limit_(limit), error_(error) {
    cookie_io_functions_t io{};
    io.read = read;
    io.write = write;
    file_ = fopencookie(this, data_.empty() ? "wb" : "rb", io);
  }
  ~FailingStream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FailingStream(const FailingStream&) = delete;
  FailingStream& operator=(const FailingStream&) = delete;
  std::FILE* file() const { return file_; }
  const Bytes& written() const { return written_; }

 private:
  static ssize_t read(void* cookie, char* buf, std::size_t n) {
    auto& s = *static_cast<FailingStream*>(cookie);
    if (s.pos_ >= s.data_.size()) return 0;
    if (s.pos_ >= s.limit_) {
      errno = s.error_;
      return -1;
    }
    std::size_t k = std::min({n, s.limit_ - s.pos_, s.data_.size() - s.pos_});
    std::copy_n(s.data_.begin() + static_cast<std::ptrdiff_t>(s.pos_), k, buf);
    s.pos_ += k;
    return static_cast<ssize_t>(k);
  }
  static ssize_t write(void* cookie, const char* buf, std::size_t n) {
    auto& s = *static_cast<FailingStream*>(cookie);
    // A stream over a real file writes what fits and then sees the write
    // that fails; here both come from one call, so errno is set with the
    // short count.
    std::size_t k = std::min(n, s.limit_ - s.written_.size());
    if (k < n) errno = s.error_;
    if (k == 0) return -1;
    s.written_.insert(s.written_.end(), buf, buf + k);
    return static_cast<ssize_t>(k);
  }
  Bytes data_, written_;
  std::size_t pos_ = 0, limit_;
  int error_;
  std::FILE* file_;
};

TEST(CStreams, OutputThatFillsUpPartWayKeepsAPrefixAndIsNeverOk) {
  const auto path = corpus_file("alice29.txt");
  const Bytes text = read_file(path);
  const Bytes file = compress(text).out;
  struct Case {
    bool compressing;
    std::size_t limit;
  };
  const Case cases[] = {
      {true, 0}, {true, 1000}, {true, 40000}, {true, file.size() - 1},
      {false, 0}, {false, 1000}, {false, 100000}, {false, text.size() - 1},
  };
  TempDir dir;
  write_file(dir / "in.zb", file);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compressing ? "compressing" : "decompressing") + ", room for " +
                 std::to_string(c.limit));
    std::FILE* in = std::fopen(c.compressing ? path.c_str() : (dir / "in.zb").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    FailingStream out({}, c.limit, ENOSPC);
    Result r = c.compressing ? zubo::compress(in, out.file()) : zubo::decompress(in, out.file());
    std::fclose(in);
    EXPECT_FALSE(r.ok());
    const std::set<std::int32_t> sites =
        c.compressing ? std::set{site::WRITE_BIT_STREAM, site::ENC_OUTPUT_FLUSH}
                      : std::set{site::WRITE_LITERAL_BYTE, site::WRITE_MATCH_BYTE, site::DEC_OUTPUT_FLUSH};
    EXPECT_TRUE(sites.contains(r.site)) << "site " << r.site;
    EXPECT_EQ(r.error_number, ENOSPC);
    EXPECT_EQ(out.written().size(), c.limit);
    EXPECT_TRUE(is_prefix(out.written(), c.compressing ? file : text));
  }
}

TEST(CStreams, InputThatFailsPartWayOrHasNoStatusIsNeverOk) {
  const Bytes text = read_file(corpus_file("xargs.1"));
  const Bytes file = compress(text).out;
  struct Case {
    std::size_t good;
    std::int32_t site;  // 0: success, every byte needed arrived before the error
  };
  const Case cases[] = {
      {0, site::READ_RAW_SIZE}, {6, site::READ_TOKEN_BYTES}, {8, site::BIT_STREAM_ENDED},
      {file.size() / 2, site::BIT_STREAM_ENDED}, {file.size() - 1, site::BIT_STREAM_ENDED}, {file.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.good);
    FailingStream in(file, c.good, EIO);
    TempDir dir;
    std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    Result r = zubo::decompress(in.file(), out);
    std::fclose(out);
    if (c.site == 0) {
      EXPECT_EQ(r.count, static_cast<std::int32_t>(text.size()));
      EXPECT_TRUE(read_file(dir / "out") == text);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.site, c.site);
      EXPECT_EQ(r.error_number, EIO);
    }
  }

  // Compression needs the input's size first; a stream without a
  // descriptor has none to give.
  FailingStream in(text, text.size(), EIO);
  TempDir dir;
  std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  Result r = zubo::compress(in.file(), out);
  std::fclose(out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.site, site::INPUT_STATUS);
  EXPECT_EQ(r.error_number, EBADF);
}

// The decoder's bit buffer looks past the last byte of its input more
// than once.  A file reader that has met the end stands there, as a C
// stream's end-of-file indicator does, and asks the platform nothing more
// until a seek: bytes added behind the end in the meantime are seen only
// after one.
TEST(CStreams, TheEndOfAFileOnceMetStandsUntilASeek) {
  TempDir dir;
  write_file(dir / "grows", bytes_of("abc"));
  std::FILE* f = std::fopen((dir / "grows").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  FileReader reader(f);
  for (int c : {'a', 'b', 'c'}) EXPECT_EQ(reader.get(), c);
  EXPECT_EQ(reader.get(), -1);
  std::FILE* appending = std::fopen((dir / "grows").c_str(), "ab");
  ASSERT_NE(appending, nullptr);
  std::fputs("de", appending);
  std::fclose(appending);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_FALSE(reader.error());
  ASSERT_TRUE(reader.seek(3));
  EXPECT_EQ(reader.get(), 'd');
  EXPECT_EQ(reader.get(), 'e');
  EXPECT_EQ(reader.get(), -1);
  std::fclose(f);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The decoder's loop built for BMI2 runs only where the processor has
// every instruction it was built with, and wherever it has them: the
// answer the C library keeps is the one the processor gives when asked.
TEST(Processor, TheLoopForBmi2IsChosenExactlyWhereTheProcessorHasIt) {
  EXPECT_EQ(cpu_has_bmi2(), cpu_says_bmi2());
}
#endif

}  // namespace
}  // namespace zubo::test
