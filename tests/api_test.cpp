// The public interface, used as a program that links the library uses it:
// only what include/zubo/zubo.h declares.
#include "zubo/zubo.h"

#include <gtest/gtest.h>

#include "zubo/c.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "tests/support.h"

namespace zubo::test {
namespace {

// One way of running an operation: bytes in, bytes out, through one of the
// three kinds of entry point.
struct EntryPoint {
  const char* name;
  std::function<Result(const Bytes& in, Bytes& out)> compress;
  std::function<Result(const Bytes& in, Bytes& out)> decompress;
};

Result through_memory(bool enc, const Bytes& in, Bytes& out) {
  return enc ? zubo::compress(in, out) : zubo::decompress(in, out);
}

Result through_streams(bool enc, const Bytes& in, Bytes& out) {
  std::FILE* fin = std::tmpfile();
  std::FILE* fout = std::tmpfile();
  if (fin == nullptr || fout == nullptr) throw std::runtime_error("tmpfile failed");
  if (!in.empty()) std::fwrite(in.data(), 1, in.size(), fin);
  std::rewind(fin);
  Result r = enc ? zubo::compress(fin, fout) : zubo::decompress(fin, fout);
  // The call leaves both streams open, and the output flushed.
  std::rewind(fout);
  int c;
  while ((c = std::fgetc(fout)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(fin);
  std::fclose(fout);
  return r;
}

Result through_paths(bool enc, const Bytes& in, Bytes& out) {
  TempDir dir;
  write_file(dir / "in", in);
  Result r = enc ? zubo::compress_file(dir / "in", dir / "out") : zubo::decompress_file(dir / "in", dir / "out");
  out = read_file(dir / "out");
  return r;
}

// Through the C interface, into a buffer of the size it says is enough:
// the bound to compress, the header's size to restore.
Result through_c_buffers(bool enc, const Bytes& in, Bytes& out) {
  std::int64_t raw_size = zubo_raw_size(in.data(), in.size());
  out.resize(enc ? zubo_compress_bound(in.size()) : raw_size < 0 ? 0 : static_cast<std::size_t>(raw_size));
  std::size_t out_size = 0;
  zubo_result c = enc ? zubo_compress(in.data(), in.size(), out.data(), out.size(), &out_size)
                      : zubo_decompress(in.data(), in.size(), out.data(), out.size(), &out_size);
  out.resize(out_size);
  Result r;
  r.count = c.count;
  r.site = c.site;
  r.error_number = c.error_number;
  r.operation = c.count >= 0 ? (enc ? "lzh_enc" : "lzh_dec") : c.operation;
  return r;
}

const EntryPoint entry_points[] = {
    {"memory", [](const Bytes& i, Bytes& o) { return through_memory(true, i, o); },
     [](const Bytes& i, Bytes& o) { return through_memory(false, i, o); }},
    {"FILE*", [](const Bytes& i, Bytes& o) { return through_streams(true, i, o); },
     [](const Bytes& i, Bytes& o) { return through_streams(false, i, o); }},
    {"paths", [](const Bytes& i, Bytes& o) { return through_paths(true, i, o); },
     [](const Bytes& i, Bytes& o) { return through_paths(false, i, o); }},
    {"C buffers", [](const Bytes& i, Bytes& o) { return through_c_buffers(true, i, o); },
     [](const Bytes& i, Bytes& o) { return through_c_buffers(false, i, o); }},
};

TEST(Api, EveryEntryPointWritesTheWorkedExamplesExactly) {
  for (const auto& ep : entry_points) {
    for (const WorkedExample& ex : WORKED_EXAMPLES) {
      SCOPED_TRACE(std::string(ep.name) + " " + std::string(ex.name));
      Bytes packed, restored;
      Result c = ep.compress(ex.original(), packed);
      EXPECT_TRUE(c.ok());
      EXPECT_EQ(c.count, ex.count);
      EXPECT_EQ(c.operation, "lzh_enc");
      EXPECT_EQ(c.text(), "ok length=" + std::to_string(ex.count));
      EXPECT_EQ(to_hex(packed), to_hex(ex.compressed()));

      Result d = ep.decompress(ex.compressed(), restored);
      EXPECT_TRUE(d.ok());
      EXPECT_EQ(d.count, static_cast<std::int32_t>(ex.input.size()));
      EXPECT_EQ(d.operation, "lzh_dec");
      EXPECT_TRUE(restored == ex.original());
    }
  }
}

TEST(Api, MemoryResultsAreAppendedToWhatTheVectorHeld) {
  Bytes out = bytes_of("kept");
  ASSERT_TRUE(zubo::compress(bytes_of("A"), out).ok());
  EXPECT_EQ(to_hex(out), to_hex(from_hex("6b 65 70 74 01 00 00 00 04 00 00 00 04 10 40 5f 41")));
  Bytes restored = bytes_of(">");
  ASSERT_TRUE(zubo::decompress(std::span(out).subspan(4), restored).ok());
  EXPECT_EQ(restored, bytes_of(">A"));
}

TEST(Api, AFileThatCannotBeOpenedNamesTheSystemError) {
  TempDir dir;
  write_file(dir / "keep", bytes_of("precious"));
  Result r = zubo::compress_file(dir / "missing", dir / "keep");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.operation, "fopen");
  EXPECT_EQ(r.site, 0);
  EXPECT_EQ(r.error_number, ENOENT);
  EXPECT_EQ(r.text(), std::string("fopen error[") + std::strerror(ENOENT) + "]");
  EXPECT_EQ(read_file(dir / "keep"), bytes_of("precious"));  // the output was never opened

  // An output that is the input itself is refused before it is truncated.
  Result same = zubo::decompress_file(dir / "keep", dir / "keep");
  EXPECT_EQ(same.operation, "fopen");
  EXPECT_EQ(same.error_number, EINVAL);
  EXPECT_EQ(read_file(dir / "keep"), bytes_of("precious"));
}

TEST(Api, ADecodingFailureCarriesItsSiteErrnoAndText) {
  struct Case {
    Bytes input;
    std::int32_t site;
    const char* line;  // what the command line prints
  };
  const Case cases[] = {
      {bytes_of("abc"), 252, "lzh_dec error(  0:  252)"},
      {from_hex("01 00 00 00 04 00 00 00"), 185, "lzh_dec error(  0:  185)"},
      {from_hex("01 00 00 00 04 00 00 00 04 10"), 185, "lzh_dec error(  0:  185)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Bytes out;
    errno = EISDIR;  // left over from the caller's own work; it must not show
    Result r = zubo::decompress(c.input, out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.operation, "lzh_dec");
    EXPECT_EQ(r.site, c.site);
    EXPECT_EQ(r.error_number, 0);  // the data was at fault, not the system
    std::string_view meaning = zubo::site_meaning(c.site);
    EXPECT_FALSE(meaning.empty());
    EXPECT_EQ(r.text(), std::string(c.line) + ": " + std::string(meaning));
  }
  EXPECT_TRUE(zubo::site_meaning(0).empty());
  EXPECT_TRUE(zubo::site_meaning(999).empty());
}

// A damaged file leaves no output, however much of it restored before the
// damage: what a file or a buffer took before the failure is taken back.
TEST(Api, ADamagedFileLeavesNoOutputHoweverFarItRestoredThroughEveryEntryPoint) {
  const Bytes damaged = long_file_cut_short();
  for (const auto& ep : entry_points) {
    SCOPED_TRACE(ep.name);
    Bytes restored;
    Result r = ep.decompress(damaged, restored);
    EXPECT_EQ(r.site, 185);
    EXPECT_EQ(restored.size(), 0u);
  }
  // A file the caller had begun (and flushed, so that it ends where the
  // restore begins, and is restored into in one pass) keeps what it held.
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::fwrite(damaged.data(), 1, damaged.size(), in);
  std::rewind(in);
  std::fputs("the caller's", out);
  std::fflush(out);
  EXPECT_EQ(zubo::decompress(in, out).site, 185);
  std::rewind(out);
  std::string held(64, '\0');
  held.resize(std::fread(held.data(), 1, held.size(), out));
  EXPECT_EQ(held, "the caller's");
  std::fclose(in);
  std::fclose(out);
}

TEST(Api, AFailureOfTheDataReportsErrnoZeroWhateverTheStreams) {
  // A stream over memory has no descriptor, so probing its status fails
  // (EBADF), as probing the position of a pipe does; neither is a failure of
  // the call, and none may show in its result.
  struct Case {
    const char* name;
    Bytes input;
    std::int32_t site;
  };
  const Case cases[] = {
      {"a size field cut short", bytes_of("abc"), 252},
      {"trees cut short", from_hex("01 00 00 00 04 00 00 00 04 10"), 185},
  };
  for (const Case& c : cases) {
    for (bool memory_input : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (memory_input ? ", from memory" : ", from a file"));
      Bytes input = c.input;
      std::FILE* in = memory_input ? fmemopen(input.data(), input.size(), "rb") : std::tmpfile();
      ASSERT_NE(in, nullptr);
      if (!memory_input) {
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
      }
      char room[64];
      std::FILE* out = fmemopen(room, sizeof room, "wb");
      ASSERT_NE(out, nullptr);
      Result r = zubo::decompress(in, out);
      std::fclose(in);
      std::fclose(out);
      EXPECT_EQ(r.site, c.site);
      EXPECT_EQ(r.error_number, 0);
    }
  }
}

TEST(Api, StreamsLeaveTheirInputRightBehindWhatTheyUsed) {
  // Two compressed files back to back, then other bytes: each restore
  // leaves the input right behind its own bit stream, so the next one
  // starts there, whether its output takes bytes back (a file) or not (a
  // pipe, which checks the bit stream before it restores it).  Where the
  // last one ends the file, the input was read to its end and stands there
  // already.
  const Bytes first = worked_example("abcdabcd").compressed();
  const Bytes second = worked_example("A").compressed();
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  const Bytes untailed = joined;
  joined.insert(joined.end(), {'t', 'a', 'i', 'l'});
  const std::pair<bool, const Bytes*> ways[] = {{false, &joined}, {false, &untailed}, {true, &joined}, {true, &untailed}};
  for (const auto& [into_pipe, input] : ways) {
    SCOPED_TRACE(into_pipe ? "into a pipe" : "into a file");
    SCOPED_TRACE(input == &untailed ? "nothing behind" : "other bytes behind");
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(input->data(), 1, input->size(), in);
    std::rewind(in);
    for (const auto& [compressed, restored] : {std::pair{first, worked_example("abcdabcd").original()},
                                              std::pair{second, worked_example("A").original()}}) {
      const long start = std::ftell(in);
      Bytes out;
      Result r;
      if (into_pipe) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::FILE* writing = fdopen(ends[1], "wb");
        r = zubo::decompress(in, writing);
        std::fclose(writing);
        std::uint8_t block[64];
        for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) out.insert(out.end(), block, block + n);
        close(ends[0]);
      } else {
        std::FILE* file = std::tmpfile();
        r = zubo::decompress(in, file);
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
        std::fclose(file);
      }
      EXPECT_TRUE(r.ok()) << r.text();
      EXPECT_EQ(out, restored);
      EXPECT_EQ(std::ftell(in), start + static_cast<long>(compressed.size()));
    }
    std::fclose(in);
  }

