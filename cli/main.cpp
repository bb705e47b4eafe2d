// zubo's command line: "zubo <e(ncode)|d(ecode)> <infile> <outfile>".
//
// The first letter of the mode word, in either case, picks the operation; the
// rest of the word is not looked at, so "e", "E", "encode" and "Expand" all
// compress.  One run handles one file and prints one line; the exit status
// is the operation's count, 1 after the usage text, 2 when a file cannot be
// opened and -1 when the operation fails.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "container/lzh.h"

namespace {

constexpr const char* USAGE = "zubo <e(ncode)|d(ecode)> <infile> <outfile>";

struct Operation {
  const char* name;
  std::int32_t (*run)(std::FILE*, std::FILE*, zubo::Failure&, const zubo::Options&);
};

constexpr Operation op_table[2] = {
    {"lzh_enc", zubo::lzh_enc},
    {"lzh_dec", zubo::lzh_dec},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "%s\n", USAGE);
    return 1;
  }
  // Only A to Z are lowered: the mode letter must not depend on the locale.
  int letter = static_cast<unsigned char>(argv[1][0]);
  if (letter >= 'A' && letter <= 'Z') letter += 'a' - 'A';
  int mode;
  if (letter == 'e') {
    mode = 0;
  } else if (letter == 'd') {
    mode = 1;
  } else {
    std::printf("%s\n", USAGE);
    return 1;
  }

  std::FILE* in = std::fopen(argv[2], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "fopen error[%s]\n", std::strerror(errno));
    return 2;
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "fopen error[%s]\n", std::strerror(errno));
    std::fclose(in);
    return 2;
  }

  zubo::Failure failure;
  std::int32_t r = op_table[mode].run(in, out, failure, zubo::Options{});
  if (r < 0)
    std::printf("%s error(%3d:%5d)\n", op_table[mode].name, failure.err_errno, failure.err_site);
  else
    std::printf("ok length=%d\n", r);
  std::fclose(in);
  std::fclose(out);
  return r;
}
