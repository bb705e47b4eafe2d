#include "common/page_buffer.h"

#include <sys/mman.h>

#include <new>

namespace zubo {

void PageRelease::operator()(std::uint8_t* p) const noexcept {
  if (p != nullptr) munmap(p, size);
}

PageBuffer allocate_pages(std::size_t n) {
  if (n == 0) n = 1;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return PageBuffer(static_cast<std::uint8_t*>(p), PageRelease{n});
}

}  // namespace zubo