  // Compressing reads its input to the end, and leaves it there.
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in != nullptr && out != nullptr);
  std::fwrite(joined.data(), 1, joined.size(), in);
  std::rewind(in);
  EXPECT_TRUE(zubo::compress(in, out).ok());
  EXPECT_EQ(std::ftell(in), static_cast<long>(joined.size()));
  std::fclose(in);
  std::fclose(out);
}

// The memory restore that tells where its stream ended walks streams stored
// one after another, as `cat` joins files: each restore takes exactly its
// own stream, on one thread or many (where rounds of the restore read
// ahead of the last token), with other bytes behind it or none.  Among
// them, a stream whose trees are single leaves codes its tokens in no bits:
// 10 bytes that restore to a megabyte.
TEST(Api, JoinedStreamsRestoreOneAfterAnotherFromWhereEachEnded) {
  Bytes large;  // several of the restorer's blocks, text and noise
  const Bytes text = read_file(corpus_file("alice29.txt"));
  while (large.size() < (std::size_t{5} << 20)) {
    large.insert(large.end(), text.begin(), text.end());
    const Bytes noise = random_bytes(40'000, static_cast<std::uint32_t>(large.size()));
    large.insert(large.end(), noise.begin(), noise.end());
  }
  const std::int32_t bomb_size = 1'024'000;
  const Bytes bomb = with_header_field(with_header_field(from_hex("00000000 00000000 f904"), HeaderField::RAW_SIZE,
                                                         static_cast<std::uint32_t>(bomb_size)),
                                       HeaderField::TOKEN_BYTES, 8 * (bomb_size / 128));
  Bytes bomb_restored;
  ASSERT_TRUE(zubo::decompress(bomb, bomb_restored).ok());
  ASSERT_EQ(bomb_restored.size(), static_cast<std::size_t>(bomb_size));

  struct Part {
    Bytes compressed;
    Bytes original;
  };
  std::vector<Part> parts;
  for (const Bytes& original : {worked_example("abcdabcd").original(), large, worked_example("empty").original(), text}) {
    Part part{{}, original};
    ASSERT_TRUE(zubo::compress(original, part.compressed).ok());
    parts.push_back(part);
  }
  parts.insert(parts.begin() + 2, Part{bomb, bomb_restored});
  Bytes joined;
  for (const Part& part : parts) joined.insert(joined.end(), part.compressed.begin(), part.compressed.end());

  for (bool tail : {false, true}) {
    Bytes input = joined;
    if (tail) input.insert(input.end(), {'t', 'a', 'i', 'l'});
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(tail ? "other bytes behind, " : "nothing behind, ") + std::to_string(threads) +
                   " threads");
      Options options;
      options.threads = threads;
      std::span<const std::uint8_t> rest(input);
      for (const Part& part : parts) {
        Bytes out(decompress_bound(rest));
        std::size_t out_size = 0, in_used = 0;
        Result r = zubo::decompress(rest, out, out_size, in_used, options);
        ASSERT_TRUE(r.ok()) << r.text();
        out.resize(out_size);
        EXPECT_TRUE(out == part.original);
        ASSERT_EQ(in_used, part.compressed.size());
        rest = rest.subspan(in_used);
      }
      EXPECT_EQ(rest.size(), tail ? 4u : 0u);
    }
  }

  // A failure takes nothing: there is no stream end to tell.
  std::size_t out_size = 0, in_used = 99;
  Bytes out(64);
  Result r = zubo::decompress(bytes_of("tail"), out, out_size, in_used);
  EXPECT_EQ(r.site, 257);
  EXPECT_EQ(in_used, 0u);
  const Bytes cut(parts[0].compressed.begin(), parts[0].compressed.end() - 1);
  r = zubo::decompress(cut, out, out_size, in_used);
  EXPECT_EQ(r.site, 185);
  EXPECT_EQ(in_used, 0u);
}

