// Large working buffers taken from the platform page by page.
//
// The encoder and the spool hand megabyte-sized blocks from one owner to
// another and free them in an order no allocator predicts.  A general-
// purpose allocator keeps such freed blocks for reuse, fragmented, and the
// process's resident memory creeps up with the input size.  Mapping each
// buffer directly and unmapping it when done returns its pages at once,
// which is what keeps memory bounded by a constant; pages that are never
// written are never made resident at all.
//
// Every page first written costs a fault, and on a virtual machine a fault
// costs about as much as the page's share of the work: compressing 31.6 MB
// met 5,640 of them, a sixth of its CPU time.  A buffer of 2 MiB or more
// therefore starts on a huge page's boundary and asks for huge pages,
// which the kernel gives where it is set to (transparent huge pages on
// "madvise" or "always"): one fault then backs 2 MiB, and the same run
// meets 543.  A buffer's last, partial huge page is still made of small
// pages, so resident memory grows by at most the huge pages that are only
// partly written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zubo {

struct PageRelease {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const noexcept;
};
using PageBuffer = std::unique_ptr<std::uint8_t[], PageRelease>;

// A buffer of at least n bytes, contents unspecified; throws std::bad_alloc.
// Where AddressSanitizer runs, the bytes past n in the last page are
// watched as a heap block's end is.
PageBuffer allocate_pages(std::size_t n);

// AddressSanitizer watches the heap, not mapped pages.  The owner of a
// working buffer marks the part that holds nothing yet (past the output
// restored so far, past the input read so far) as bytes nobody may touch,
// and unmarks what a step may write before it runs, so that a read or a
// write that overruns a margin is reported at once.  Both do nothing in a
// build without it.
void poison_bytes(const void* begin, std::size_t n);
void unpoison_bytes(const void* begin, std::size_t n);

}  // namespace zubo
