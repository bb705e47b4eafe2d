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
std::size_t mapped_bytes(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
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
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  poison_bytes(static_cast<std::uint8_t*>(p) + n, mapped_bytes(n) - n);
  return PageBuffer(static_cast<std::uint8_t*>(p), PageRelease{n});
}

}  // namespace zubo
