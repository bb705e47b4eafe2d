// Whole operations: the header as it is written, failures of the platform,
// and limits the header imposes.  Damaged files, cut short or with fields
// that lie, are damage_test's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/sites.h"
#include "tests/support.h"

namespace zubo::test {
namespace {

std::FILE* no_scratch() {
  errno = EMFILE;
  return nullptr;
}

TEST(Container, ScratchFileThatCannotBeCreated) {
  LzhOptions options;
  options.make_scratch = no_scratch;
  Outcome c = compress(bytes_of("abc"), options);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.failure.err_site, site::ENC_SCRATCH_CREATE);
  EXPECT_EQ(c.failure.err_errno, EMFILE);
  EXPECT_EQ(to_hex(c.out), "03 00 00 00");  // raw_size was written first

  Outcome d = decompress(compress(bytes_of("abc")).out, options);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.failure.err_site, site::DEC_SCRATCH_CREATE);
  EXPECT_TRUE(d.out.empty());
}

TEST(Container, OutputThatCannotBeWrittenIsNeverOk) {
  Bytes text = read_file(corpus_file("alice29.txt"));
  Bytes file = compress(text).out;
  // A destination that can take bytes back (a regular file) is written while
  // restoring; any other once the whole bit stream has been checked.
  struct Case {
    std::string name;
    bool compressing;
    std::size_t capacity, buffer;
    bool can_roll_back;
    std::int32_t site;
  };
  const Case cases[] = {
      {"compressed bytes, while coding", true, 100, 16, false, site::WRITE_BIT_STREAM},
      {"compressed bytes, at the end", true, file.size() - 1, 1 << 20, false, site::ENC_OUTPUT_FLUSH},
      // The output takes blocks of 16 bytes: byte 112, which would send the
      // seventh block on, lies in a match (held to the format's decoder in
      // speculative_test).
      {"restored bytes, while restoring", false, 100, 16, true, site::WRITE_MATCH_BYTE},
      {"restored bytes, after the check", false, 100, 16, false, site::WRITE_MATCH_BYTE},
      {"restored bytes, at the end", false, text.size() - 1, 1 << 20, true, site::DEC_OUTPUT_FLUSH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader in(c.compressing ? text : file);
    FullWriter out(c.capacity, c.buffer, c.can_roll_back);
    Failure failure;
    std::int32_t r = c.compressing ? lzh_enc(in, out, failure) : lzh_dec(in, out, failure);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(failure.err_site, c.site);
    EXPECT_EQ(failure.err_errno, ENOSPC);
    EXPECT_EQ(out.stored.size(), c.capacity);
  }
}

// An input that delivers `bytes` and announces `announced` in its file
// status: a pipe announces 0 and is no regular file, a file of the kernel's
// announces 0 and is one, a file that grew while it was read announces its
// old size.
class AnnouncingReader final : public ByteReader {
 public:
  AnnouncingReader(Bytes bytes, std::int64_t announced, bool regular)
      : bytes_(std::move(bytes)), announced_(announced), regular_(regular) {}
  bool status(InputStatus& st) override {
    st.size = announced_;
    st.regular = regular_;
    return true;
  }

 private:
  std::size_t underflow() override {
    if (delivered_) return 0;
    delivered_ = true;
    pos_ = bytes_.data();
    end_ = pos_ + bytes_.size();
    return bytes_.size();
  }
  Bytes bytes_;
  std::int64_t announced_;
  bool regular_;
  bool delivered_ = false;
};

TEST(Container, TheHeaderHoldsTheBytesCodedOrTheOperationFails) {
  const Bytes input = worked_example("abcdabcd").original();
  const Bytes example = worked_example("abcdabcd").compressed();
  enum class Output { FILE_FROM_START, FILE_APPENDED_TO, PIPE };
  struct Case {
    const char* name;
    std::int64_t announced;
    bool regular;
    Output output;
    bool ok;  // else: site 231, the announced size left in the header
  };
  const Case cases[] = {
      // Without a size the header is written after the parse: any output.
      {"a pipe into a file", 0, false, Output::FILE_FROM_START, true},
      {"a pipe into a file opened for appending", 0, false, Output::FILE_APPENDED_TO, true},
      {"a pipe into a pipe", 0, false, Output::PIPE, true},
      // A file of the kernel's says 0 whatever it holds: no size either.
      {"a file of the kernel's into a file", 0, true, Output::FILE_FROM_START, true},
      {"a file of the kernel's into a file opened for appending", 0, true, Output::FILE_APPENDED_TO, true},
      {"a file of the kernel's into a pipe", 0, true, Output::PIPE, true},
      // A regular file that announced other than it held is put right in
      // place, which a pipe and a file opened for appending cannot take.
      {"a grown file into a file", 5, true, Output::FILE_FROM_START, true},
      {"a grown file into a file opened for appending", 5, true, Output::FILE_APPENDED_TO, false},
      {"a grown file into a pipe", 5, true, Output::PIPE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes before = c.output == Output::FILE_APPENDED_TO ? bytes_of("kept") : Bytes{};
    write_file(dir / "out", before);
    Bytes piped;
    std::thread drain;
    std::FILE* out = nullptr;
    if (c.output == Output::PIPE) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      drain = std::thread([&piped, fd = ends[0]] {
        std::uint8_t block[256];
        for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) piped.insert(piped.end(), block, block + n);
        close(fd);
      });
      out = fdopen(ends[1], "wb");
    } else {
      out = std::fopen((dir / "out").c_str(), c.output == Output::FILE_APPENDED_TO ? "ab" : "wb");
    }
    ASSERT_NE(out, nullptr);
    AnnouncingReader in(input, c.announced, c.regular);
    Failure failure;
    std::int32_t result;
    {
      FileWriter writer(out);
      result = lzh_enc(in, writer, failure);
    }
    std::fclose(out);
    if (drain.joinable()) drain.join();
    Bytes written = c.output == Output::PIPE ? piped : read_file(dir / "out");

    Bytes expected = before;
    expected.insert(expected.end(), example.begin(), example.end());
    if (c.ok) {
      EXPECT_EQ(result, 10);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(failure.err_site, site::RAW_SIZE_UNRECORDED);
      EXPECT_EQ(failure.err_errno, ESPIPE);
      expected[before.size()] = static_cast<std::uint8_t>(c.announced);
    }
    EXPECT_EQ(to_hex(written), to_hex(expected));
  }
}

