// A C++ program built with the standard library's old string ABI
// (-D_GLIBCXX_USE_CXX11_ABI=0), as a program built with another build of
// the C++ standard library would be, linked against the shared library
// that was built with the new one.  Every call of <zubo/zubo.h> that
// carries a std::string, a path, a std::function or a vector across its
// signature is used: it links because the library exports C functions
// only, and it runs right because no standard-library object ever crosses
// into the library.
//
// usage: old_abi WORK_DIR
// Prints one line per check and "N passed, N failed" last.
#include <zubo/zubo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if _GLIBCXX_USE_CXX11_ABI
#error "this program must be built with -D_GLIBCXX_USE_CXX11_ABI=0"
#endif

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  ++(ok ? passed : failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: old_abi WORK_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "to be, or not to be, that is the question " + std::to_string(i) + "\n";
  const std::vector<std::uint8_t> input(text.begin(), text.end());

  std::vector<std::uint8_t> packed, restored;
  std::vector<zubo::Progress> heard;
  zubo::Options options;
  options.threads = 2;
  options.scratch_dir = dir;
  options.progress = [&](const zubo::Progress& p) { heard.push_back(p); };
  zubo::Result r = zubo::compress(input, packed, options);
  check(r.ok() && r.operation == "lzh_enc" && r.text() == "ok length=" + std::to_string(r.count),
        "compress into a vector: " + r.text());
  check(!heard.empty() && heard.back().bytes_in == input.size(), "the progress callback heard the whole input");
  r = zubo::decompress(packed, restored, options);
  check(r.ok() && restored == input, "restore into a vector: " + r.text());

  {
    std::FILE* f = std::fopen((dir / "in").c_str(), "wb");
    check(f != nullptr && std::fwrite(input.data(), 1, input.size(), f) == input.size() && std::fclose(f) == 0,
          "the input file is written");
  }
  r = zubo::compress_file(dir / "in", dir / "in.zb", options);
  check(r.ok(), "compress a file named by path: " + r.text());
  r = zubo::decompress_file(dir / "in.zb", dir / "out");
  check(r.ok() && r.count == static_cast<std::int32_t>(input.size()), "restore a file named by path: " + r.text());
  r = zubo::decompress_file(dir / "missing", dir / "out");
  check(!r.ok() && r.text() == std::string("fopen error[") + std::strerror(ENOENT) + "]",
        "a missing file names the system's error: " + r.text());

  std::vector<std::uint8_t> cut(packed.begin(), packed.begin() + 12);
  restored.clear();
  r = zubo::decompress(cut, restored);
  check(!r.ok() && r.text().starts_with("lzh_dec error(  0:  185): ") && r.operation == "lzh_dec" && restored.empty(),
        "a cut file fails with the program's site and its meaning: " + r.text());
  check(zubo::site_meaning(185) == "the compressed file ended (or could not be read) where more bits were needed",
        "site_meaning");

  struct Stop {};
  zubo::Options stopping;
  stopping.progress = [](const zubo::Progress&) { throw Stop{}; };
  bool stopped = false;
  try {
    zubo::compress(input, restored, stopping);
  } catch (const Stop&) {
    stopped = true;
  }
  check(stopped, "what the progress callback throws reaches the caller");

  zubo::Compressor compressor(options);
  std::vector<std::uint8_t> streamed(zubo::compress_bound(input.size()));
  zubo::InBuffer in{input.data(), input.size(), 0};
  zubo::OutBuffer out{streamed.data(), streamed.size(), 0};
  while (compressor.compress(out, in, true) == 0) {
  }
  streamed.resize(out.pos);
  check(compressor.result().ok() && streamed == packed, "a compressing stream writes the same bytes");
  zubo::Decompressor decompressor;
  restored.assign(input.size(), 0);
  zubo::InBuffer pin{packed.data(), packed.size(), 0};
  zubo::OutBuffer rout{restored.data(), restored.size(), 0};
  while (decompressor.decompress(rout, pin, true) == 0) {
  }
  check(decompressor.result().ok() && restored == input, "a restoring stream restores the input");

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
