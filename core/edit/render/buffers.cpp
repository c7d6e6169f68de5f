#include "core/edit/render/buffers.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/edit/render/parallel.h"

namespace lumetto::render {

void prepare_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // From a megabyte on (a video frame, say) mapping the pages in at once takes a fraction of
  // faulting them in one by one, even where no whole huge page fits.
  if (bytes < kHugePage / 2) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = (first + page - 1) & ~(page - 1);
  const std::uintptr_t end = (first + bytes) & ~(page - 1);
  if (end <= start) return;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  render::parallel_for(std::uintptr_t{0}, (end - start + kHugePage - 1) / kHugePage,
                       [&](std::uintptr_t i) {
                         const std::uintptr_t from = start + i * kHugePage;
                         madvise(reinterpret_cast<void*>(from), std::min(kHugePage, end - from),
                                 MADV_POPULATE_WRITE);
                       });
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace lumetto::render
