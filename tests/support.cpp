/*
 * Test helpers gathered in one place: byte, hex and file utilities, a self-contained SHA-256 for
 * checking compressed output against golden sums, and corpus lookup between the tests' own corpus
 * directory and the shared one, both fixed at build time by ZUBO_TESTS_DIR and ZUBO_SHARED_DIR.
 * The compress and decompress wrappers run lzh_enc, lzh_dec or lzh_dec_by_stages between a memory
 * reader and a vector writer, and gather result, failure and output into an Outcome. Reader and
 * writer doubles imitate a read error, a full disk, a pipe-like input and a pipe-like output.
 * run_command spawns a process with its standard streams routed through files or pipes, and
 * collects its exit status and output.
 */
#include "tests/support.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zubo::test {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each byte becomes two lowercase digits, high nibble first, with a single space between bytes, so
// {0x0a, 0xff} gives "0a ff" and an empty span gives "".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  // istreambuf_iterator copies every byte unformatted, so whitespace and NUL bytes are kept as
  // they are.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked only after the write, so a failed open and a failed write both
  // land here.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// One 32-bit constant per round of sha256_block, added in at round i.
constexpr std::array<std::uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass n only from 2 to 25, which keeps the left shift by 32 - n below 32.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_block(std::array<std::uint32_t, 8>& h, const std::uint8_t* p) {
  std::array<std::uint32_t, 64> w{};
  // The 64-byte block is read as sixteen big-endian words, so bytes 00 01 02 03 give w[0] =
  // 0x00010203.
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 | std::uint32_t{p[4 * i + 2]} << 8 |
           p[4 * i + 3];
  // Each further word mixes four earlier ones, so all 64 depend only on the block's own 16 words.
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The working copies start from the running state; h itself changes only after all 64 rounds.
  auto [a, b, c, d, e, f, g, hh] = h;
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  // The block's result is added to the state, not stored in place of it, so every block feeds into
  // the next.
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

// Full 64-byte blocks are hashed directly from the input; only the remainder is copied into the
// zeroed tail, padded and hashed there.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t full = bytes.size() / 64 * 64;
  for (std::size_t i = 0; i < full; i += 64) sha256_block(h, bytes.data() + i);
  std::array<std::uint8_t, 128> tail{};
  std::size_t rest = bytes.size() - full;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = bytes[full + i];
  // rest is at most 63, so the 0x80 marker always fits in the 128-byte tail.
  tail[rest] = 0x80;
  // The marker and the 8-byte length need 9 bytes: 55 leftover bytes fit in one block (55 + 9 =
  // 64), while 56 need two (65 > 64).
  std::size_t tail_len = rest + 9 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // The bit count is written big-endian into the last 8 bytes of the tail; 3 input bytes give 24,
  // stored as 00 … 00 18.
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t i = 0; i < tail_len; i += 64) sha256_block(h, tail.data() + i);
  std::string out;
  char buf[9];
  for (std::uint32_t v : h) {
    // buf holds 8 hex digits plus the terminating NUL; eight words give the 64-character digest.
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += buf;
  }
  return out;
}

namespace {

const std::filesystem::path own_corpus = std::filesystem::path(ZUBO_TESTS_DIR) / "corpus";
const std::filesystem::path shared = ZUBO_SHARED_DIR;

// A missing or unreadable file yields no entries, because the extraction loop stops at once.
std::vector<GoldenEntry> read_sums(const std::filesystem::path& path) {
  std::vector<GoldenEntry> entries;
  std::ifstream f(path);
  std::string sum, file;
  // Reads whitespace-separated pairs of sum and name; only names ending in ".zb" with at least one
  // character before it are kept, without that suffix, so "abc.zb" becomes "abc".
  while (f >> sum >> file)
    if (file.size() > 3 && file.ends_with(".zb")) entries.push_back({file.substr(0, file.size() - 3), sum});
  return entries;
}

}  // namespace

bool shared_corpus_present() {
  return std::filesystem::is_directory(shared / "corpus") && std::filesystem::is_regular_file(shared / "golden" / "SHA256SUMS");
}

// The tests' own copy wins even if the shared one exists; the shared path is returned without
// checking that it exists.
std::filesystem::path corpus_file(const std::string& name) {
  std::filesystem::path own = own_corpus / name;
  return std::filesystem::exists(own) ? own : shared / "corpus" / name;
}

std::vector<GoldenEntry> golden_entries() {
  // Falls back to the tests' own sums only when shared_corpus_present is false, so a shared
  // directory without its golden sums file also falls back.
  return read_sums(shared_corpus_present() ? shared / "golden" / "SHA256SUMS" : own_corpus / "SHA256SUMS");
}

