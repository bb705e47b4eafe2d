// The restoring stream's memory: bounded, whatever the input.
//
// The stream promises a few tens of KiB for any compressed stream, sound or
// damaged, short or restoring to gigabytes.  This program counts every byte
// allocated through operator new (its own replacement, for this test binary
// alone) and holds the stream's peak to a bound, and to the same peak on a
// tiny file as on a large one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support.h"
#include "zubo/zubo.h"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front, aligned for anything.
constexpr std::size_t HEAD = alignof(std::max_align_t);

void* counted_new(std::size_t n) {
  void* p = std::malloc(n + HEAD);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t now = live.fetch_add(n) + n;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(p) + HEAD;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - HEAD;
  live.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace zubo::test {
namespace {

// The most a restoring stream may hold: the window and the room for a block
// of restored bytes behind it (about 20 KiB), the decode tables and the
// trees (about 25 KiB), and while the trees are read, their node tables
// (about 27 KiB).
constexpr std::size_t STREAM_MEMORY_BOUND = 96 << 10;

struct Peak {
  std::size_t bytes = 0;
  int status = 0;
};

// Restores `file` through a stream in 64 KiB pieces; the peak it held.
Peak restore_peak(std::span<const std::uint8_t> file) {
  Bytes room(64 << 10);
  const std::size_t before = live.load();
  peak.store(before);
  Peak p;
  {
    Decompressor d;
    InBuffer in{file.data(), 0, 0};
    do {
      in.size = std::min(file.size(), in.pos + room.size());
      OutBuffer out{room.data(), room.size(), 0};
      p.status = d.decompress(out, in, in.size == file.size());
    } while (p.status == 0);
  }
  p.bytes = peak.load() - before;
  return p;
}

TEST(StreamMemory, BoundedAndTheSameForTinyAndHugeInputs) {
  struct Case {
    const char* name;
    Bytes file;
    int status;  // 0: either way
  };
  const Bytes alice = compress(read_file(corpus_file("alice29.txt"))).out;
  Bytes cut = alice, flipped = alice;
  cut.pop_back();
  flipped[flipped.size() / 2] ^= 0x10;
  const Case cases[] = {
      {"one byte", compress(bytes_of("A")).out, 1},
      {"64 MiB of zeros", compress(Bytes(std::size_t{64} << 20, 0)).out, 1},
      {"4 MiB of random bytes", compress(random_bytes(std::size_t{4} << 20, 11)).out, 1},
      {"ptt5", compress(read_file(corpus_file("ptt5"))).out, 1},
      {"cut short", cut, -1},
      {"a bit flipped", flipped, 0},
  };
  const Peak tiny = restore_peak(cases[0].file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peak p = restore_peak(c.file);
    if (c.status != 0) {
      EXPECT_EQ(p.status, c.status);
    }
    EXPECT_LE(p.bytes, STREAM_MEMORY_BOUND);
    EXPECT_LE(p.bytes, tiny.bytes + 1024);  // a larger input needs no more
    std::printf("%s: peak %zu bytes\n", c.name, p.bytes);
  }
}

}  // namespace
}  // namespace zubo::test
