// Writes the seed corpora of the fuzz harnesses.
//
// A fuzzer mutates what it is given, so the seeds decide where it starts:
// real compressed files reach deep into the decoder at once, where random
// bytes would fail in the first tree.  The seeds are the worked examples of
// the format (an empty input, one letter, abcdabcd, the token streams of a
// few short texts) and files of the shared corpus, short ones whole and
// longer ones cut, so that every seed stays small and the fuzzer's inputs
// with it.  Each harness gets the form its input takes: compressed files,
// plain bytes, bit streams behind the header, or raw_size and tokens.
// One more seed is made up: a random block repeated past 1 MiB, whose long
// matches reach far into the output from a small file.  The parse harness
// gets its own few: inputs that end within the window's first lap, whose
// last match is decided by the window byte where the lap closes (most of
// its seeds are written by hand).
//
// Usage: make_seeds <corpus dir> <seed dir>; the seeds live in the
// repository (fuzz/corpus), so this runs only when they are to be renewed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/lzh.h"
#include "huff/huff_reference.h"
#include "tests/fixtures.h"

namespace {

using zubo::test::Bytes;
namespace fs = std::filesystem;

Bytes read_prefix(const fs::path& path, std::size_t limit) {
  std::ifstream f(path, std::ios::binary);
  Bytes b(std::istreambuf_iterator<char>(f), {});
  if (!f.eof() && !f) throw std::runtime_error("cannot read " + path.string());
  if (b.size() > limit) b.resize(limit);
  return b;
}

void put(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + (dir / name).string());
}

Bytes compressed(const Bytes& input) {
  Bytes out;
  zubo::MemoryReader in(input);
  zubo::VectorWriter writer(out);
  zubo::Failure failure;
  if (zubo::lzh_enc(in, writer, failure) < 0) throw std::runtime_error("compression failed");
  return out;
}

// raw_size followed by the token stream, as lz_decode_fuzz takes it: the
// tokens that the entropy decoder rebuilds from the compressed file.
Bytes replay_input(const Bytes& file) {
  Bytes out(file.begin(), file.begin() + 4);
  zubo::MemoryReader in(std::span<const std::uint8_t>(file).subspan(8));
  zubo::VectorWriter writer(out);
  zubo::Failure failure;
  auto token_bytes = static_cast<std::int32_t>(std::uint32_t{file[4]} | std::uint32_t{file[5]} << 8 |
                                               std::uint32_t{file[6]} << 16 | std::uint32_t{file[7]} << 24);
  if (zubo::huff_decode(in, writer, token_bytes, failure) != 0 || !writer.flush())
    throw std::runtime_error("huff_decode failed");
  return out;
}

struct Source {
  std::string name;
  Bytes input;
  std::size_t compressed_cut;  // keep this many bytes of the compressed file
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir> <seed dir>\n");
    return 1;
  }
  fs::path corpus = argv[1], seeds = argv[2];
  auto text = [](const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); };
  const std::size_t whole = SIZE_MAX;
  std::vector<Source> sources;
  for (const zubo::test::WorkedExample& ex : zubo::test::WORKED_EXAMPLES)
    sources.push_back({"example-" + std::string(ex.name), ex.original(), whole});
  sources.insert(sources.end(), {
      {"example-10a", Bytes(10, 'a'), whole},
      {"example-hello", text("hello hello hello world"), whole},
      {"example-abcd0abcdQabcd", Bytes{'a', 'b', 'c', 'd', 0, 'a', 'b', 'c', 'd', 'Q', 'a', 'b', 'c', 'd'}, whole},
      {"example-300a", Bytes(300, 'a'), whole},
      {"grammar.lsp", read_prefix(corpus / "grammar.lsp", whole), whole},
      {"xargs.1", read_prefix(corpus / "xargs.1", whole), 1500},
      {"alice29.txt", read_prefix(corpus / "alice29.txt", 16384), 3000},
      {"kennedy.xls", read_prefix(corpus / "kennedy.xls", 16384), 2500},
      {"ptt5", read_prefix(corpus / "ptt5", 16384), 1500},
      {"sum", read_prefix(corpus / "sum", 8192), 2000},
      {"random.txt", read_prefix(corpus / "random.txt", 4096), 1200},
      {"aaa.txt", read_prefix(corpus / "aaa.txt", whole), whole},
      // Past 1 MiB of output made of long matches, so that a decoder which
      // restores in blocks meets its block edges at once.  Seed 0 gives the
      // block these seeds have always held.
      {"repeated-block", zubo::test::repeated_block(1000, 1100000, 0), whole},
  });
  for (const Source& s : sources) {
    Bytes file = compressed(s.input);
    bool cut = file.size() > s.compressed_cut;
    if (cut) file.resize(s.compressed_cut);
    std::string zb = s.name + (cut ? "-cut" + std::to_string(s.compressed_cut) : "") + ".zb";
    for (const char* harness : {"decompress", "restore_diff", "stream_diff"}) put(seeds / harness, zb, file);
    put(seeds / "read_tree", s.name + ".bits", Bytes(file.begin() + 8, file.end()));
    Bytes plain = s.input;
    if (plain.size() > 4096) plain.resize(4096);
    put(seeds / "roundtrip", s.name, plain);
    put(seeds / "lz_decode", s.name + ".tokens", replay_input(compressed(plain)));
  }
  // The parse harness reads a byte that picks the segments and threads and
  // one that picks how often the rest is repeated (0: once), then the input.
  for (std::size_t size : {3973, 4000, 4096}) {
    Bytes seed{4, 0};
    const Bytes input = zubo::test::first_lap_end(size);
    seed.insert(seed.end(), input.begin(), input.end());
    put(seeds / "parse_diff", "first-lap-end-" + std::to_string(size), seed);
  }
  return 0;
}
