#include "common/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZUBO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUBO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(ZUBO_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace zubo {

void poison_bytes([[maybe_unused]] const void* begin, [[maybe_unused]] std::size_t n) {
#if defined(ZUBO_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(begin, n);
#endif
}

void unpoison_bytes([[maybe_unused]] const void* begin, [[maybe_unused]] std::size_t n) {
#if defined(ZUBO_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(begin, n);
#endif
}

namespace {
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
std::size_t mapped_bytes(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
void* map_pages(std::size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
}  // namespace

// The marks go before the pages do: a later mapping at the same address
// starts unmarked.
void PageRelease::operator()(std::uint8_t* p) const noexcept {
  if (p == nullptr) return;
  unpoison_bytes(p, mapped_bytes(size));
  munmap(p, size);
}

PageBuffer allocate_pages(std::size_t n) {
  if (n == 0) n = 1;
  const std::size_t mapped = mapped_bytes(n);
#ifdef MADV_HUGEPAGE
  if (mapped >= HUGE_PAGE_BYTES) {
    // Map a huge page more than asked, keep the part that starts on a huge
    // page's boundary and give back the rest, so that the kernel can back
    // the buffer with huge pages: one fault per 2 MiB instead of 512.
    auto* wide = static_cast<std::uint8_t*>(map_pages(mapped + HUGE_PAGE_BYTES));
    const auto address = reinterpret_cast<std::uintptr_t>(wide);
    const std::size_t head = (HUGE_PAGE_BYTES - address % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES;
    if (head != 0) munmap(wide, head);
    if (HUGE_PAGE_BYTES - head != 0) munmap(wide + head + mapped, HUGE_PAGE_BYTES - head);
    auto* p = wide + head;
    madvise(p, mapped, MADV_HUGEPAGE);
    poison_bytes(p + n, mapped - n);
    return PageBuffer(p, PageRelease{n});
  }
#endif
  auto* p = static_cast<std::uint8_t*>(map_pages(mapped));
  poison_bytes(p + n, mapped - n);
  return PageBuffer(p, PageRelease{n});
}

}  // namespace zubo