// The bound is the header's size plus the most a last match writes past
// it.  A stream of 128 literals then one whole match of them, whose header
// announces 129 bytes, writes all 256: one fewer in the bound would fail
// with the buffer's site where the restore succeeds.
TEST(Api, DecompressBoundIsTheMostARestoreWrites) {
  Bytes literals_then_match;
  ASSERT_TRUE(zubo::compress(repeated_block(128, 256, 3), literals_then_match).ok());
  const Bytes overshooting = with_header_field(literals_then_match, HeaderField::RAW_SIZE, 129);
  const Bytes a = worked_example("A").compressed();
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t bound;
    std::int32_t restored;  // what a restore into that many bytes returns
  };
  const Case cases[] = {
      {"empty", worked_example("empty").compressed(), 0, 0},
      {"A", a, 1 + 127, 1},
      {"a whole match past the size announced", overshooting, 129 + 127, 256},
      {"header cut", Bytes(a.begin(), a.begin() + 7), 0, -1},
      {"size field negative", with_header_field(a, HeaderField::RAW_SIZE, 0x80000000u), 0, 0},
      {"size field 2^31 - 100: the count stops at 2^31 - 1",
       with_header_field(a, HeaderField::RAW_SIZE, 0x7FFFFF9Cu), 0x7FFFFFFF, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decompress_bound(c.stream), c.bound);
    if (c.bound > 1024) continue;  // only its value is in question
    Bytes out(c.bound);
    std::size_t out_size = 0;
    Result r = zubo::decompress(c.stream, out, out_size);
    EXPECT_EQ(r.count, c.restored) << r.text();
  }
  Bytes one_short(129 + 127 - 1);
  std::size_t out_size = 0;
  EXPECT_EQ(zubo::decompress(overshooting, one_short, out_size).site, DST_TOO_SMALL_SITE);
}