std::vector<GoldenEntry> carried_golden_entries() { return read_sums(own_corpus / "SHA256SUMS"); }

std::string golden_sum(const std::string& name) {
  // The tests' own sums are searched before the shared ones, so where both name a file, the own
  // sum is returned.
  for (const std::filesystem::path& sums : {own_corpus / "SHA256SUMS", shared / "golden" / "SHA256SUMS"})
    for (const GoldenEntry& e : read_sums(sums))
      if (e.name == name) return e.sha256;
  return {};
}

// Each token becomes 4 bytes, least significant first, so -1 gives ff ff ff ff and 258 gives 02 01
// 00 00.
Bytes token_bytes_of(std::span<const std::int32_t> tokens) {
  Bytes out;
  for (std::int32_t t : tokens)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(t) >> (8 * i)));
  return out;
}

std::vector<std::int32_t> tokens_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::int32_t> out;
  // A trailing 1 to 3 bytes that do not fill a token are ignored.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
    out.push_back(static_cast<std::int32_t>(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                                            std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24));
  return out;
}

std::vector<std::int32_t> tokens_of(TokenSpool& spool) {
  std::vector<std::int32_t> out;
  // read_tokens reports failure by its return value; this turns that into an exception so a test
  // cannot mistake a failed read for an empty spool.
  if (!read_tokens(spool, out)) throw std::runtime_error("spool cannot be read");
  return out;
}

// The VectorWriter fills o.out in place, so the Outcome already holds the output when it is
// returned.
Outcome compress(std::span<const std::uint8_t> in, const LzhOptions& options) {
  Outcome o;
  MemoryReader reader(in);
  VectorWriter writer(o.out);
  o.result = lzh_enc(reader, writer, o.failure, options);
  return o;
}

Outcome decompress(std::span<const std::uint8_t> in, const LzhOptions& options) {
  Outcome o;
  MemoryReader reader(in);
  VectorWriter writer(o.out);
  o.result = lzh_dec(reader, writer, o.failure, options);
  return o;
}

Bytes long_file_cut_short() {
  // std::size_t{3} << 20 is 3,145,728 bytes; dropping the last 8 bytes of the compressed form
  // leaves a file whose end is missing.
  Bytes file = compress(repeated_block(1000, std::size_t{3} << 20, 41)).out;
  file.resize(file.size() - 8);
  return file;
}

const char* name_of(RestoreWay way) {
  switch (way) {
    case RestoreWay::ONE_PASS:
      return "in one pass";
    case RestoreWay::READ_TWICE:
      return "read twice";
    case RestoreWay::SPILLED:
      return "spilled";
  }
  // Reached only for a value that matches none of the three enumerators, such as one produced by a
  // cast.
  return "?";
}

// ONE_PASS reuses the plain memory path; the other two ways give lzh_dec a ForwardOnlyWriter,
// which offers no way to take bytes back, and differ only in whether the input can be read again.
Outcome decompress(std::span<const std::uint8_t> in, RestoreWay way, const LzhOptions& options) {
  if (way == RestoreWay::ONE_PASS) return decompress(in, options);
  Outcome o;
  ForwardOnlyWriter writer(o.out);
  if (way == RestoreWay::READ_TWICE) {
    MemoryReader reader(in);
    o.result = lzh_dec(reader, writer, o.failure, options);
  } else {
    OnceReader reader(in);
    o.result = lzh_dec(reader, writer, o.failure, options);
  }
  return o;
}

// Each call hands out at most block_ bytes past those already taken and returns 0 once all are
// gone; 150,000 bytes with a 65,536-byte block give 65,536, 65,536, 18,928, then 0.
std::size_t OnceReader::underflow() {
  const std::size_t n = std::min(block_, bytes_.size() - taken_);
  pos_ = bytes_.data() + taken_;
  end_ = pos_ + n;
  taken_ += n;
  return n;
}

