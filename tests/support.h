// Shared helpers of the test suite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/byte_io.h"
#include "container/lzh.h"
#include "container/lzh_reference.h"
#include "tests/fixtures.h"
#include "tokens/token_reference.h"
#include "tokens/token_spool.h"

namespace zubo::test {

Bytes bytes_of(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The corpus: the small files the tests carry (tests/corpus), and the
// shared corpus beside the project, which has them all, the large ones
// included.  A clone alone has only the first.
bool shared_corpus_present();
inline constexpr const char* SHARED_CORPUS_ABSENT =
    "skipped: the shared corpus (../shared) is absent, and this test needs its large files";
// A corpus file: the tests' copy where they carry one, else the shared one.
std::filesystem::path corpus_file(const std::string& name);

// A corpus file and the SHA-256 of its compressed form.
struct GoldenEntry {
  std::string name;
  std::string sha256;
};
inline void PrintTo(const GoldenEntry& e, std::ostream* os) { *os << e.name; }
// Every corpus file whose compressed form's sum is known: all of the shared
// golden sums where they are present, else the tests' own copy of theirs.
std::vector<GoldenEntry> golden_entries();
// The sum of one corpus file's compressed form; empty if none is known.
std::string golden_sum(const std::string& name);
// The sums of the small files the tests carry (tests/corpus), whether or
// not the shared corpus is present.
std::vector<GoldenEntry> carried_golden_entries();

// Tokens as 4-byte little-endian items, and back.
Bytes token_bytes_of(std::span<const std::int32_t> tokens);
std::vector<std::int32_t> tokens_of(std::span<const std::uint8_t> bytes);
// The tokens a spool holds, read from its start.
std::vector<std::int32_t> tokens_of(TokenSpool& spool);

// A whole operation in memory.
struct Outcome {
  std::int32_t result = 0;
  Failure failure;
  Bytes out;
};
Outcome compress(std::span<const std::uint8_t> in, const LzhOptions& options = {});
Outcome decompress(std::span<const std::uint8_t> in, const LzhOptions& options = {});

// The three ways a restore runs, chosen by what its input and output allow:
// into an output that can take bytes back (memory, a regular file), in one
// pass; into one that cannot (a pipe), from an input that can be read
// again, or from one that can be read only once, through the scratch file.
enum class RestoreWay { ONE_PASS, READ_TWICE, SPILLED };
inline constexpr RestoreWay RESTORE_WAYS[] = {RestoreWay::ONE_PASS, RestoreWay::READ_TWICE, RestoreWay::SPILLED};
const char* name_of(RestoreWay way);
Outcome decompress(std::span<const std::uint8_t> in, RestoreWay way, const LzhOptions& options = {});
// A compressed file cut short whose sound part restores 3 MiB, six of the
// restorer's output blocks, before the bits run out (site 185).  A restore
// into a file or into memory has handed blocks on by then, and must take
// every one of them back: the format leaves no output.
Bytes long_file_cut_short();

// Decompression as the format defines it: the reference entropy decoder
// writes every token, and only then the reference dictionary decoder
// replays them.
Outcome decompress_by_stages(std::span<const std::uint8_t> in);

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An input that delivers `good` bytes and then fails as a read error does.
class FailingReader final : public ByteReader {
 public:
  FailingReader(Bytes good, int error_number);
  bool status(InputStatus& st) override;

 private:
  std::size_t underflow() override;
  Bytes good_;
  int error_number_;
  bool delivered_ = false;
};

// Bytes in memory that can be read only once, front to back, as from a pipe.
class OnceReader final : public ByteReader {
 public:
  explicit OnceReader(std::span<const std::uint8_t> bytes, std::size_t block = 1 << 16) : bytes_(bytes), block_(block) {}

 private:
  std::size_t underflow() override;
  std::span<const std::uint8_t> bytes_;
  std::size_t block_;
  std::size_t taken_ = 0;
};

// Appends to a byte vector and cannot take anything back, as a pipe.
class ForwardOnlyWriter final : public ByteWriter {
 public:
  explicit ForwardOnlyWriter(Bytes& out) : out_(out) {}

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override {
    out_.insert(out_.end(), data, data + n);
    return true;
  }
  Bytes& out_;
};

// An output that accepts `capacity` bytes and then fails as a full disk
// does; like a regular file it can take its bytes back if asked to.
class FullWriter final : public ByteWriter {
 public:
  explicit FullWriter(std::size_t capacity, std::size_t buffer_size = 16, bool can_roll_back = false)
      : ByteWriter(buffer_size), capacity_(capacity), can_roll_back_(can_roll_back) {}
  bool can_roll_back() const override { return can_roll_back_; }
  Bytes stored;

 private:
  bool sink(const std::uint8_t* data, std::size_t n) override;
  bool undo() override {
    stored.clear();
    return can_roll_back_;
  }
  std::size_t capacity_;
  bool can_roll_back_;
};

}  // namespace zubo::test

namespace zubo::test {

// Runs the built zubo with the given arguments in dir.
struct RunResult {
  int status = -1;  // the exit status as the shell sees it (low 8 bits)
  std::string out;  // standard output
  std::string err;  // standard error
};
// Standard output goes to a file, or with stdout_pipe to a pipe that this
// process drains, as in "zubo ... | cat".
RunResult run_zubo(const std::vector<std::string>& args, const std::filesystem::path& dir, bool stdout_pipe = false);

// A command to run, with its standard streams.
struct Command {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up in PATH
  std::filesystem::path dir;      // where it runs
  Bytes input;                    // its standard input: a regular file holding these bytes,
  bool input_through_pipe = false;   // or a pipe fed with them (an input without a size)
  bool output_through_pipe = false;  // standard output a pipe (no repositioning), not a file
  std::string output_path;           // or this path, uncaptured (/dev/full)
};
// Runs it to its end; standard error is always captured.
RunResult run_command(const Command& command);


}  // namespace zubo::test
