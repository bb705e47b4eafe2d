// Exactness: every file zubo writes is the one the format defines.
//
// The reference sums were made by independent implementations; the worked
// examples are the format's own.  Neither is zubo output captured earlier.
#include <gtest/gtest.h>

#include <map>

#include "common/sites.h"

#include "tests/support.h"

namespace zubo::test {
namespace {

class CorpusGolden : public ::testing::TestWithParam<GoldenEntry> {};

TEST_P(CorpusGolden, CompressesToReferenceBytesAndRestores) {
  const GoldenEntry& e = GetParam();
  Bytes original = read_file(corpus_file(e.name));
  Outcome c = compress(original);
  ASSERT_GE(c.result, 0) << "site " << c.failure.err_site;
  EXPECT_EQ(sha256_hex(c.out), e.sha256);
  // The result counts the whole bytes of the bit stream behind the header.
  EXPECT_TRUE(c.out.size() == 8u + c.result || c.out.size() == 9u + c.result);

  Outcome d = decompress(c.out);
  ASSERT_EQ(d.result, static_cast<std::int32_t>(original.size())) << "site " << d.failure.err_site;
  EXPECT_TRUE(d.out == original);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusGolden, ::testing::ValuesIn(golden_entries()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(CorpusGoldenList, CoversEveryCorpusFile) {
  // A golden list that failed to load would make the suite above vanish.
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  auto entries = golden_entries();
  EXPECT_EQ(entries.size(), 21u);
  for (const auto& e : entries) EXPECT_TRUE(std::filesystem::exists(corpus_file(e.name))) << e.name;
}

TEST(CorpusGoldenList, TheTestsCarryCopiesOfTheSharedFilesAndSums) {
  // The small files the tests carry, and the sums of their compressed
  // forms, are the shared ones, byte for byte.
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const std::filesystem::path own = std::filesystem::path(ZUBO_TESTS_DIR) / "corpus";
  std::map<std::string, std::string> shared_sums;
  for (const GoldenEntry& e : golden_entries()) shared_sums[e.name] = e.sha256;
  const std::vector<GoldenEntry> carried = carried_golden_entries();
  for (const GoldenEntry& e : carried) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.sha256, shared_sums[e.name]);
    EXPECT_TRUE(read_file(own / e.name) == read_file(std::filesystem::path(ZUBO_SHARED_DIR) / "corpus" / e.name));
  }
  EXPECT_FALSE(carried.empty());  // the list was read
}

TEST(CorpusGoldenSpilled, TokensThroughTheScratchFileGiveTheSameBytes) {
  // A spool budget far below the token stream sends most blocks through the
  // scratch file, and a restore to a destination that cannot take bytes
  // back holds its output there too.
  LzhOptions options;
  options.spool_memory = 1 << 20;
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  for (const char* name : {"dickens", "ooffice"}) {
    SCOPED_TRACE(name);
    Bytes original = read_file(corpus_file(name));
    Outcome c = compress(original, options);
    ASSERT_GE(c.result, 0);
    EXPECT_EQ(sha256_hex(c.out), golden_sum(name));
    MemoryReader in(c.out);
    FullWriter held(SIZE_MAX, 1 << 16, false);
    Failure failure;
    EXPECT_EQ(lzh_dec(in, held, failure, options), static_cast<std::int32_t>(original.size()));
    held.flush();
    EXPECT_TRUE(held.stored == original);
  }
}

// Small segments cut a file into many jobs a round, each job a block of
// tokens, and a small spool budget sends most blocks through the scratch
// file: with any number of threads the golden bytes come out, and where the
// input or the output gives out partway, the same bytes, result, site and
// errno as with one.  A long run of one byte keeps the jobs' parses out of step, the
// other files splice.
TEST(CorpusGoldenThreads, AnyNumberOfThreadsWritesTheBytesAndTheFailuresOfOne) {
  LzhOptions base;
  base.limits.segment = 8192;
  base.spool_memory = 64 << 10;
  for (const char* name : {"aaa.txt", "alice29.txt", "ptt5"}) {
    SCOPED_TRACE(name);
    const Bytes original = read_file(corpus_file(name));
    const std::string golden = golden_sum(name);
    ASSERT_FALSE(golden.empty());
    struct Ending {
      std::int32_t result;
      Failure failure;
      Bytes stored;
    };
    // The input fails after a third of its bytes.
    const Bytes read_part(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(original.size() / 3));
    auto input_fails = [&](const LzhOptions& options) {
      FailingReader in(read_part, EIO);
      Ending e{};
      VectorWriter out(e.stored);
      e.result = lzh_enc(in, out, e.failure, options);
      out.flush();
      return e;
    };
    // The output takes half the file (a disk that fills), written in the
    // small pieces of a small buffer.
    auto output_fills = [&](const LzhOptions& options, std::size_t capacity) {
      MemoryReader in(original);
      FullWriter out(capacity, 16);
      Ending e{};
      e.result = lzh_enc(in, out, e.failure, options);
      e.stored = out.stored;
      return e;
    };
    LzhOptions one = base;
    one.threads = 1;
    const Outcome golden_out = compress(original, one);
    ASSERT_EQ(sha256_hex(golden_out.out), golden);
    const Ending failed = input_fails(one);
    ASSERT_EQ(failed.result, -1);
    ASSERT_EQ(failed.failure.err_site, site::INPUT_ERROR_AFTER_FILL);
    const std::size_t half = golden_out.out.size() / 2;
    const Ending full = output_fills(one, half);
    ASSERT_EQ(full.result, -1);
    ASSERT_EQ(full.failure.err_errno, ENOSPC);
    for (unsigned threads = 2; threads <= 8; ++threads) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      LzhOptions options = base;
      options.threads = threads;
      const Outcome c = compress(original, options);
      EXPECT_EQ(c.result, golden_out.result);
      EXPECT_EQ(sha256_hex(c.out), golden);
      const Ending e = input_fails(options);
      EXPECT_EQ(e.result, failed.result);
      EXPECT_EQ(e.failure.err_site, failed.failure.err_site);
      EXPECT_EQ(e.failure.err_errno, failed.failure.err_errno);
      EXPECT_TRUE(e.stored == failed.stored);
      const Ending f = output_fills(options, half);
      EXPECT_EQ(f.result, full.result);
      EXPECT_EQ(f.failure.err_site, full.failure.err_site);
      EXPECT_EQ(f.failure.err_errno, full.failure.err_errno);
      EXPECT_TRUE(f.stored == full.stored);
    }
  }
}

TEST(WorkedExamples, CompressAndRestoreExactly) {
  for (const WorkedExample& ex : WORKED_EXAMPLES) {
    SCOPED_TRACE(ex.name);
    Outcome c = compress(ex.original());
    EXPECT_EQ(c.result, ex.count);
    EXPECT_EQ(to_hex(c.out), to_hex(ex.compressed()));
    Outcome d = decompress(ex.compressed());
    EXPECT_EQ(d.result, static_cast<std::int32_t>(ex.input.size()));
    EXPECT_TRUE(d.out == ex.original());
  }
}

TEST(State, SameInputTwiceInOneProcessGivesIdenticalBytes) {
  // One-symbol and empty alphabets rely on a zeroed start; a second
  // operation must see the same start as the first.
  const Bytes inputs[] = {bytes_of("A"), {}, bytes_of("aaaaaaaaaa"), read_file(corpus_file("grammar.lsp"))};
  for (const Bytes& in : inputs) {
    Outcome first = compress(in);
    Outcome other = compress(bytes_of("something else entirely, abcabcabcabc"));
    Outcome second = compress(in);
    ASSERT_GE(first.result, 0);
    ASSERT_GE(other.result, 0);
    EXPECT_EQ(first.result, second.result);
    EXPECT_TRUE(first.out == second.out);
  }
}

}  // namespace
}  // namespace zubo::test