Outcome decompress_by_stages(std::span<const std::uint8_t> in) {
  Outcome o;
  MemoryReader reader(in);
  VectorWriter writer(o.out);
  o.result = lzh_dec_by_stages(reader, writer, o.failure);
  return o;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zubo-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the string's own buffer, so pattern holds the created path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

FailingReader::FailingReader(Bytes good, int error_number) : good_(std::move(good)), error_number_(error_number) {}

bool FailingReader::status(InputStatus& st) {
  // The reported size is 1000 bytes more than will ever be delivered, so a reader trusting it
  // expects data that never arrives.
  st.size = static_cast<std::int64_t>(good_.size()) + 1000;
  st.regular = true;
  return true;
}

std::size_t FailingReader::underflow() {
  // The good bytes are handed out once, in a single buffer; an empty good_ skips straight to the
  // error.
  if (!delivered_ && !good_.empty()) {
    delivered_ = true;
    pos_ = good_.data();
    end_ = good_.data() + good_.size();
    return good_.size();
  }
  // Every later call fails the way a read error does: errno set, error_ raised, zero bytes
  // returned.
  errno = error_number_;
  error_ = true;
  return 0;
}

bool FullWriter::sink(const std::uint8_t* data, std::size_t n) {
  // On overflow only the bytes that still fit are stored; partly_taken is told that count before
  // the insert, while stored.size() still has its old value.
  if (stored.size() + n > capacity_) {
    partly_taken(capacity_ - stored.size());
    stored.insert(stored.end(), data, data + (capacity_ - stored.size()));
    errno = ENOSPC;
    return false;
  }
  stored.insert(stored.end(), data, data + n);
  return true;
}

}  // namespace zubo::test

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <thread>

extern char** environ;

namespace zubo::test {

namespace {

// Writes `data` into a pipe from a thread of its own, so that a command can
// read its standard input while its outputs are read here.
class PipeWriter {
 public:
  // data is moved into the thread, so the caller's bytes need not outlive the writer.
  PipeWriter(int fd, Bytes data)
      : thread_([fd, data = std::move(data)] {
          // A command that stops reading must not end this process.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          // The mask applies only to this thread, so a write to a pipe the command has closed
          // fails with EPIPE instead of raising SIGPIPE.
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          std::size_t done = 0;
          while (done < data.size()) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          // Closing the write end is what lets the command see end of input, including after an
          // early stop.
          close(fd);
          // Takes the SIGPIPE of a refused write, if any, off this thread.
          timespec none{};
          // A zero timeout makes this only collect a SIGPIPE already pending on this thread, so it
          // is not delivered after the mask is dropped.
          sigtimedwait(&pipe_signal, nullptr, &none);
        }) {}
  ~PipeWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// Reads a pipe to its end from a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(int fd)
      : thread_([this, fd] {
          char buffer[1 << 16];
          for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(n));
          }
          close(fd);
        }) {}
  // Joining first ensures the thread has read to end of file and will no longer touch text_.
  std::string take() {
    thread_.join();
    return std::move(text_);
  }

 private:
  std::string text_;
  std::thread thread_;
};

}  // namespace

RunResult run_command(const Command& command) {
  // A copy is made because posix_spawnp takes mutable char pointers, which a const Command cannot
  // supply.
  std::vector<std::string> argv_store = command.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  TempDir capture;
  const std::string in_path = (capture / "stdin").string(), out_path = (capture / "stdout").string(),
                    err_path = (capture / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (command.input_through_pipe) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto descriptor 0 gives the
    // child a copy without that flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    write_file(in_path, command.input);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  }
  if (!command.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, command.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (command.output_through_pipe) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, argv_store[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends, so the child sees end of input once the feeder
  // closes, and the drain sees end of file once the child exits.
  for (int fd : {in_pipe[0], out_pipe[1]})
    if (fd >= 0) close(fd);
  if (rc != 0) {
    // The parent's own ends are closed too, because no threads will be started to use them.
    for (int fd : {in_pipe[1], out_pipe[0]})
      if (fd >= 0) close(fd);
    throw std::runtime_error("cannot start " + argv_store[0]);
  }
  RunResult r;
  {
    // feed and drain live in this block, so the feeder thread is joined before the captured files
    // are read.
    std::optional<PipeWriter> feed;
    if (in_pipe[1] >= 0) feed.emplace(in_pipe[1], command.input);
    std::optional<PipeReader> drain;
    if (out_pipe[0] >= 0) drain.emplace(out_pipe[0]);
    int wstatus = 0;
    // The drain thread runs during the wait, so a child writing more than a pipe holds is not left
    // blocked.
    waitpid(pid, &wstatus, 0);
    // A death by signal becomes 1000 plus the signal number, so it cannot be mistaken for an exit
    // status of 0 to 255.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    if (drain) r.out = drain->take();
  }
  // Standard output is read back from its file only when it went there: not when it went to
  // output_path or through a pipe.
  if (command.output_path.empty() && !command.output_through_pipe) {
    Bytes o = read_file(out_path);
    r.out.assign(o.begin(), o.end());
  }
  Bytes e = read_file(err_path);
  r.err.assign(e.begin(), e.end());
  return r;
}

RunResult run_zubo(const std::vector<std::string>& args, const std::filesystem::path& dir, bool stdout_pipe) {
  Command command;
  command.argv = {ZUBO_BINARY};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.dir = dir;
  command.output_through_pipe = stdout_pipe;
  return run_command(command);
}

}  // namespace zubo::test
