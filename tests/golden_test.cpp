// Exactness: every file zubo writes is the one the format defines.
//
// The reference sums were made by independent implementations; the worked
// examples are the format's own.  Neither is zubo output captured earlier.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support.h"

namespace zubo::test {
namespace {

struct GoldenEntry {
  std::string name;    // corpus file
  std::string sha256;  // of its compressed form
};

void PrintTo(const GoldenEntry& e, std::ostream* os) { *os << e.name; }

std::vector<GoldenEntry> load_golden() {
  std::vector<GoldenEntry> entries;
  std::ifstream f(golden_sums());
  std::string sum, file;
  while (f >> sum >> file) {
    if (file.size() > 3 && file.ends_with(".zb")) entries.push_back({file.substr(0, file.size() - 3), sum});
  }
  return entries;
}

class CorpusGolden : public ::testing::TestWithParam<GoldenEntry> {};

TEST_P(CorpusGolden, CompressesToReferenceBytesAndRestores) {
  const GoldenEntry& e = GetParam();
  Bytes original = read_file(corpus_dir() / e.name);
  Outcome c = compress(original);
  ASSERT_GE(c.result, 0) << "site " << c.failure.err_site;
  EXPECT_EQ(sha256_hex(c.out), e.sha256);
  // The result counts the whole bytes of the bit stream behind the header.
  EXPECT_TRUE(c.out.size() == 8u + c.result || c.out.size() == 9u + c.result);

  Outcome d = decompress(c.out);
  ASSERT_EQ(d.result, static_cast<std::int32_t>(original.size())) << "site " << d.failure.err_site;
  EXPECT_TRUE(d.out == original);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusGolden, ::testing::ValuesIn(load_golden()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(CorpusGoldenList, CoversEveryCorpusFile) {
  // A golden list that failed to load would make the suite above vanish.
  auto entries = load_golden();
  EXPECT_EQ(entries.size(), 21u);
  for (const auto& e : entries) EXPECT_TRUE(std::filesystem::exists(corpus_dir() / e.name)) << e.name;
}

TEST(CorpusGoldenSpilled, TokensThroughTheScratchFileGiveTheSameBytes) {
  // A spool budget far below the token stream sends most blocks through the
  // scratch file, and a restore to a destination that cannot take bytes
  // back holds its output there too.
  LzhOptions options;
  options.spool_memory = 1 << 20;
  for (const char* name : {"dickens", "ooffice"}) {
    SCOPED_TRACE(name);
    std::string expected;
    for (const auto& e : load_golden())
      if (e.name == name) expected = e.sha256;
    Bytes original = read_file(corpus_dir() / name);
    Outcome c = compress(original, options);
    ASSERT_GE(c.result, 0);
    EXPECT_EQ(sha256_hex(c.out), expected);
    MemoryReader in(c.out);
    FullWriter held(SIZE_MAX, 1 << 16, false);
    Failure failure;
    EXPECT_EQ(lzh_dec(in, held, failure, options), static_cast<std::int32_t>(original.size()));
    held.flush();
    EXPECT_TRUE(held.stored == original);
  }
}

struct WorkedExample {
  const char* name;
  Bytes input;
  const char* compressed;
  std::int32_t result;
};

TEST(WorkedExamples, CompressAndRestoreExactly) {
  const WorkedExample examples[] = {
      {"empty", {}, "00 00 00 00 00 00 00 00 01 04", 2},
      {"A", bytes_of("A"), "01 00 00 00 04 00 00 00 04 10 40 5f 41", 4},
      {"abcdabcd", bytes_of("abcdabcd"), "08 00 00 00 18 00 00 00 04 30 9c df 04 d7 1b 41 10 bc 49", 10},
  };
  for (const auto& ex : examples) {
    SCOPED_TRACE(ex.name);
    Outcome c = compress(ex.input);
    EXPECT_EQ(c.result, ex.result);
    EXPECT_EQ(to_hex(c.out), to_hex(from_hex(ex.compressed)));
    Outcome d = decompress(from_hex(ex.compressed));
    EXPECT_EQ(d.result, static_cast<std::int32_t>(ex.input.size()));
    EXPECT_TRUE(d.out == ex.input);
  }
}

TEST(State, SameInputTwiceInOneProcessGivesIdenticalBytes) {
  // One-symbol and empty alphabets rely on a zeroed start; a second
  // operation must see the same start as the first.
  const Bytes inputs[] = {bytes_of("A"), {}, bytes_of("aaaaaaaaaa"), read_file(corpus_dir() / "grammar.lsp")};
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