TEST(Api, ASystemFailureAddsTheSystemsText) {
  // /dev/full takes every write and fails the flush with "no space".
  Result r = zubo::compress_file(corpus_file("grammar.lsp"), "/dev/full");
  EXPECT_EQ(r.operation, "lzh_enc");
  EXPECT_EQ(r.error_number, ENOSPC);
  EXPECT_EQ(r.site, 229);
  EXPECT_EQ(r.text(), "lzh_enc error( 28:  229): " + std::string(zubo::site_meaning(229)) + " (" +
                          std::strerror(ENOSPC) + ")");
}

// Into /dev/full, whose st_blksize is 4096: the format's stream meets the
// refusal writing byte 4096, and the token that holds it names the site
// (the format's decoder gives 457 for all four: a match), whatever the
// thread count.
TEST(Api, RestoringIntoAFullDeviceFailsAtTheSameByteOnAnyThreadCount) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  for (const char* name : {"kennedy.xls", "world192.txt", "ptt5", "alice29.txt"}) {
    SCOPED_TRACE(name);
    if (!std::filesystem::exists(corpus_file(name))) {
      std::printf("%s: %s\n", name, SHARED_CORPUS_ABSENT);
      continue;
    }
    const Bytes packed = compress(read_file(corpus_file(name))).out;
    write_file(dir / "in.zb", packed);
    Outcome format;
    {
      MemoryReader in(packed);
      FullWriter full(0, 4096);
      format.result = lzh_dec_by_stages(in, full, format.failure);
    }
    EXPECT_EQ(format.failure.err_site, 457);  // a byte copied by a match
    for (unsigned threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      zubo::Options options;
      options.threads = threads;
      const Result r = zubo::decompress_file(dir / "in.zb", "/dev/full", options);
      EXPECT_EQ(r.site, format.failure.err_site);
      EXPECT_EQ(r.error_number, ENOSPC);
    }
  }
}

