// The benchmark mode: how fast this machine compresses and restores a file.
//
// The file is read into memory first and both directions run between
// memory buffers, so the figures are the codec's, not the disk's or the
// page cache's.  Each direction is repeated until MEASURE_SECONDS have
// passed (at least once) and the fastest run counts: the slower runs are
// the ones other processes got in the way of.  Rates are in MB/s of the
// original file (1 MB = 10^6 bytes) both ways, so that the two directions
// compare; the ratio is compressed size over original size, as everywhere
// in this project.  The restored bytes are compared with the original: a
// benchmark of a codec that loses data would measure nothing.
#include "cli/zb_bench.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "zubo/zubo.h"

namespace zb {

namespace {

constexpr double MEASURE_SECONDS = 1.0;

void complain(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "zb: %s: %s\n", name.c_str(), what.c_str());
}

// The fastest of as many runs as fit in MEASURE_SECONDS; false as soon as a
// run fails.
template <class Run>
bool fastest(Run run, double& best_seconds) {
  using Clock = std::chrono::steady_clock;
  double spent = 0;
  best_seconds = 0;
  do {
    const Clock::time_point start = Clock::now();
    if (!run()) return false;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best_seconds = spent == 0 ? seconds : std::min(best_seconds, seconds);
    spent += seconds;
  } while (spent < MEASURE_SECONDS);
  return true;
}

double mb_per_second(std::size_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / std::max(seconds, 1e-9);
}

bool measure(const std::string& name, const zubo::Options& options) {
  std::ifstream file(name, std::ios::binary);
  if (!file) {
    complain(name, std::string("cannot be read: ") + std::strerror(errno));
    return false;
  }
  const std::vector<std::uint8_t> original((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    complain(name, "cannot be read");
    return false;
  }
  std::vector<std::uint8_t> packed, restored;
  zubo::Result r;
  double compress_seconds = 0, restore_seconds = 0;
  bool done = fastest(
                  [&] {
                    packed.clear();
                    r = zubo::compress(original, packed, options);
                    return r.ok();
                  },
                  compress_seconds) &&
              fastest(
                  [&] {
                    restored.clear();
                    r = zubo::decompress(packed, restored, options);
                    return r.ok();
                  },
                  restore_seconds);
  if (!done) {
    complain(name, r.text());
    return false;
  }
  if (restored != original) {
    complain(name, "the restored bytes differ from the original");
    return false;
  }
  double ratio = original.empty() ? 0.0 : static_cast<double>(packed.size()) / static_cast<double>(original.size());
  std::printf("%s: %zu -> %zu (%.3f), compress %.1f MB/s, restore %.1f MB/s\n", name.c_str(), original.size(),
              packed.size(), ratio, mb_per_second(original.size(), compress_seconds),
              mb_per_second(original.size(), restore_seconds));
  std::fflush(stdout);
  return true;
}

}  // namespace

bool benchmark(const std::vector<std::string>& files, unsigned threads) {
  zubo::Options options;
  options.threads = threads;
  bool all = true;
  for (const std::string& name : files) {
    // A file too large to hold twice in memory is one failure among the files.
    try {
      all = measure(name, options) && all;
    } catch (const std::bad_alloc&) {
      complain(name, std::string("cannot be held in memory: ") + std::strerror(ENOMEM));
      all = false;
    }
  }
  return all;
}

}  // namespace zb
