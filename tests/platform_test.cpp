// Faults of the platform in the middle of a whole operation: a scratch file
// that fills up or cannot be read back, an input whose reads start to fail
// part-way, an output that fills up part-way, and a stream without a file
// status.
//
// The scratch file is where the token stream waits between the two stages;
// if part of it is silently lost, the second stage codes or restores a
// shorter stream and the result looks complete.  Each case here makes one
// platform service fail for real (a scratch file on /dev/full, a scratch
// file that only accepts writes, a reader that reports EIO) and checks that
// the operation fails at the site that names that service, with the
// platform's errno, and never reports success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/sites.h"
#include "tests/support.h"
#include "zubo/zubo.h"

namespace zubo::test {
namespace {

// Every write to it fails with ENOSPC once it reaches the device.
std::FILE* full_scratch() { return std::fopen("/dev/full", "w+b"); }

// An anonymous file whose descriptor is open for writing only: its tokens
// are stored, but reading them back fails with EBADF.  (A stream opened
// "wb" over a read-write descriptor would not do: large reads bypass the
// stream's own check and reach the descriptor.)
std::FILE* write_only_scratch() {
  std::string name = (std::filesystem::temp_directory_path() / "zubo-scratch-XXXXXX").string();
  int created = mkstemp(name.data());
  if (created < 0) return nullptr;
  int fd = open(name.c_str(), O_WRONLY);
  unlink(name.c_str());
  close(created);
  return fd < 0 ? nullptr : fdopen(fd, "wb");
}

// Input whose dictionary coding gives the token stream the case needs.
Bytes repeated_block(std::size_t block, std::size_t total) {
  Bytes unit = random_bytes(block, 11);
  Bytes out;
  while (out.size() < total) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(total);
  return out;
}

TEST(Scratch, FullScratchFileFailsAtTheWriteThatMeetsIt) {
  // The scratch writer passes tokens on a block at a time, so a short token
  // stream meets the full device only when it is stored before the second
  // stage, and a long one at the token that overflows the block.
  const Bytes few = bytes_of("hello hello hello world");
  const Bytes literals_only = random_bytes(200000, 1);          // no match at all
  const Bytes matches_only = repeated_block(3000, 2000000);     // literals, then 128-byte matches
  struct Case {
    const char* name;
    bool compressing;
    const Bytes* input;
    std::set<std::int32_t> sites;
  };
  const Case cases[] = {
      {"compressing a few tokens", true, &few, {site::ENC_SCRATCH_REWIND}},
      {"compressing literals", true, &literals_only, {site::WRITE_LITERAL_TOKEN}},
      {"compressing matches", true, &matches_only, {site::WRITE_LENGTH_TOKEN, site::WRITE_DISTANCE_TOKEN}},
      {"decompressing a few tokens", false, &few, {site::DEC_SCRATCH_REWIND}},
      {"decompressing literals", false, &literals_only, {site::WRITE_FIRST_TOKEN}},
      {"decompressing matches", false, &matches_only, {site::WRITE_FIRST_TOKEN, site::WRITE_DIST_TOKEN}},
  };
  Options full;
  full.make_scratch = full_scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.compressing ? compress(*c.input, full) : decompress(compress(*c.input).out, full);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(c.sites.contains(o.failure.err_site)) << "site " << o.failure.err_site;
    EXPECT_EQ(o.failure.err_errno, ENOSPC);
    if (!c.compressing) {
      EXPECT_TRUE(o.out.empty());  // nothing is restored from a token stream that was not stored
    }
  }
}

TEST(Scratch, ScratchFileThatCannotBeReadBackIsNeverOk) {
  Options write_only;
  write_only.make_scratch = write_only_scratch;
  const Bytes text = read_file(corpus_dir() / "grammar.lsp");

  Outcome c = compress(text, write_only);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.failure.err_site, site::COUNT_READ_ERROR);
  EXPECT_EQ(c.failure.err_errno, EBADF);

  Outcome d = decompress(compress(text).out, write_only);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.failure.err_site, site::READ_TOKEN);
  EXPECT_EQ(d.failure.err_errno, EBADF);
  EXPECT_TRUE(d.out.empty());
}

TEST(ReadError, MidInputFailsCompressionWhereverItStrikes) {
  // The first 128 bytes fill the lookahead; an error there is seen at once,
  // an error later only when the input is drained.
  const Bytes text = read_file(corpus_dir() / "alice29.txt");
  struct Case {
    std::size_t good;
    std::int32_t site;
  };
  const Case cases[] = {
      {0, site::INPUT_ERROR_AT_FILL},        {1, site::INPUT_ERROR_AT_FILL},
      {127, site::INPUT_ERROR_AT_FILL},      {128, site::INPUT_ERROR_LATER},
      {129, site::INPUT_ERROR_LATER},        {70000, site::INPUT_ERROR_LATER},
      {text.size() - 1, site::INPUT_ERROR_LATER},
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
  const Bytes text = read_file(corpus_dir() / "xargs.1");
  const Bytes file = compress(text).out;
  struct Case {
    std::size_t good;
    std::int32_t site;  // 0: success, the error lies behind the last byte needed
  };
  const Case cases[] = {
      {0, site::READ_RAW_SIZE},     {3, site::READ_RAW_SIZE},        {4, site::READ_TOKEN_BYTES},
      {7, site::READ_TOKEN_BYTES},  {8, site::GET_BITS_END},         {100, site::GET_BITS_END},
      {file.size() - 1, site::GET_BITS_END},                         {file.size(), 0},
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
    std::size_t k = std::min(n, s.limit_ - s.written_.size());
    if (k == 0) {
      errno = s.error_;
      return -1;
    }
    s.written_.insert(s.written_.end(), buf, buf + k);
    return static_cast<ssize_t>(k);
  }
  Bytes data_, written_;
  std::size_t pos_ = 0, limit_;
  int error_;
  std::FILE* file_;
};

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(CStreams, OutputThatFillsUpPartWayKeepsAPrefixAndIsNeverOk) {
  const auto path = corpus_dir() / "alice29.txt";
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
        c.compressing ? std::set{site::PUT_BITS_WRITE, site::ENC_OUTPUT_FLUSH}
                      : std::set{site::WRITE_LITERAL_BYTE, site::WRITE_MATCH_BYTE, site::DEC_OUTPUT_FLUSH};
    EXPECT_TRUE(sites.contains(r.site)) << "site " << r.site;
    EXPECT_EQ(r.error_number, ENOSPC);
    EXPECT_EQ(out.written().size(), c.limit);
    EXPECT_TRUE(is_prefix(out.written(), c.compressing ? file : text));
  }
}

TEST(CStreams, InputThatFailsPartWayOrHasNoStatusIsNeverOk) {
  const Bytes text = read_file(corpus_dir() / "xargs.1");
  const Bytes file = compress(text).out;
  struct Case {
    std::size_t good;
    std::int32_t site;  // 0: success, every byte needed arrived before the error
  };
  const Case cases[] = {
      {0, site::READ_RAW_SIZE}, {6, site::READ_TOKEN_BYTES}, {8, site::GET_BITS_END},
      {file.size() / 2, site::GET_BITS_END}, {file.size() - 1, site::GET_BITS_END}, {file.size(), 0},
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

}  // namespace
}  // namespace zubo::test