std::vector<GoldenEntry> small_golden_files() {
  std::vector<GoldenEntry> entries;
  // Small enough that the whole set runs in moments, even under sanitizers.
  for (const GoldenEntry& e : golden_entries())
    if (std::filesystem::file_size(corpus_file(e.name)) <= 200'000) entries.push_back(e);
  return entries;
}

TEST(Api, ConcurrentCallsEachWriteWhatASeparateProcessWrites) {
  const std::vector<GoldenEntry> files = small_golden_files();
  ASSERT_GE(files.size(), 8u);

  struct ThreadOutcome {
    Result compressed, restored;
    std::string sha256;
    bool same_as_original = false;
  };
  std::vector<ThreadOutcome> outcomes(files.size());
  std::vector<Bytes> originals;
  for (const auto& f : files) originals.push_back(read_file(corpus_file(f.name)));

  // Every thread waits until all are ready, so that the calls overlap; the
  // threads take turns at the three kinds of entry point.
  std::latch start(static_cast<std::ptrdiff_t>(files.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      const EntryPoint& ep = entry_points[i % std::size(entry_points)];
      Bytes packed, restored;
      start.arrive_and_wait();
      outcomes[i].compressed = ep.compress(originals[i], packed);
      outcomes[i].sha256 = sha256_hex(packed);
      outcomes[i].restored = ep.decompress(packed, restored);
      outcomes[i].same_as_original = restored == originals[i];
    });
  }
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name + " through " + entry_points[i % std::size(entry_points)].name);
    EXPECT_TRUE(outcomes[i].compressed.ok()) << outcomes[i].compressed.text();
    EXPECT_EQ(outcomes[i].sha256, files[i].sha256);
    EXPECT_EQ(outcomes[i].restored.count, static_cast<std::int32_t>(originals[i].size()));
    EXPECT_TRUE(outcomes[i].same_as_original);
  }
}

