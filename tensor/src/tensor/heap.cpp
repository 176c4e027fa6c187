#include "tensor/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace tensor {

bool use_huge_page_heap(std::size_t reserve_bytes) {
  constexpr std::uintptr_t kPage = 4096;
  // Larger than any free block of a starting process: the heap must grow for it.
  constexpr std::size_t kProbe = std::size_t{16} << 20;
  if (reserve_bytes < kProbe || reserve_bytes > static_cast<std::size_t>(INT_MAX)) return false;
  // One heap for every thread: the backbone and decoder threads allocate
  // most of a sentence's buffers, and each extra arena would be fresh pages.
  mallopt(M_ARENA_MAX, 1);
  // Blocks up to 32 MiB (glibc's largest setting) come from the heap, not a
  // mapping of their own each, and the top is never trimmed: a freed block
  // is used again.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  // No fast bins: a generating thread frees hundreds of small blocks a frame
  // (shapes, handles) between its buffers of a few KiB, and every such
  // buffer's allocation first merged all the fast bins' blocks back into the
  // heap (malloc_consolidate, about a fifth of the allocator's time on the
  // backbone thread). Small blocks still come from each thread's cache.
  mallopt(M_MXFAST, 0);
  // Grows the heap once by the whole reservation, then advises all of it.
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(reserve_bytes));
  void* probe = std::malloc(kProbe);
  mallopt(M_TOP_PAD, 128 * 1024);  // glibc's default, for growth past the reservation
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  // A heap that cannot grow in place serves the probe from a mapping instead.
  bool ok = probe && after >= before + reserve_bytes && at + kProbe >= before && at < after;
  // From the probe's start: the old top of the heap, which the next blocks extend.
  const std::uintptr_t lo = (at < before ? at : before) & ~(kPage - 1);
  if (ok) ok = madvise(reinterpret_cast<void*>(lo), after - lo, MADV_HUGEPAGE) == 0;
  std::free(probe);
  return ok;
}

}  // namespace tensor
