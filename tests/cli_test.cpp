// The command line, run as a user runs it: messages, streams, statuses and
// what happens to the files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support.h"

namespace zubo::test {
namespace {

constexpr const char* USAGE = "zubo <e(ncode)|d(ecode)> <infile> <outfile>\n";

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "A", bytes_of("A"));
    write_file(dir_ / "A.zb", worked_example("A").compressed());
    write_file(dir_ / "empty", {});
    write_file(dir_ / "short.zb", bytes_of("abc"));
    write_file(dir_ / "keep", bytes_of("precious"));
  }
  RunResult run(const std::vector<std::string>& args) { return run_zubo(args, dir_.path()); }
  bool exists(const char* name) { return std::filesystem::exists(dir_ / name); }
  Bytes contents(const char* name) { return read_file(dir_ / name); }
  TempDir dir_;
};

TEST_F(Cli, UsageGoesToTheStreamTheMistakeCallsFor) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{}, "", USAGE},
      {{"e", "A"}, "", USAGE},
      {{"x", "A", "made"}, USAGE, ""},
      {{"", "A", "made"}, USAGE, ""},
      {{"1", "A", "made"}, USAGE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists("made"));
  }
}

TEST_F(Cli, ModeIsTheFirstLetterInEitherCase) {
  for (const char* mode : {"e", "E", "encode", "Expand"}) {
    SCOPED_TRACE(mode);
    RunResult r = run({mode, "A", "out.zb", "ignored", "also ignored"});
    EXPECT_EQ(r.out, "ok length=4\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(contents("out.zb"), contents("A.zb"));
  }
  for (const char* mode : {"d", "D", "decode", "dump"}) {
    SCOPED_TRACE(mode);
    RunResult r = run({mode, "A.zb", "out", "ignored"});
    EXPECT_EQ(r.out, "ok length=1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(contents("out"), bytes_of("A"));
  }
}

TEST_F(Cli, FilesThatCannotBeOpened) {
  const std::string missing = std::string("fopen error[") + std::strerror(ENOENT) + "]\n";
  RunResult no_input = run({"e", "missing", "keep"});
  EXPECT_EQ(no_input.status, 2);
  EXPECT_EQ(no_input.err, missing);
  EXPECT_EQ(no_input.out, "");
  EXPECT_EQ(contents("keep"), bytes_of("precious"));  // the output was never opened

  RunResult no_dir = run({"d", "A.zb", "no/such/dir/out"});
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_EQ(no_dir.err, missing);
}

TEST_F(Cli, OutcomeLineAndStatus) {
  RunResult empty = run({"e", "empty", "empty.zb"});
  EXPECT_EQ(empty.out, "ok length=2\n");
  EXPECT_EQ(empty.status, 2);  // a success that looks like an open failure
  EXPECT_EQ(to_hex(contents("empty.zb")), to_hex(worked_example("empty").compressed()));

  RunResult bad = run({"d", "short.zb", "out"});
  EXPECT_EQ(bad.out, "lzh_dec error(  0:  252)\n");
  EXPECT_EQ(bad.err, "");
  EXPECT_EQ(bad.status, 255);  // -1 in the low 8 bits
  EXPECT_TRUE(exists("out"));
  EXPECT_TRUE(contents("out").empty());

  // Counts above 255 reach the shell reduced to their low 8 bits.
  std::filesystem::copy_file(corpus_file("grammar.lsp"), dir_ / "g");
  RunResult big = run({"e", "g", "g.zb"});
  int count = std::atoi(big.out.c_str() + std::strlen("ok length="));
  EXPECT_GT(count, 255);
  EXPECT_EQ(big.status, count & 255);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "g.zb"), 8u + static_cast<unsigned>(count) + 1u);
}

