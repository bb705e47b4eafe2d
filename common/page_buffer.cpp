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
std::uint8_t* map_pages(std::size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}
// n pages, of a buffer large enough for huge pages: mapped a huge page
// wider, the part that starts on a huge page's boundary kept and the rest
// given back, so that the kernel can back it with huge pages (one fault
// per 2 MiB instead of 512).
std::uint8_t* map_huge_pages(std::size_t n) {
#ifdef MADV_HUGEPAGE
  std::uint8_t* wide = map_pages(n + HUGE_PAGE_BYTES);
  const std::size_t head = (HUGE_PAGE_BYTES - reinterpret_cast<std::uintptr_t>(wide) % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES;
  if (head != 0) munmap(wide, head);
  munmap(wide + head + n, HUGE_PAGE_BYTES - head);
  madvise(wide + head, n, MADV_HUGEPAGE);
  return wide + head;
#else
  return map_pages(n);
#endif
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
  std::uint8_t* p = mapped >= HUGE_PAGE_BYTES ? map_huge_pages(mapped) : map_pages(mapped);
  poison_bytes(p + n, mapped - n);
  return PageBuffer(p, PageRelease{n});
}

}  // namespace zubo
