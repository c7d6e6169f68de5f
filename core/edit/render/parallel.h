// Internal: the one way pixel loops reach the shared oneTBB pool.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <tbb/task_arena.h>

#include <cstddef>

#if defined(LUMETTO_THREAD_SANITIZER)
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>
#endif

namespace lumetto::render {

#if defined(LUMETTO_THREAD_SANITIZER)
namespace detail {
// Set while run_alone runs on this thread: the loops below then keep to it.
inline thread_local bool kept_alone = false;
}  // namespace detail
#endif

// tbb::parallel_for over a range. The body is taken by forwarding reference so that an
// unqualified call with a TBB range and a lambda comes here rather than to tbb::parallel_for,
// which argument-dependent lookup also finds.
template <class Range, class Body>
void parallel_for(const Range& range, Body&& body) {
#if defined(LUMETTO_THREAD_SANITIZER)
  // Debian's prebuilt TBB is invisible to ThreadSanitizer, which then cannot see its hand-offs
  // between threads. Here the range splits as TBB would split it and plain threads, which the
  // sanitizer does see, run the pieces.
  if (range.empty()) return;
  const auto workers =
      detail::kept_alone ? 1 : static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t wanted = 8 * workers;
  std::vector<Range> pieces{range};
  pieces.reserve(wanted);
  for (bool split = true; split && pieces.size() < wanted;) {
    split = false;
    for (std::size_t i = 0, n = pieces.size(); i < n && pieces.size() < wanted; ++i) {
      if (!pieces[i].is_divisible()) continue;
      pieces.emplace_back(pieces[i], tbb::split());
      split = true;
    }
  }
  // Dealt out in turn rather than taken from a shared counter: the pieces always spread over
  // all threads, even when one thread could finish them all before the others start.
  const std::size_t threads = std::min(workers, pieces.size());
  const auto work = [&](std::size_t first) {
    for (std::size_t i = first; i < pieces.size(); i += threads) std::as_const(body)(pieces[i]);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  work(0);
  for (std::thread& helper : helpers) helper.join();
#else
  tbb::parallel_for(range, body);
#endif
}

// One call per index in first..last - 1.
template <class T, class Body>
void parallel_for(T first, T last, const Body& body) {
  render::parallel_for(tbb::blocked_range<T>(first, last), [&](const tbb::blocked_range<T>& part) {
    for (T i = part.begin(); i != part.end(); ++i) body(i);
  });
}

// body(i) for each i in 0..count - 1, each a task of its own: for a few pieces of work of
// unequal sizes that are to run side by side.
template <class Body>
void each_task(std::size_t count, const Body& body) {
  const tbb::blocked_range<std::size_t> tasks(0, count, 1);
  const auto run = [&](const tbb::blocked_range<std::size_t>& part) {
    for (std::size_t i = part.begin(); i != part.end(); ++i) body(i);
  };
#if defined(LUMETTO_THREAD_SANITIZER)
  render::parallel_for(tasks, run);
#else
  tbb::parallel_for(tasks, run, tbb::simple_partitioner());
#endif
}

// body() with the loops it starts kept to the calling thread, in an arena of its own.
template <class Body>
void run_alone(const Body& body) {
#if defined(LUMETTO_THREAD_SANITIZER)
  // TBB reuses the memory of a thread's own state between threads in ways the sanitizer cannot
  // see, so TBB on short-lived threads looks like a race; these loops do not need TBB here.
  detail::kept_alone = true;
  body();
  detail::kept_alone = false;
#else
  tbb::task_arena alone(1);
  alone.execute(body);
#endif
}

}  // namespace lumetto::render