TEST_F(Cli, DirectoryInPlaceOfAFileIsAFailureNeverOk) {
  // A directory opens for reading, but its first read fails; as an output
  // it cannot be opened at all.
  std::filesystem::create_directory(dir_ / "folder");
  char code[8];
  std::snprintf(code, sizeof code, "%3d", EISDIR);
  const std::string not_a_file = std::string("fopen error[") + std::strerror(EISDIR) + "]\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"e", "folder", "out"}, std::string("lzh_enc error(") + code + ":  303)\n", "", 255},
      {{"d", "folder", "out"}, std::string("lzh_dec error(") + code + ":  252)\n", "", 255},
      {{"e", "A", "folder"}, "", not_a_file, 2},
      {{"d", "A.zb", "folder"}, "", not_a_file, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(Cli, ADirectoryToCompressLeavesTheSizeItAnnouncesAsTheFormatDoes) {
  // A directory announces a size in its file status, which is written as
  // raw_size before its first read fails: those 4 bytes stay.
  std::filesystem::create_directory(dir_ / "folder");
  write_file(dir_ / "folder" / "inside", bytes_of("making the folder's size its own"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "folder").c_str(), &st), 0);
  if (st.st_size <= 0) GTEST_SKIP() << "this file system gives folders no size";
  char code[8];
  std::snprintf(code, sizeof code, "%3d", EISDIR);
  RunResult r = run({"e", "folder", "out"});
  EXPECT_EQ(r.out, std::string("lzh_enc error(") + code + ":  303)\n");
  EXPECT_EQ(r.status, 255);
  Bytes size_field(4);
  for (int i = 0; i < 4; ++i) size_field[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(st.st_size >> (8 * i));
  EXPECT_EQ(to_hex(contents("out")), to_hex(size_field));
}

TEST_F(Cli, ADamagedFileLeavesTheOutputEmptyHoweverFarItRestored) {
  // The format decodes every code word before it writes a byte; zubo
  // writes as it decodes, and must take it all back.
  write_file(dir_ / "long.zb", long_file_cut_short());
  RunResult r = run({"d", "long.zb", "out"});
  EXPECT_EQ(r.out, "lzh_dec error(  0:  185)\n");
  EXPECT_EQ(r.status, 255);
  ASSERT_TRUE(exists("out"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "out"), 0u);
}

TEST_F(Cli, OutputNamingTheInputIsRefusedBeforeItIsTruncated) {
  std::filesystem::create_symlink(dir_ / "keep", dir_ / "soft");
  std::filesystem::create_hard_link(dir_ / "keep", dir_ / "hard");
  const std::string refused = std::string("fopen error[") + std::strerror(EINVAL) + "]\n";
  for (const char* out : {"keep", "soft", "hard", "./keep"}) {
    for (const char* mode : {"e", "d"}) {
      SCOPED_TRACE(std::string(mode) + " " + out);
      RunResult r = run({mode, "keep", out});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, refused);
      EXPECT_EQ(contents("keep"), bytes_of("precious"));
    }
  }
}

TEST_F(Cli, FullDiskIsReportedNeverOk) {
  RunResult enc = run({"e", "A", "/dev/full"});
  EXPECT_EQ(enc.out, "lzh_enc error( 28:  229)\n");
  EXPECT_EQ(enc.status, 255);
  RunResult dec = run({"d", "A.zb", "/dev/full"});
  EXPECT_EQ(dec.out, "lzh_dec error( 28:  266)\n");
  EXPECT_EQ(dec.status, 255);
}

// Feeds bytes into a named pipe while zubo reads it.
class PipeFeeder {
 public:
  PipeFeeder(const std::filesystem::path& fifo, Bytes data)
      : thread_([fifo, data = std::move(data)] { write_file(fifo, data); }) {}
  ~PipeFeeder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(Cli, InputWithoutASizeGetsItsTrueSizeInTheHeader) {
  Bytes text = read_file(corpus_file("fields.c"));
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  {
    PipeFeeder feed(dir_ / "pipe", text);
    RunResult r = run({"e", "pipe", "piped.zb"});
    EXPECT_TRUE(r.out.starts_with("ok length=")) << r.out;
  }
  Bytes file = contents("piped.zb");
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(file[0] | file[1] << 8 | file[2] << 16 | file[3] << 24, static_cast<int>(text.size()));
  EXPECT_EQ(run({"d", "piped.zb", "restored"}).out, "ok length=" + std::to_string(text.size()) + "\n");
  EXPECT_EQ(contents("restored"), text);

  // From a pipe into another pipe: the header is written once the input
  // has ended, ahead of the bit stream, so nothing needs rewriting.
  ASSERT_EQ(mkfifo((dir_ / "out_pipe").c_str(), 0600), 0);
  Bytes piped;
  std::thread drain([&] { piped = read_file(dir_ / "out_pipe"); });
  {
    PipeFeeder feed(dir_ / "pipe", text);
    RunResult r = run({"e", "pipe", "out_pipe"});
    EXPECT_TRUE(r.out.starts_with("ok length=")) << r.out;
  }
  drain.join();
  EXPECT_EQ(piped, file);
}

TEST_F(Cli, AFailureOfTheDataReportsErrnoZeroIntoAPipeOrAFifo) {
  // The output's position and status are probed before anything is
  // written; on a pipe or a FIFO the probes fail (ESPIPE), which is no
  // failure of the run, and the line must not show it.
  write_file(dir_ / "cut.zb", from_hex("01 00 00 00 04 00 00 00 04 10"));  // A.zb, cut inside its trees
  struct Case {
    const char* input;
    const char* line;
  };
  const Case cases[] = {
      {"short.zb", "lzh_dec error(  0:  252)\n"},
      {"cut.zb", "lzh_dec error(  0:  185)\n"},
  };
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // zubo d short.zb /dev/stdout | cat
    RunResult piped = run_zubo({"d", c.input, "/dev/stdout"}, dir_.path(), true);
    EXPECT_EQ(piped.out, c.line);
    EXPECT_EQ(piped.status, 255);
    Bytes from_fifo;
    std::thread reader([&] { from_fifo = read_file(dir_ / "fifo"); });
    RunResult into_fifo = run({"d", c.input, "fifo"});
    reader.join();
    EXPECT_EQ(into_fifo.out, c.line);
    EXPECT_EQ(into_fifo.status, 255);
    EXPECT_TRUE(from_fifo.empty());
  }
}

}  // namespace
}  // namespace zubo::test