// The settings change how an operation runs, never what it writes: the
// golden files come out the same with one thread or many, with the scratch
// file in a folder of the caller's and with a progress callback listening.
TEST(Api, SettingsNeverChangeTheBytes) {
  TempDir scratch;
  // Large enough to take more than one output block when restoring.
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const GoldenEntry big{"kennedy.xls", golden_sum("kennedy.xls")};
  ASSERT_FALSE(big.sha256.empty());
  const Bytes original = read_file(corpus_file(big.name));
  for (unsigned threads : {1u, 2u, 3u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Options options;
    options.threads = threads;
    options.scratch_dir = scratch.path();
    std::vector<Progress> heard;
    options.progress = [&](const Progress& p) { heard.push_back(p); };
    Bytes packed, restored;
    Result c = zubo::compress(original, packed, options);
    ASSERT_TRUE(c.ok()) << c.text();
    EXPECT_EQ(sha256_hex(packed), big.sha256);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().bytes_in, original.size());
    EXPECT_EQ(heard.back().bytes_out, 8 + static_cast<std::uint64_t>(c.count));
    EXPECT_EQ(heard.back().total_in, original.size());
    heard.clear();
    Result d = zubo::decompress(packed, restored, options);
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_TRUE(restored == original);
    ASSERT_FALSE(heard.empty());
    for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_LE(heard[i - 1].bytes_out, heard[i].bytes_out);
  }
}

// A progress line must move while the bit stream is written, not jump from
// "all read, nothing out" to the end: the coding of a large input is heard
// of block by block, with or without a second thread.
TEST(Api, ProgressHearsOfOutputWhileTheBitStreamIsCoded) {
  const Bytes original = random_bytes(std::size_t{6} << 20, 5);  // several blocks of tokens
  for (unsigned threads : {1u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Options options;
    options.threads = threads;
    std::vector<Progress> heard;
    options.progress = [&](const Progress& p) { heard.push_back(p); };
    Bytes packed;
    Result c = zubo::compress(original, packed, options);
    ASSERT_TRUE(c.ok()) << c.text();
    const std::uint64_t total_out = 8 + static_cast<std::uint64_t>(c.count);
    int while_coding = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
      if (i > 0) {
        EXPECT_LE(heard[i - 1].bytes_in, heard[i].bytes_in);
        EXPECT_LE(heard[i - 1].bytes_out, heard[i].bytes_out);
      }
      if (heard[i].bytes_in == original.size() && heard[i].bytes_out > 8 && heard[i].bytes_out < total_out)
        ++while_coding;
    }
    EXPECT_GE(while_coding, 2);
    EXPECT_EQ(heard.back().bytes_out, total_out);
  }
}

