// zubo's command line: "zubo <e(ncode)|d(ecode)> <infile> <outfile>".
//
// The first letter of the mode word, in either case, picks the operation; the
// rest of the word is not looked at, so "e", "E", "encode" and "Expand" all
// compress.  One run handles one file and prints one line; the exit status
// is the operation's count, 1 after the usage text, 2 when a file cannot be
// opened and -1 when the operation fails.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/operation.h"
#include "zubo/zubo.h"

namespace {

constexpr const char* USAGE = "zubo <e(ncode)|d(ecode)> <infile> <outfile>";

// Indexed by the operation, compressing first.
using Run = zubo::Result (*)(const std::filesystem::path&, const std::filesystem::path&, const zubo::Options&);
constexpr Run op_table[2] = {zubo::compress_file, zubo::decompress_file};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "%s\n", USAGE);
    return 1;
  }
  // Only A to Z are lowered: the mode letter must not depend on the locale.
  int letter = static_cast<unsigned char>(argv[1][0]);
  if (letter >= 'A' && letter <= 'Z') letter += 'a' - 'A';
  zubo::Operation mode;
  if (letter == 'e') {
    mode = zubo::Operation::compress;
  } else if (letter == 'd') {
    mode = zubo::Operation::decompress;
  } else {
    std::printf("%s\n", USAGE);
    return 1;
  }

  zubo::Result r = op_table[static_cast<std::size_t>(mode)](argv[2], argv[3], {});
  if (r.operation == "fopen") {
    std::fprintf(stderr, "fopen error[%s]\n", std::strerror(r.error_number));
    return 2;
  }
  if (!r.ok()) {
    std::printf("%.*s error(%3d:%5d)\n", static_cast<int>(r.operation.size()), r.operation.data(), r.error_number,
                r.site);
    return -1;
  }
  std::printf("ok length=%d\n", r.count);
  return r.count;
}
