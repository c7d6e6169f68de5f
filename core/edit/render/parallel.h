// Internal: the one way pixel loops reach the shared oneTBB pool.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <memory>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace lumetto::render {

// tbb::parallel_for over a range. The TBB library is not built with ThreadSanitizer, so under
// it the hand-over to the workers and back is announced explicitly; chunks get no ordering
// among themselves, so races between them are still found.
template <class Range, class Body>
void parallel_for(const Range& range, const Body& body) {
#if defined(__SANITIZE_THREAD__)
  // Two heap bytes as the sanitizer's sync points (it does not keep them for stack slots).
  const std::unique_ptr<char[]> tokens(new char[2]);
  char* start = tokens.get();
  char* done = start + 1;
  __tsan_release(start);
  tbb::parallel_for(range, [start, done, &body](const Range& part) {
    __tsan_acquire(start);
    body(part);
    __tsan_release(done);
  });
  __tsan_acquire(done);
#else
  tbb::parallel_for(range, body);
#endif
}

// One call per index in first..last - 1.
template <class T, class Body>
void parallel_for(T first, T last, const Body& body) {
  parallel_for(tbb::blocked_range<T>(first, last), [&](const tbb::blocked_range<T>& part) {
    for (T i = part.begin(); i != part.end(); ++i) body(i);
  });
}

}  // namespace lumetto::render