// Progress is told after each block of work whose figures moved, block by
// block, and a success ends with its final figures; a report that says
// what the one before said is not told.
TEST(Api, ProgressIsToldBlockByBlockOnlyWhereItsFiguresMoved) {
  const Bytes original = random_bytes(std::size_t{4} << 20, 9);
  for (unsigned threads : {1u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Options options;
    options.threads = threads;
    std::vector<Progress> heard;
    options.progress = [&](const Progress& p) { heard.push_back(p); };
    auto expect_moving = [&](std::uint64_t final_in, std::uint64_t final_out) {
      ASSERT_GE(heard.size(), 3u) << "not block by block";
      for (std::size_t i = 1; i < heard.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_LE(heard[i - 1].bytes_in, heard[i].bytes_in);
        EXPECT_LE(heard[i - 1].bytes_out, heard[i].bytes_out);
        EXPECT_TRUE(heard[i - 1].bytes_in != heard[i].bytes_in || heard[i - 1].bytes_out != heard[i].bytes_out)
            << "told twice: " << heard[i].bytes_in << " in, " << heard[i].bytes_out << " out";
      }
      EXPECT_EQ(heard.back().bytes_in, final_in);
      EXPECT_EQ(heard.back().bytes_out, final_out);
    };
    Bytes packed, restored;
    Result c = zubo::compress(original, packed, options);
    ASSERT_TRUE(c.ok()) << c.text();
    {
      SCOPED_TRACE("compressing");
      expect_moving(original.size(), 8 + static_cast<std::uint64_t>(c.count));
    }
    heard.clear();
    Result d = zubo::decompress(packed, restored, options);
    ASSERT_TRUE(d.ok()) << d.text();
    {
      SCOPED_TRACE("restoring");
      expect_moving(packed.size(), original.size());
    }
  }
}

TEST(Api, AScratchFolderThatCannotTakeTheFileIsReported) {
  Options options;
  options.scratch_dir = "/nonexistent/folder";
  Bytes packed;
  Result c = zubo::compress(bytes_of("abc"), packed, options);
  EXPECT_EQ(c.site, 218);
  EXPECT_EQ(c.error_number, ENOENT);
  Bytes restored;
  Result d = zubo::decompress(from_hex("00000000 00000000 0104"), restored, options);
  EXPECT_EQ(d.site, 247);
  EXPECT_EQ(d.error_number, ENOENT);
}


// What the progress callback throws stops the call at once, on any number
// of threads, and reaches the caller as it was thrown; memory grown for
// the output holds what was written before, a beginning of the whole.
TEST(Api, WhatAProgressCallbackThrowsStopsTheCallAndReachesTheCaller) {
  struct Thrown {
    int call;
  };
  const Bytes piece = read_file(corpus_file("ptt5"));
  Bytes big;
  while (big.size() < (std::size_t{6} << 20)) big.insert(big.end(), piece.begin(), piece.end());
  Bytes packed;
  ASSERT_TRUE(zubo::compress(big, packed).ok());
  TempDir dir;
  write_file(dir / "big", big);
  write_file(dir / "big.zb", packed);
  for (unsigned threads : {1u, 2u}) {
    Options options;
    options.threads = threads;
    int calls = 0;
    options.progress = [&](const Progress&) {
      ++calls;
      throw Thrown{calls};
    };
    Bytes out;
    const struct {
      const char* name;
      std::function<void()> run;
      const Bytes* whole;  // what the output begins with, where it is memory
    } cases[] = {
        {"compress into a vector", [&] { zubo::compress(big, out, options); }, &packed},
        {"restore into a vector", [&] { zubo::decompress(packed, out, options); }, &big},
        {"compress a file", [&] { zubo::compress_file(dir / "big", dir / "out", options); }, nullptr},
        {"restore a file", [&] { zubo::decompress_file(dir / "big.zb", dir / "out", options); }, nullptr},
        {"compress through a stream",
         [&] {
           Compressor stream(options);
           Bytes room(zubo::compress_bound(big.size()));
           InBuffer in{big.data(), big.size(), 0};
           OutBuffer o{room.data(), room.size(), 0};
           try {
             while (stream.compress(o, in, true) == 0) {
             }
           } catch (const Thrown&) {
             EXPECT_EQ(stream.compress(o, in, true), -1);  // the stream stays failed, and throws no more
             EXPECT_EQ(stream.result().error_number, ECANCELED);
             throw;
           }
         },
         nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      calls = 0;
      out = bytes_of("kept");
      try {
        c.run();
        ADD_FAILURE() << "nothing was thrown";
      } catch (const Thrown& t) {
        EXPECT_EQ(t.call, 1);
      }
      EXPECT_EQ(calls, 1);
      if (c.whole != nullptr) {
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), bytes_of("kept"));
        EXPECT_LT(out.size() - 4, c.whole->size());
        EXPECT_TRUE(std::equal(out.begin() + 4, out.end(), c.whole->begin()));
      }
    }
  }
}

}  // namespace
}  // namespace zubo::test
