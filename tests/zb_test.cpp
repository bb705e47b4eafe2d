// zb, run as a shell user runs it: files, pipes, terminals, full disks and
// signals, with its streams captured and its status checked.  Expected bytes
// are the format's worked examples and the reference sums of the corpus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "tests/support.h"
#include "zubo/zubo.h"

// Declared here because the interrupt test hands this process's own environment to posix_spawn,
// and POSIX leaves the declaration to the program.
extern char** environ;

namespace zubo::test {
namespace {

namespace fs = std::filesystem;

// The zb program under test; run() keeps only its folder and puts another program name after it,
// so unzb and zbcat must sit in the same folder, while the terminal, limit and signal tests exec
// this path directly.
const fs::path ZB = ZB_BINARY;

// The format's worked examples.
const Bytes A = worked_example("A").original();
// A_ZB is 13 bytes restoring to 1, which is why listings show it at ratio 13.000 and why a stream
// after it starts at offset 13, or 39 after three copies.
const Bytes A_ZB = worked_example("A").compressed();
const Bytes WORD = worked_example("abcdabcd").original();
// WORD_ZB is 19 bytes restoring to 8, giving the 2.375 ratio the listings expect and offset 19 for
// whatever is joined after it.
const Bytes WORD_ZB = worked_example("abcdabcd").compressed();
// EMPTY_ZB is 10 bytes restoring to 0; listings expect its ratio as 0.000 rather than a division
// by zero.
const Bytes EMPTY_ZB = worked_example("empty").compressed();

// WORD_ZB cut short: its bit stream ends where more bits are needed.
Bytes cut_short() { return Bytes(WORD_ZB.begin(), WORD_ZB.end() - 2); }
// WORD_ZB with a header that promises 6 bytes: a size its 6 tokens could
// restore (as 6 literals), but these give 8.
Bytes header_lies() { return with_header_field(WORD_ZB, HeaderField::RAW_SIZE, 6); }
// WORD_ZB with a size its tokens can neither reach nor stay within: fewer
// bytes than it has tokens.
Bytes header_impossible() { return with_header_field(WORD_ZB, HeaderField::RAW_SIZE, 5); }
// A header of nothing but zeros (an empty input's), then zero bytes: a
// stored tree of internal nodes only, more than its alphabet allows.
Bytes endless_tree() { return Bytes(72, 0); }

// Concatenates whole parts in the given order, as cat would, so a case places each part at a known
// offset: joined({WORD_ZB, bytes_of("xyz")}) puts the x at offset 19.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// Message pieces shared by several tables; the last two end in ": " because each is followed by
// the meaning site_meaning gives for one decoder site.
const std::string NOT_COMPRESSED = "not compressed data, or a damaged header";
const std::string ENDS_EARLY = "ends early (cut short, or not compressed data): ";
const std::string UNDECODABLE = "holds codes that cannot be decoded (damaged, or not compressed data): ";

// Bare names in one folder, not recursing; tests compare it with an exact set, or scan it for
// names starting with "." to catch a temporary output left after a failure.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A failure is one line on standard error, in zb's name; a success is silent.
void expect_message(const RunResult& r, const std::string& part) {
  // An empty part means the run must write nothing at all to standard error, not merely lack some
  // message.
  if (part.empty()) {
    EXPECT_EQ(r.err, "");
    return;
  }
  // Exactly one newline, so a failure may not spread over several lines or add a blank one, and
  // the part may sit anywhere in that line.
  EXPECT_TRUE(r.err.starts_with("zb: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

// Each test works in a temporary folder of its own that fresh() can replace; the files it starts
// with are the ones the case tables name.
class Zb : public ::testing::Test {
 protected:
  // Tests that never call fresh() themselves still start from the standard files.
  void SetUp() override { fresh(); }
  // A new folder with the files every case starts from.
  void fresh() {
    // emplace ends the earlier TempDir before building another, so each row works in its own
    // folder with only the files below, and nothing a previous row wrote or removed carries over.
    dir_.emplace();
    put("A", A);
    put("word.zb", WORD_ZB);
    put("empty", {});
    put("cut.zb", cut_short());
    put("liar.zb", header_lies());
    put("short.zb", bytes_of("abc"));
    // The folder serves the "without -r" row and holds the ".zb" rows' files that are named by the
    // suffix alone.
    fs::create_directory(dir() / "folder");
  }
  // dir_ is engaged from SetUp on, so this dereference has no empty case inside a test.
  const fs::path& dir() const { return dir_->path(); }
  void put(const std::string& name, const Bytes& bytes) { write_file(dir() / name, bytes); }
  Bytes contents(const std::string& name) { return read_file(dir() / name); }
  // symlink_status looks at the name itself, so a link counts as existing without being followed
  // and a dangling one is not missed.
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir() / name)); }

  // Runs zb, or one of its other names, in the test's folder.
  RunResult run(std::vector<std::string> args, const std::string& program = "zb", Command command = {}) {
    // The first word is replaced by the program's path, and the argument list and folder overwrite
    // whatever the caller set; a passed Command keeps only its input, pipe and output settings.
    command.argv = {(ZB.parent_path() / program).string()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.dir = dir();
    return run_command(command);
  }

  // Optional so that fresh() can swap the folder in the middle of a test.
  std::optional<TempDir> dir_;
};

// One row per command line; the braced rows fill fields in this order, and the defaulted fields at
// the end let most rows stop after the message, while a row for unzb or zbcat must spell out the
// ones before program.
struct FileCase {
  const char* fault;  // what the row hunts
  std::vector<std::string> args;
  int status;
  std::map<std::string, Bytes> after;  // files that must then hold these bytes
  std::vector<std::string> absent;     // files that must not exist then
  std::string message;                 // part of the one line on standard error; empty: none
  Bytes out = {};                      // standard output
  // Put in place after fresh(), so they may add names such as "-A" or overwrite one of the
  // standard files.
  std::map<std::string, Bytes> before = {};  // files put in place for this row
  const char* program = "zb";
};

TEST_F(Zb, FilesAreWrittenKeptReplacedAndRefusedAsTheOptionsSay) {
  // Rows with status 1 list in absent the outputs a refused or failed run must not leave, and
  // several check that the input survives too.
  const FileCase cases[] = {
      {"compressing writes the format's bytes beside the input and keeps it", {"A"}, 0,
       {{"A.zb", A_ZB}, {"A", A}}, {}, ""},
      {"an empty input", {"empty"}, 0, {{"empty.zb", EMPTY_ZB}}, {}, ""},
      {"restoring strips the suffix and keeps the input", {"-d", "word.zb"}, 0,
       {{"word", WORD}, {"word.zb", WORD_ZB}}, {}, ""},
      {"unzb restores", {"word.zb"}, 0, {{"word", WORD}}, {}, "", {}, {}, "unzb"},
      {"zbcat restores to standard output", {"word.zb"}, 0, {}, {"word"}, "", WORD, {}, "zbcat"},
      {"-c writes standard output only", {"-c", "A"}, 0, {}, {"A.zb"}, "", A_ZB},
      {"short options combine", {"-dc", "word.zb"}, 0, {}, {"word"}, "", WORD},
      {"-T sets threads, not bytes", {"-T", "1", "-c", "A"}, 0, {}, {}, "", A_ZB},
      {"-o names the output", {"-o", "named", "A"}, 0, {{"named", A_ZB}}, {"A.zb"}, ""},
      {"--rm removes the input once the output is whole", {"--rm", "A"}, 0, {{"A.zb", A_ZB}}, {"A"}, ""},
      {"-k after --rm keeps the input", {"--rm", "-k", "A"}, 0, {{"A.zb", A_ZB}, {"A", A}}, {}, ""},
      {"-- ends the options", {"--", "-A"}, 0, {{"-A.zb", A_ZB}}, {}, "", {}, {{"-A", A}}},
      {"an existing output is not replaced without -f", {"A"}, 1, {{"A.zb", bytes_of("precious")}}, {}, "already exists",
       {}, {{"A.zb", bytes_of("precious")}}},
      {"-f replaces an existing output", {"-f", "A"}, 0, {{"A.zb", A_ZB}}, {}, "", {}, {{"A.zb", bytes_of("precious")}}},
      {"an output that is the input is refused even with -f", {"-d", "-f", "-o", "word.zb", "word.zb"}, 1,
       {{"word.zb", WORD_ZB}}, {}, "is the input itself"},
      {"a damaged file leaves no output behind", {"-d", "cut.zb"}, 1, {}, {"cut"},
       ENDS_EARLY + std::string(site_meaning(185)) + " (lzh_dec site 185, errno 0)"},
      {"a header whose size the tokens do not give leaves no output", {"-d", "liar.zb"}, 1, {}, {"liar"},
       "restores to 8 bytes, where its header says 6"},
      {"a failure keeps the input that --rm would remove", {"-d", "--rm", "cut.zb"}, 1, {{"cut.zb", cut_short()}},
       {"cut"}, "ends early"},
      {"zbcat of a damaged file fails", {"liar.zb"}, 1, {}, {}, "header says 6", WORD, {}, "zbcat"},
      {"a name without the suffix is not restored", {"-d", "A"}, 1, {}, {}, "has no .zb suffix"},
      {"a compressed name is not compressed again", {"word.zb"}, 1, {}, {"word.zb.zb"}, "already has the .zb suffix"},
      {"a missing input", {"missing"}, 1, {}, {"missing.zb"}, "missing: No such file or directory (errno 2)"},
      {"a folder without -r", {"folder"}, 1, {}, {"folder.zb"}, "is a directory"},
      {"an unknown option", {"-x", "A"}, 1, {}, {"A.zb"}, "unknown option -x"},
      {"an unknown long option", {"--frobnicate", "A"}, 1, {}, {"A.zb"}, "unknown option --frobnicate"},
      {"a thread count that is no number", {"-T", "many", "A"}, 1, {}, {"A.zb"}, "-T takes a thread count"},
      {"an option without its argument", {"A", "-o"}, 1, {}, {"A.zb"}, "needs an argument"},
      {"-o with two inputs", {"-o", "x", "A", "empty"}, 1, {}, {"x"}, "single input"},
      {"two compressed streams joined on standard output would restore as one", {"-c", "A", "empty"}, 1, {}, {},
       "several compressed streams"},
      {"restored outputs may be joined", {"-dc", "word.zb", "word.zb"}, 0, {}, {}, "", bytes_of("abcdabcdabcdabcd")},
      {"one failure among several inputs still does the others", {"missing", "A"}, 1, {{"A.zb", A_ZB}}, {},
       "missing"},
      {"-c with -o names two outputs", {"-c", "-o", "named.zb", "A"}, 1, {}, {"named.zb", "A.zb"},
       "-c and -o each name the output; give one of them"},
      {"-o with -c names two outputs", {"-o", "-", "-c", "A"}, 1, {}, {"A.zb"}, "-c and -o each name the output"},
      {"zbcat writes standard output, not -o", {"-o", "named", "word.zb"}, 1, {}, {"named", "word"},
       "zbcat writes standard output", {}, {}, "zbcat"},
      {"a file named only by the suffix leaves no name to restore to", {"-d", "folder/.zb"}, 1, {}, {},
       "folder/.zb: is the .zb suffix alone, which leaves no name to restore to", {}, {{"folder/.zb", WORD_ZB}}},
      {"a file named only by the suffix is compressed already", {"folder/.zb"}, 1, {}, {"folder/.zb.zb"},
       "already has the .zb suffix", {}, {{"folder/.zb", WORD_ZB}}},
  };
  // Each row starts from fresh(), since --rm rows delete inputs and other rows leave outputs that
  // would turn later rows into "already exists" failures.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.fault);
    fresh();
    for (const auto& [name, bytes] : c.before) put(name, bytes);
    // Argument strings go to zb untouched, so "--" and "-A" are seen exactly as a shell would pass
    // them.
    RunResult r = run(c.args, c.program);
    EXPECT_EQ(r.status, c.status);
    expect_message(r, c.message);
    // An empty out, the default, means the run must print nothing to standard output.
    EXPECT_EQ(r.out, std::string(c.out.begin(), c.out.end()));
    for (const auto& [name, bytes] : c.after) {
      // ASSERT returns from the whole test, so a missing output ends all remaining rows instead of
      // reading a file that is not there.
      ASSERT_TRUE(exists(name)) << name;
      EXPECT_EQ(contents(name), bytes) << name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(exists(name)) << name;
    // The standard files have no leading dot, so any dotted name is a temporary output a run left
    // behind.
    for (const std::string& name : names_in(dir())) EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
  }
}

// --rm removes an input only after its output has taken its name.  Where
// that last step fails (here the name is a folder that is not empty, so
// the rename is refused after every byte was written), the input is all
// the user has left and must stay.
TEST_F(Zb, RemovingTheInputWaitsUntilTheOutputHasItsName) {
  // name, args, the input's and the output's names and the input's bytes, for one direction of
  // --rm.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, output;
    Bytes input_bytes;
  };
  // One row compresses and one restores, so both directions must hold the input back until the
  // rename.
  const Case cases[] = {
      {"compressing", {"-f", "--rm", "A"}, "A", "A.zb", A},
      {"restoring", {"-d", "-f", "--rm", "word.zb"}, "word.zb", "word", WORD_ZB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Both rows pass -f, so the existing name alone does not refuse the run; only the final rename
    // over this folder fails.
    fs::create_directory(dir() / c.output);
    // The file makes the folder non-empty, and its bytes are read back later to show zb did not
    // empty the folder to make room.
    put(c.output + "/inside", bytes_of("kept"));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // The message names the output and the rename, so the failure is the last step and not an
    // earlier one.
    expect_message(r, c.output + ": cannot rename");
    EXPECT_TRUE(exists(c.input)) << "the input was removed, and no output took its place";
    // Reading only when the file exists keeps a removed input from adding a second failure on top
    // of the first.
    if (exists(c.input)) {
      EXPECT_EQ(contents(c.input), c.input_bytes);
    }
    EXPECT_EQ(contents(c.output + "/inside"), bytes_of("kept"));
    // The temporary output written before the refused rename must be gone too.
    for (const std::string& name : names_in(dir())) EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
  }
}

// A damaged file restored far before the damage: written to a file, no
// byte of it stays, whether zb names the output or the shell does.
TEST_F(Zb, ADamagedFileLeavesNoOutputHoweverFarItRestored) {
  // long_file_cut_short gives a stream that restores a long way before its damage is met, so a
  // partial output would have had time to grow.
  put("long.zb", long_file_cut_short());
  // zb names the output here: it must not exist afterwards, nor any dotted temporary.
  RunResult named = run({"-d", "long.zb"});
  EXPECT_EQ(named.status, 1);
  expect_message(named, "long.zb: ends early");
  EXPECT_FALSE(exists("long"));
  for (const std::string& name : names_in(dir())) EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;

  RunResult to_stdout = run({"-dc", "long.zb"});  // standard output is a file here
  EXPECT_EQ(to_stdout.status, 1);
  expect_message(to_stdout, "long.zb: ends early");
  // Every byte counts: not even the part restored before the damage may reach the file standing
  // for standard output.
  EXPECT_EQ(to_stdout.out.size(), 0u);
}

// A link named on the command line is followed only with -f, or where the
// output is no file (-c, -t, -l), as gzip does.
TEST_F(Zb, SymbolicLinksAsArgumentsAreFollowedOnlyWhenForced) {
  // what, args, status and message, then optional expected standard output, files and their bytes
  // afterwards, and names that must not exist.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
    Bytes out = {};
    std::map<std::string, Bytes> after = {};
    std::vector<std::string> absent = {};
  };
  // Plain runs refuse the link, -f follows it, and -c, -dc and -t follow it because their output
  // is not a file beside the input.
  const Case cases[] = {
      {"compressing a link", {"A.link"}, 1, "A.link: is a symbolic link -- ignored (use -f to follow it, or -c)", {},
       {}, {"A.link.zb"}},
      {"restoring a link", {"-d", "word.link.zb"}, 1, "is a symbolic link", {}, {}, {"word.link"}},
      {"-o names the output, the input is still a link", {"-o", "named.zb", "A.link"}, 1, "is a symbolic link", {}, {},
       {"named.zb"}},
      {"a link to a folder, even with -r", {"-r", "folder.link"}, 1, "is a symbolic link"},
      {"-f follows it", {"-f", "A.link"}, 0, "", {}, {{"A.link.zb", A_ZB}, {"A", A}}},
      {"-c follows it", {"-c", "A.link"}, 0, "", A_ZB},
      {"-dc follows it", {"-dc", "word.link.zb"}, 0, "", WORD},
      {"-t follows it", {"-t", "word.link.zb"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The links are made again for each row, after fresh(), pointing at the standard A, word.zb
    // and folder by relative names inside the test folder.
    fs::create_symlink("A", dir() / "A.link");
    fs::create_symlink("word.zb", dir() / "word.link.zb");
    fs::create_symlink("folder", dir() / "folder.link");
    // A file in the folder means a -r walk through folder.link would leave folder/inside.zb, which
    // the check at the end of each row rules out.
    put("folder/inside", A);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    expect_message(r, c.message);
    EXPECT_EQ(r.out, std::string(c.out.begin(), c.out.end()));
    // The followed link's target must keep its bytes; "-f follows it" checks that A is still A
    // beside the new A.link.zb.
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(contents(name), bytes) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(exists(name)) << name;
    // No row may compress through the linked folder, -r included.
    EXPECT_FALSE(exists("folder/inside.zb"));
  }
}

TEST_F(Zb, CorpusFilesCompressToTheReferenceBytesThroughEveryRoute) {
  const Bytes text = read_file(corpus_file("alice29.txt"));
  const std::string sum = golden_sum("alice29.txt");
  put("alice", text);
  // Compressing the file first gives alice.zb, whose sum is the reference one and whose bytes feed
  // the restoring half of each route.
  ASSERT_EQ(run({"alice"}).status, 0);
  EXPECT_EQ(sha256_hex(contents("alice.zb")), sum);

  struct Route {
    const char* name;
    bool in_pipe, out_pipe;
  };
  // Every pairing of file or pipe on each side, since zb may read or write a seekable file
  // differently from a pipe.
  for (Route route : {Route{"file to file", false, false}, Route{"pipe to file", true, false},
                      Route{"file to pipe", false, true}, Route{"pipe to pipe", true, true}}) {
    SCOPED_TRACE(route.name);
    Command c;
    c.input = text;
    c.input_through_pipe = route.in_pipe;
    c.output_through_pipe = route.out_pipe;
    // No arguments: zb reads standard input and writes standard output, which run_command
    // captures.
    RunResult packed = run({}, "zb", c);
    EXPECT_EQ(packed.status, 0);
    expect_message(packed, "");
    EXPECT_EQ(sha256_hex(Bytes(packed.out.begin(), packed.out.end())), sum);

    // The same Command is reused, so only the input changes and the route's pipe settings stay for
    // the restore.
    c.input = contents("alice.zb");
    RunResult restored = run({"-d"}, "zb", c);
    EXPECT_EQ(restored.status, 0);
    expect_message(restored, "");
    // EXPECT_TRUE around == reports only false on a mismatch, rather than printing both copies of
    // the corpus text.
    EXPECT_TRUE(restored.out == std::string(text.begin(), text.end()));
  }
}

// -T is the most threads: asking for thousands gets what the work and the
// cores can use, and nothing reserved for the rest, even from a pipe, whose
// size nobody knows ahead.
TEST_F(Zb, AThousandsOfThreadsSettingFitsASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The skip comes before the shell is run, so sanitizer builds do not fail for lack of address
  // space.
  GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory; the release build runs this";
#endif
  Command c;
  // The shell's ulimit -v counts kibibytes, so the limit is about 2 GB for each of the two zb
  // runs; "$0" is the zb path given after the script, and both ends of the pipeline ask for 4096
  // threads.
  c.argv = {"sh", "-c", "ulimit -v 2000000 && printf hello | \"$0\" -T 4096 -c | \"$0\" -d -T 4096", ZB.string()};
  c.dir = dir();
  // run_command directly, not run(), because the first word is sh rather than a zb name.
  RunResult r = run_command(c);
  EXPECT_EQ(r.status, 0);
  expect_message(r, "");
  EXPECT_EQ(r.out, "hello");
}

TEST_F(Zb, TarRoundTripsADirectoryTree) {
  fs::create_directories(dir() / "tree/sub/deeper");
  put("tree/a", bytes_of("alpha"));
  put("tree/sub/text", read_file(corpus_file("grammar.lsp")));
  put("tree/sub/deeper/empty", {});
  // A large file of random_bytes sits beside text, a short file and an empty one, so the archive
  // mixes several kinds of content.
  put("tree/sub/deeper/noise", random_bytes(100000, 7));
  Command tar;
  tar.dir = dir();
  // tar -I runs the named program as its compression filter on a pipe, and calls it with -d to
  // unpack, so zb is used both ways with no file names.
  tar.argv = {"tar", "-I", ZB.string(), "-cf", "a.tar.zb", "tree"};
  RunResult packed = run_command(tar);
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The compressed archive must also pass zb's own -t check.
  EXPECT_EQ(run({"-t", "a.tar.zb"}).status, 0);
  fs::create_directory(dir() / "out");
  tar.argv = {"tar", "-I", ZB.string(), "-xf", "a.tar.zb", "-C", "out"};
  RunResult unpacked = run_command(tar);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // Every file, the empty one included, must come back byte for byte under out/tree.
  for (const char* f : {"a", "sub/text", "sub/deeper/empty", "sub/deeper/noise"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(contents(std::string("out/tree/") + f), contents(std::string("tree/") + f));
  }
}

TEST_F(Zb, RecursionWalksTheTreeAndKeepsModesAndTimes) {
  fs::create_directories(dir() / "tree/sub/deeper");
  put("tree/a", bytes_of("alpha"));
  put("tree/sub/b", WORD);
  put("tree/sub/deeper/c", {});
  fs::create_symlink("../A", dir() / "tree/link");  // a walk follows no links
  // The mode and the modification time, set to 1000000000 seconds, are checked only after
  // compressing and restoring, so both directions must carry them over.
  ASSERT_EQ(chmod((dir() / "tree/a").c_str(), 0640), 0);
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir() / "tree/a").c_str(), old_times, 0), 0);

  // With --rm each plain file is replaced by its .zb, which makes the exact name sets below
  // possible.
  RunResult packed = run({"-r", "--rm", "tree"});
  EXPECT_EQ(packed.status, 0);
  expect_message(packed, "");
  // The link stays as it is, neither compressed nor removed.
  EXPECT_EQ(names_in(dir() / "tree"), (std::set<std::string>{"a.zb", "link", "sub"}));
  EXPECT_EQ(contents("tree/sub/b.zb"), WORD_ZB);
  EXPECT_EQ(contents("tree/sub/deeper/c.zb"), EMPTY_ZB);
  // A, outside the tree and reached only through the link, is untouched.
  EXPECT_EQ(contents("A"), A);

  // A second walk meets only compressed files, and leaves them be.
  RunResult again = run({"-r", "tree"});
  EXPECT_EQ(again.status, 0);
  expect_message(again, "");
  // A second pass over .zb files must not nest another suffix onto them.
  EXPECT_FALSE(exists("tree/a.zb.zb"));

  EXPECT_EQ(run({"-t", "-r", "tree"}).status, 0);
  RunResult listed = run({"-lr", "tree"});
  EXPECT_EQ(listed.status, 0);
  // The per-file line shows 19 compressed bytes, 8 restored and 19 / 8 = 2.375, with the name as
  // the walk reaches it.
  EXPECT_NE(listed.out.find("          19            8  2.375  tree/sub/b.zb\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("(totals)"), std::string::npos) << listed.out;

  // Restoring with --rm must bring back the original names and remove every .zb.
  RunResult restored = run({"-dr", "--rm", "tree"});
  EXPECT_EQ(restored.status, 0);
  expect_message(restored, "");
  EXPECT_EQ(names_in(dir() / "tree"), (std::set<std::string>{"a", "link", "sub"}));
  EXPECT_EQ(contents("tree/a"), bytes_of("alpha"));
  EXPECT_EQ(contents("tree/sub/b"), WORD);
  EXPECT_TRUE(contents("tree/sub/deeper/c").empty());
  struct stat st {};
  ASSERT_EQ(stat((dir() / "tree/a").c_str(), &st), 0);
  // Only the permission bits are compared, masking off the file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(Zb, TestingDecodesEverythingAndChecksTheHeader) {
  struct Case {
    const char* fault;
    std::string name;
    int status;
    std::string message;
  };
  // Each damaged file names a decoder site in its message; the site numbers are compared as given
  // and mean only what site_meaning returns for them.
  const Case cases[] = {
      {"a whole file passes", "word.zb", 0, ""},
      {"a bit stream cut short", "cut.zb", 1, std::string(site_meaning(185)) + " (lzh_dec site 185"},
      {"a header whose size the tokens do not give", "liar.zb", 1, "header says 6"},
      {"fewer bytes than a header", "short.zb", 1, std::string(site_meaning(252)) + " (lzh_dec site 252"},
      {"an explicit name is tested whatever its suffix", "A", 1, std::string(site_meaning(252)) + " (lzh_dec site 252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // -t may write nothing to standard output, in success or failure.
    RunResult r = run({"-t", c.name});
    EXPECT_EQ(r.status, c.status);
    expect_message(r, c.message);
    EXPECT_EQ(r.out, "");
    // Through a pipe, where the header cannot be read twice.
    Command piped;
    piped.input = contents(c.name);
    piped.input_through_pipe = true;
    RunResult p = run({"-t"}, "zb", piped);
    EXPECT_EQ(p.status, c.status);
    expect_message(p, c.message);
  }
  RunResult verbose = run({"-tv", "word.zb"});
  // With -v, success is reported on standard error as the whole line, in zb's name, with the
  // restored size.
  EXPECT_EQ(verbose.err, "zb: word.zb: ok, restores to 8 bytes\n");
  // Testing creates and removes nothing: the folder holds exactly the standard files afterwards.
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"A", "cut.zb", "empty", "folder", "liar.zb", "short.zb",
                                                          "word.zb"}));
}

TEST_F(Zb, ListingShowsTheSizesAndRatio) {
  put("A.zb", A_ZB);
  RunResult r = run({"-l", "word.zb", "A.zb"});
  EXPECT_EQ(r.status, 0);
  // The ratio is compressed over restored bytes: 19 / 8 = 2.375, 13 / 1 = 13.000, and the totals
  // 32 / 9 = 3.556.
  EXPECT_EQ(r.out,
            "  compressed     restored  ratio  name\n"
            "          19            8  2.375  word.zb\n"
            "          13            1 13.000  A.zb\n"
            "          32            9  3.556  (totals)\n");
  expect_message(r, "");

  Command piped;
  piped.input = WORD_ZB;
  piped.input_through_pipe = true;
  // From a pipe the name column reads "(standard input)", and a single stream gets no totals row.
  RunResult p = run({"-l"}, "zb", piped);
  EXPECT_EQ(p.out,
            "  compressed     restored  ratio  name\n"
            "          19            8  2.375  (standard input)\n");

  // A failed listing prints no heading or partial table, only the one error line.
  RunResult bad = run({"-l", "short.zb"});
  EXPECT_EQ(bad.status, 1);
  expect_message(bad, ENDS_EARLY + std::string(site_meaning(252)));
  EXPECT_EQ(bad.out, "");
}

// Streams stored back to back, as `cat a.zb b.zb` stores them, restore one
// after another; from a file (the library's call leaves it behind each
// stream) and from a pipe (which cannot be read again) alike.
TEST_F(Zb, JoinedStreamsRestoreOneAfterAnother) {
  // what, the joined file, what it restores to, and the expected listing rows with NAME standing
  // for the input's name.
  struct Case {
    const char* what;
    Bytes file;
    Bytes restored;
    std::string listing;
  };
  // The empty middle stream and the same stream twice check that zb neither stops at an empty
  // stream nor merges identical ones.
  const Case cases[] = {
      {"two streams", joined({WORD_ZB, A_ZB}), bytes_of("abcdabcdA"),
       "          19            8  2.375  NAME (stream 1 of 2)\n"
       "          13            1 13.000  NAME (stream 2 of 2)\n"
       "          32            9  3.556  (totals)\n"},
      {"an empty stream between two", joined({A_ZB, EMPTY_ZB, WORD_ZB}), bytes_of("Aabcdabcd"),
       "          13            1 13.000  NAME (stream 1 of 3)\n"
       "          10            0  0.000  NAME (stream 2 of 3)\n"
       "          19            8  2.375  NAME (stream 3 of 3)\n"
       "          42            9  4.667  (totals)\n"},
      {"the same stream twice", joined({WORD_ZB, WORD_ZB}), bytes_of("abcdabcdabcdabcd"),
       "          19            8  2.375  NAME (stream 1 of 2)\n"
       "          19            8  2.375  NAME (stream 2 of 2)\n"
       "          38           16  2.375  (totals)\n"},
  };
  // The heading is printed once above every listing, so it is added to each expected text rather
  // than kept in the rows.
  const std::string heading = "  compressed     restored  ratio  name\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    put("joined.zb", c.file);
    // zb names the output: "joined", the input's name without the suffix.
    RunResult to_file = run({"-d", "joined.zb"});
    EXPECT_EQ(to_file.status, 0);
    expect_message(to_file, "");
    EXPECT_EQ(contents("joined"), c.restored);
    // With several streams, -tv reports their restored sizes together, e.g. 9 bytes for WORD_ZB
    // then A_ZB.
    RunResult tested = run({"-tv", "joined.zb"});
    EXPECT_EQ(tested.status, 0);
    EXPECT_NE(tested.err.find("streams restore to " + std::to_string(c.restored.size()) + " bytes"), std::string::npos)
        << tested.err;
    // Standard input is a seekable file in one pass and a pipe in the other, since the two are
    // read differently between streams.
    for (bool through_pipe : {false, true}) {
      SCOPED_TRACE(through_pipe ? "standard input, a pipe" : "standard input, a file");
      Command command;
      command.input = c.file;
      command.input_through_pipe = through_pipe;
      for (bool into_pipe : {false, true}) {
        SCOPED_TRACE(into_pipe ? "standard output, a pipe" : "standard output, a file");
        command.output_through_pipe = into_pipe;
        RunResult restored = run({"-d"}, "zb", command);
        EXPECT_EQ(restored.status, 0);
        expect_message(restored, "");
        EXPECT_EQ(restored.out, std::string(c.restored.begin(), c.restored.end()));
      }
      // -t and -l print only text, so their standard output goes back to a captured file for these
      // two checks.
      command.output_through_pipe = false;
      EXPECT_EQ(run({"-t"}, "zb", command).status, 0);
      RunResult listed = run({"-l"}, "zb", command);
      EXPECT_EQ(listed.status, 0);
      std::string expected = c.listing;
      // at is set anew on each pass and the loop runs until no NAME is left, so every row's
      // placeholder is replaced.
      for (std::size_t at; (at = expected.find("NAME")) != std::string::npos;) expected.replace(at, 4, "(standard input)");
      EXPECT_EQ(listed.out, heading + expected);
    }
    // Named on the command line, the listing shows the file name in place of "(standard input)".
    RunResult listed = run({"-l", "joined.zb"});
    std::string expected = c.listing;
    for (std::size_t at; (at = expected.find("NAME")) != std::string::npos;) expected.replace(at, 4, "joined.zb");
    EXPECT_EQ(listed.out, heading + expected);
  }
}

// Bytes behind the last stream are never passed over: each run that meets
// them fails, naming the offset where they begin and what they are, and a
// restore into a file leaves no file.
TEST_F(Zb, BytesBehindTheLastStreamFailNamingTheirOffset) {
  // what, the whole file, the offset where the stray bytes begin, and the part of the message
  // after the offset.
  struct Case {
    const char* what;
    Bytes file;
    std::size_t offset;
    std::string message;
  };
  // Offsets are the sizes of the streams before the stray bytes: 19 after WORD_ZB, 13 after A_ZB,
  // 39 after three A_ZB.
  const Case cases[] = {
      {"a few bytes", joined({WORD_ZB, bytes_of("xyz")}), 19, "3 bytes, too few for a header"},
      {"a header no compressor writes", joined({A_ZB, header_impossible()}), 13, NOT_COMPRESSED},
      {"a stream cut short", joined({WORD_ZB, cut_short()}), 19, ENDS_EARLY + std::string(site_meaning(185))},
      {"zero bytes", joined({WORD_ZB, endless_tree()}), 19, UNDECODABLE + std::string(site_meaning(718))},
      {"a stream whose header lies", joined({A_ZB, header_lies()}), 13,
       "damaged: it restores to 8 bytes, where its header says 6"},
      {"bytes behind a third stream", joined({A_ZB, A_ZB, A_ZB, bytes_of("\n")}), 39, "1 bytes, too few for a header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    put("joined.zb", c.file);
    // The offset counts from the first byte of the input, not from the start of the last stream.
    const std::string where =
        "the bytes from offset " + std::to_string(c.offset) + " on do not restore as a compressed stream: ";
    RunResult to_file = run({"-d", "joined.zb"});
    EXPECT_EQ(to_file.status, 1);
    // The whole line is checked from zb's name on, so the input's name must come before the
    // offset.
    expect_message(to_file, "zb: joined.zb: " + where + c.message);
    EXPECT_FALSE(exists("joined"));
    for (const std::string& name : names_in(dir())) EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
    // -t and -l fail on the same bytes with the same message and print nothing to standard output.
    for (const char* mode : {"-t", "-l"}) {
      SCOPED_TRACE(mode);
      RunResult r = run({mode, "joined.zb"});
      EXPECT_EQ(r.status, 1);
      expect_message(r, where + c.message);
      EXPECT_EQ(r.out, "");
    }
    for (bool through_pipe : {false, true}) {
      for (bool into_pipe : {false, true}) {
        SCOPED_TRACE(std::string(through_pipe ? "from a pipe" : "from a file") + (into_pipe ? " into a pipe" : " into a file"));
        Command command;
        command.input = c.file;
        command.input_through_pipe = through_pipe;
        command.output_through_pipe = into_pipe;
        // From standard input the message names "(standard input)", whichever of the four routes
        // the bytes take.
        RunResult r = run({"-dc"}, "zb", command);
        EXPECT_EQ(r.status, 1);
        expect_message(r, "zb: (standard input): " + where + c.message);
      }
    }
  }
}

// The three ways a file that is no compressed stream shows, told apart in
// every mode that reads one: a header no compressor writes, a bit stream
// that ends early, and codes that decode to nothing.
TEST_F(Zb, HeadersNoCompressorWritesAreToldFromOtherDamage) {
  // what, the file, and the part of the message each mode must print.
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  // The first three rows keep WORD_ZB's tokens and change one header field, so only the header
  // makes them no compressed stream.
  const Case cases[] = {
      {"a size the tokens can neither reach nor stay within", header_impossible(),
       NOT_COMPRESSED + " (it announces 5 bytes from 24 bytes of tokens, which no compressor writes)"},
      {"a token length that is no multiple of 4", with_header_field(WORD_ZB, HeaderField::TOKEN_BYTES, 26),
       NOT_COMPRESSED + " (it announces 8 bytes from 26 bytes of tokens"},
      {"a negative size, read signed", with_header_field(WORD_ZB, HeaderField::RAW_SIZE, 0xFFFFFFFBu),
       NOT_COMPRESSED + " (it announces -5 bytes from 24 bytes"},
      {"random bytes", from_hex("56 0b 7e d2 4f 8a 01 93 c4 2e"), NOT_COMPRESSED},
      {"a bit stream that ends early", cut_short(), ENDS_EARLY + std::string(site_meaning(185))},
      {"codes that cannot be decoded", endless_tree(), UNDECODABLE + std::string(site_meaning(718))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    put("odd.zb", c.file);
    for (const char* mode : {"-d", "-t", "-l"}) {
      SCOPED_TRACE(mode);
      RunResult r = run({mode, "odd.zb"});
      EXPECT_EQ(r.status, 1);
      expect_message(r, "zb: odd.zb: " + c.message);
      EXPECT_EQ(r.out, "");
      // 4294967291 is the same field, 0xFFFFFFFB, read unsigned; no mode may print it.
      EXPECT_EQ(r.err.find("4294967291"), std::string::npos) << "a size read unsigned";
      // Even -d, which would restore to "odd", must leave no file.
      EXPECT_FALSE(exists("odd"));
    }
    Command piped;
    piped.input = c.file;
    piped.input_through_pipe = true;
    // Through a pipe the message is checked only in part, since the name there is "(standard
    // input)".
    RunResult p = run({"-dc"}, "zb", piped);
    EXPECT_EQ(p.status, 1);
    expect_message(p, c.message);
  }
}

TEST_F(Zb, BenchmarkPrintsRatesAndRatio) {
  // The sizes and ratio are those of the reference bytes, checked first; a
  // corpus file, not a few bytes, so that the rates do not round to 0.0.
  put("alice", read_file(corpus_file("alice29.txt")));
  RunResult packed = run({"-c", "alice"});
  // The compressed size feeding the expected line comes from the same build's -c output, checked
  // against the reference sum first.
  ASSERT_EQ(sha256_hex(Bytes(packed.out.begin(), packed.out.end())), golden_sum("alice29.txt"));
  // 96 bytes hold the whole format line once the compressed size and ratio are filled in.
  char figures[96];
  // snprintf fills in the fixed figures and turns each %% into %, leaving %lf for the two rates
  // and %n for the end; 152089 is the size the line must give for alice.
  std::snprintf(figures, sizeof figures, "alice: 152089 -> %zu (%.3f), compress %%lf MB/s, restore %%lf MB/s%%n",
                packed.out.size(), static_cast<double>(packed.out.size()) / 152089);

  RunResult r = run({"-b", "alice"});
  EXPECT_EQ(r.status, 0);
  expect_message(r, "");
  double compress_rate = 0, restore_rate = 0;
  int end = 0;
  // %n is not counted in sscanf's return, so 2 means both rates matched and the whole fixed text
  // before them did too.
  ASSERT_EQ(std::sscanf(r.out.c_str(), figures, &compress_rate, &restore_rate, &end), 2) << r.out;
  // end is where scanning stopped, just after the second " MB/s", so only the newline may follow.
  EXPECT_EQ(r.out.substr(static_cast<std::size_t>(end)), "\n");
  EXPECT_GT(compress_rate, 0);
  EXPECT_GT(restore_rate, 0);

  // A missing input fails the run, yet alice after it is still measured and its line printed.
  RunResult missing = run({"-b", "missing", "alice"});
  EXPECT_EQ(missing.status, 1);
  expect_message(missing, "missing: cannot be read");
  EXPECT_TRUE(missing.out.starts_with("alice: 152089 -> ")) << missing.out;
}

// What zb prints on standard output is part of its work: a help text, a
// version, a listing or figures that could not be written fail the run.
TEST_F(Zb, StandardOutputThatCannotBeWrittenFails) {
  put("A.zb", A_ZB);
  // Each command's work includes writing standard output, from help text to restored bytes.
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--version"}, {"-b", "A"}, {"-l", "A.zb"}, {"-c", "A"}, {"-dc", "A.zb"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Command full;
    // Every write to /dev/full fails with ENOSPC, whose message the error line must carry.
    full.output_path = "/dev/full";
    RunResult r = run(args, "zb", full);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // One line only, so the failed write is reported once, not again at exit.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Zb, HelpAndVersionGoToStandardOutput) {
  RunResult help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: zb [OPTION]... [FILE]...\n"));
  // The help must state that the format carries no checksum.
  EXPECT_NE(help.out.find("no checksum"), std::string::npos);
  EXPECT_EQ(help.err, "");
  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line is "zb ", then the project version compiled into the tests, then a newline.
  EXPECT_EQ(version.out, std::string("zb ") + ZUBO_PROJECT_VERSION + "\n");
}

// ---- Terminals -------------------------------------------------------------

struct TerminalRun {
  // -1 marks a run not yet waited for; on_terminal always replaces it.
  int status = -1;
  // The terminal merges standard error and, without out_path, standard output, so this holds both
  // as written.
  std::string screen;  // everything written to the terminal
};

// Runs zb in dir on a new terminal 100 columns wide, which is its standard
// error and, unless out_path is given, its standard output; standard input
// is in_path or, if that is empty, the terminal too.
TerminalRun on_terminal(const std::vector<std::string>& args, const fs::path& dir, const fs::path& in_path,
                        const fs::path& out_path) {
  // argv points into store, which must outlive execv; store's strings are not changed after the
  // pointers are taken.
  std::vector<std::string> store = {ZB.string()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  // 100 columns, the width the progress lines must stay under.
  size.ws_col = 100;
  int master = -1;
  // forkpty gives the child the new terminal as standard input, output and error, and the parent
  // its master side.
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // 126 for a setup failure and 127 for a failed exec, the shell's codes, so neither passes for
    // zb's own status 1.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!in_path.empty()) {
      int in = open(in_path.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(126);
    }
    if (!out_path.empty()) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun r;
  char buffer[4096];
  // Reading until the terminal closes drains everything zb wrote before the wait below.
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.screen.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  int wstatus = 0;
  // The wait comes after the drain, so zb is never left blocked on a terminal buffer nobody reads.
  waitpid(pid, &wstatus, 0);
  // A death by signal becomes 1000 plus the signal number, which cannot be confused with an exit
  // status of 0 to 255.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  return r;
}

TEST_F(Zb, ProgressLineIsDrawnOnATerminalAndClearedAtTheEnd) {
  const fs::path big = corpus_file("alice29.txt");
  // Standard input is /dev/null and standard output a file, so the screen holds standard error
  // alone.
  TerminalRun r = on_terminal({"-c", big.string()}, dir(), "/dev/null", dir() / "out.zb");
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(sha256_hex(contents("out.zb")), golden_sum("alice29.txt"));
  // Carriage returns only: drawings of the line, then one of blanks that
  // covers the widest drawing, and the cursor back at its start.
  ASSERT_TRUE(r.screen.ends_with("\r")) << r.screen;
  // The line is redrawn in place, so no line feed may reach the screen.
  EXPECT_EQ(r.screen.find('\n'), std::string::npos) << r.screen;
  std::vector<std::string> drawings;
  std::size_t widest = 0;
  // The screen must start with a carriage return, which the first piece skips: "\rab\r  \r" splits
  // into "ab" and "  ", and the empty piece after the final return is dropped.
  for (std::size_t at = 0; at < r.screen.size();) {
    std::size_t next = r.screen.find('\r', at + 1);
    std::string piece = r.screen.substr(at + 1, next - at - 1);
    if (!piece.empty()) drawings.push_back(piece);
    at = next;
  }
  ASSERT_GE(drawings.size(), 2u) << r.screen;
  // The last piece is the blanking line; every earlier one is a drawing.
  const std::string blank = drawings.back();
  drawings.pop_back();
  // Each drawing names its phase: reading, with the input alone (nothing
  // has come out yet), then writing, with both sides; never back.
  bool written = false;
  for (const std::string& d : drawings) {
    const std::string head = "zb: " + big.string();
    ASSERT_TRUE(d.starts_with(head)) << d;
    // " 47%  reading 4.2 MB  151.3 MB/s" or "  writing 152.1 kB -> 62.6 kB  151.3 MB/s",
    // then blanks over a longer drawing
    std::string figures = d.substr(head.size(), d.find_last_not_of(' ') + 1 - head.size());
    unsigned percent = 0;
    int end = 0;
    // The percentage is optional; when present it is at most 100 and is removed before the phase
    // is read.
    if (std::sscanf(figures.c_str(), " %u%%%n", &percent, &end) == 1) {
      EXPECT_LE(percent, 100u);
      figures.erase(0, static_cast<std::size_t>(end));
    }
    double in = 0, out = 0, rate = 0;
    // Four characters fit a unit of up to three, as %3s reads, plus its terminator.
    char in_unit[4] = "", out_unit[4] = "";
    end = 0;
    if (figures.starts_with("  reading ")) {
      EXPECT_FALSE(written) << "back to reading: " << d;
      EXPECT_EQ(std::sscanf(figures.c_str(), "  reading %lf %3s  %lf MB/s%n", &in, in_unit, &rate, &end), 3) << d;
      EXPECT_EQ(figures.find("->"), std::string::npos) << d;
    } else {
      written = true;
      ASSERT_TRUE(figures.starts_with("  writing ")) << "no phase: " << d;
      EXPECT_EQ(std::sscanf(figures.c_str(), "  writing %lf %3s -> %lf %3s  %lf MB/s%n", &in, in_unit, &out, out_unit,
                            &rate, &end),
                5)
          << d;
      EXPECT_GT(out, 0) << "an output frozen at nothing: " << d;
      EXPECT_TRUE(std::string(out_unit) == "B" || std::string(out_unit) == "kB" || std::string(out_unit) == "MB" ||
                  std::string(out_unit) == "GB")
          << d;
    }
    // end must reach the end of the figures, so nothing follows the rate.
    EXPECT_EQ(static_cast<std::size_t>(end), figures.size()) << d;
    EXPECT_TRUE(std::string(in_unit) == "B" || std::string(in_unit) == "kB" || std::string(in_unit) == "MB" ||
                std::string(in_unit) == "GB")
        << d;
    EXPECT_LT(d.size(), 100u);  // one line of the terminal, never wrapped
    // The width without trailing blanks, which the blanking line must cover.
    widest = std::max(widest, d.find_last_not_of(' ') + 1);
  }
  EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << blank;
  // A blanking line as long as the widest drawing leaves no character of any drawing on the
  // screen.
  EXPECT_GE(blank.size(), widest);

  TerminalRun quiet = on_terminal({"-q", "-c", big.string()}, dir(), "/dev/null", dir() / "out.zb");
  EXPECT_EQ(quiet.status, 0);
  // With -q a successful run writes nothing at all to the terminal.
  EXPECT_EQ(quiet.screen, "");
}

TEST_F(Zb, CompressedDataNeverMeetsATerminalUnforced) {
  // An empty out_path leaves standard output on the terminal while A comes in on standard input,
  // so compressed bytes would hit the screen.
  TerminalRun out = on_terminal({}, dir(), dir() / "A", "");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.screen.find("zb: (standard output): is a terminal"), std::string::npos) << out.screen;
  EXPECT_EQ(out.screen.find('\x04'), std::string::npos);  // no byte of A_ZB's bit stream

  // An empty in_path makes the terminal zb's standard input, which -d must refuse.
  TerminalRun in = on_terminal({"-d"}, dir(), "", dir() / "restored");
  EXPECT_EQ(in.status, 1);
  EXPECT_NE(in.screen.find("zb: (standard input): is a terminal"), std::string::npos) << in.screen;

  // -o moves the output off the terminal, so this run must succeed and write A_ZB to the named
  // file.
  TerminalRun forced = on_terminal({"-f", "-o", "forced.zb"}, dir(), dir() / "A", "");
  EXPECT_EQ(forced.status, 0) << forced.screen;
  EXPECT_EQ(contents("forced.zb"), A_ZB);
}

// ---- Full disks and signals ------------------------------------------------

TEST_F(Zb, AFullDiskFailsAndLeavesNothingBehind) {
  const fs::path small = dir() / "small";
  fs::create_directory(small);
  // Mounting needs privilege, so the test is skipped where it is refused rather than failed.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << std::strerror(errno);
  // The destructor detaches the mount whenever the test returns, through an ASSERT or a skip after
  // this point as well.
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  const Bytes noise = random_bytes(40000, 11);  // compresses to more than the 24 kB left
  Bytes zeros_zb;
  ASSERT_TRUE(zubo::compress(Bytes(1 << 20, 0), zeros_zb).ok());  // restores to more than 64 kB
  struct Case {
    const char* fault;
    std::string input;
    Bytes bytes;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"compressing", "noise", noise, {"small/noise"}},
      {"restoring", "zeros.zb", zeros_zb, {"-d", "small/zeros.zb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The input goes on the small filesystem, so zb's output competes with it for the 64 kB.
    write_file(small / c.input, c.bytes);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    expect_message(r, "No space left on device");
    // Only the input may remain: no output and no temporary file.
    EXPECT_EQ(names_in(small), std::set<std::string>{c.input});
    EXPECT_EQ(read_file(small / c.input), c.bytes);
    // Removing the input frees the space for the next case.
    fs::remove(small / c.input);
  }

  // A write to standard output that fails the same way must be reported with the same cause.
  for (const auto& args : {std::vector<std::string>{"-c", "A"}, std::vector<std::string>{"-dc", "word.zb"}}) {
    SCOPED_TRACE(args[0]);
    Command full;
    full.output_path = "/dev/full";
    RunResult r = run(args, "zb", full);
    EXPECT_EQ(r.status, 1);
    expect_message(r, "No space left on device");
  }
}

// A write past the file-size limit (ulimit -f) fails as a full disk does:
// a line naming the cause, status 1, and no partial file left behind.
TEST_F(Zb, AFileSizeLimitFailsAndLeavesNothingBehind) {
  // 64 KiB, set below as both the soft and the hard limit.
  constexpr rlim_t LIMIT_BYTES = 64 * 1024;
  put("noise", random_bytes(300000, 5));  // compresses to more than the limit
  Bytes zeros_zb;
  ASSERT_TRUE(zubo::compress(Bytes(1 << 20, 0), zeros_zb).ok());  // restores to more
  put("zeros.zb", zeros_zb);
  // The third case names the output with -o, so the limit must be handled whether zb picks the
  // name or the user does.
  const std::vector<std::string> cases[] = {{"noise"}, {"-d", "zeros.zb"}, {"-f", "-o", "zeros", "-d", "zeros.zb"}};
  for (const auto& args : cases) {
    // The last argument is the input, which names each case in failures.
    SCOPED_TRACE(args.back());
    const fs::path err = dir() / "err.txt";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The limit is set in the child only, so the test process keeps writing without it.
      const rlimit limit{LIMIT_BYTES, LIMIT_BYTES};
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard error goes to err.txt because this child is not started through run_command and
      // so nothing captures it.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || fd < 0 || dup2(fd, 2) < 0 || chdir(dir().c_str()) != 0) _exit(126);
      std::vector<std::string> store = {ZB.string()};
      store.insert(store.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : store) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; zb must
    // instead exit, seeing the write fail as EFBIG.
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    const Bytes said = read_file(err);
    EXPECT_NE(std::string(said.begin(), said.end()).find("File too large"), std::string::npos)
        << std::string(said.begin(), said.end());
    // err.txt is removed first, so the name set below holds only what zb left.
    fs::remove(err);
    // The standard files plus noise and zeros.zb, and no output or temporary: the limit removed
    // nothing and left nothing.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"A", "cut.zb", "empty", "folder", "liar.zb", "noise", "short.zb",
                                                        "word.zb", "zeros.zb"}));
  }
}

TEST_F(Zb, AnInterruptRemovesThePartialOutput) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    // Standard input is a pipe that is never closed: zb waits in the middle
    // of its work, with its temporary output created.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
    // The child closes its copy of the write end, so only the test holds it.
    posix_spawn_file_actions_addclose(&actions, feed[1]);
    posix_spawn_file_actions_addchdir_np(&actions, dir().c_str());
    // zb compresses standard input to out.zb, which it first writes under a dotted temporary name.
    std::string program = ZB.string(), o = "-o", out = "out.zb";
    char* argv[] = {program.data(), o.data(), out.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The test keeps only the write end; the child has its own copy of the read end as standard
    // input.
    close(feed[0]);
    // Some bytes make zb start its work and create the temporary output before it blocks for more.
    ASSERT_EQ(write(feed[1], "some bytes", 10), 10);

    // A temporary output shows as a name starting with ".out.zb.".
    auto partial = [&] {
      for (const std::string& name : names_in(dir()))
        if (name.starts_with(".out.zb.")) return true;
      return false;
    };
    // Polls every 10 ms up to 3000 times, about 30 seconds, until the temporary output appears.
    for (int i = 0; i < 3000 && !partial(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(partial());
    kill(pid, signal_number);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The write end is closed only after the wait, so zb cannot finish its input normally before
    // the signal.
    close(feed[1]);
    // zb must end by the same signal, not exit with a status, so its parent sees the interruption
    // as such.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number);
    EXPECT_FALSE(partial());
    // The interrupted run must leave neither the temporary output nor the final name.
    EXPECT_FALSE(exists("out.zb"));
  }
}

}  // namespace
}  // namespace zubo::test