TEST(Container, InputTooLargeForTheHeaderIsRefusedBeforeWriting) {
  // A sparse file of 2^31 bytes: its size has no faithful raw_size.
  TempDir dir;
  auto path = dir / "huge";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), std::int64_t{1} << 31), 0);
  std::fclose(f);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
  Failure failure;
  EXPECT_EQ(lzh_enc(in, out, failure), -1);
  EXPECT_EQ(failure.err_site, site::INPUT_TOO_LARGE);
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);
}

TEST(Container, RunningOutOfMemoryIsAFailureNotACrash) {
  // Segments of a terabyte ask for a buffer no machine gives, from an input
  // that announces no size to bound it by (a file's size would).
  LzhOptions options;
  options.limits.segment = std::int64_t{1} << 40;
  const Bytes input = read_file(corpus_file("grammar.lsp"));
  OnceReader in(input);
  Bytes stored;
  ForwardOnlyWriter out(stored);
  Failure failure;
  EXPECT_EQ(lzh_enc(in, out, failure, options), -1);
  EXPECT_EQ(failure.err_site, site::ENC_NO_MEMORY);
  EXPECT_EQ(failure.err_errno, ENOMEM);
}

TEST(Container, FailureRecordIsClearedForEachOperation) {
  Outcome bad = decompress(bytes_of("xy"));
  ASSERT_EQ(bad.failure.err_site, site::READ_RAW_SIZE);
  Bytes a = bytes_of("A");
  MemoryReader in(a);
  Bytes out;
  VectorWriter writer(out);
  Failure failure = bad.failure;
  failure.err_errno = 99;
  EXPECT_EQ(lzh_enc(in, writer, failure), 4);
  EXPECT_EQ(failure.err_errno, 0);
}

}  // namespace
}  // namespace zubo::test
