/*
 * Runs parallel_for over 1D ranges, 2D ranges and plain indices, in arenas of 1, 3 and 8 threads,
 * and checks that each index is visited exactly once. The loop bodies only count hits in a Grid,
 * which is read after the loop has returned. An index left out then shows as 0 and one handed out
 * twice as 2.
 */
#include "core/edit/render/parallel.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range2d.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <vector>

namespace lumetto::render {
namespace {

using Range2d = tbb::blocked_range2d<std::size_t>;

// Counts the calls for every index of a `rows` x `cols` grid.
struct Grid {
  std::size_t rows, cols;
  // Atomic because pieces on different threads may hit the same index if the split is wrong, and a
  // plain int could lose that second hit. The size comes from rows and cols, so they stay declared
  // before it.
  std::vector<std::atomic<int>> counts = std::vector<std::atomic<int>>(rows * cols);

  void hit(std::size_t row, std::size_t col) { counts[row * cols + col].fetch_add(1); }
  // An empty grid passes, having no count that differs from 1.
  bool each_once() const {
    for (const std::atomic<int>& c : counts) {
      if (c.load() != 1) return false;
    }
    return true;
  }
};

struct Case {
  std::size_t rows, cols, row_grain, col_grain;
};

TEST(ParallelFor, CoversEveryIndexOnceOnAnyThreadCount) {
  const Case cases[] = {{0, 0, 1, 1},    {1, 1, 1, 1},    {1, 97, 1, 7}, {97, 1, 5, 1},
                        {33, 65, 4, 16}, {257, 3, 64, 2}, {61, 37, 1, 1}};
  for (int threads : {1, 3, 8}) {
    for (const Case& c : cases) {
      // Inside the arena the loops see its thread limit, not the machine's.
      tbb::task_arena(threads).execute([&] {
        Grid flat{1, c.rows * c.cols};
        render::parallel_for(tbb::blocked_range<std::size_t>(0, flat.cols, c.col_grain),
                             [&](const tbb::blocked_range<std::size_t>& part) {
                               for (std::size_t i = part.begin(); i != part.end(); ++i)
                                 flat.hit(0, i);
                             });
        EXPECT_TRUE(flat.each_once()) << threads << " threads, 1D " << flat.cols;

        Grid grid{c.rows, c.cols};
        render::parallel_for(Range2d(0, c.rows, c.row_grain, 0, c.cols, c.col_grain),
                             [&](const Range2d& r) {
                               for (std::size_t y = r.rows().begin(); y != r.rows().end(); ++y) {
                                 for (std::size_t x = r.cols().begin(); x != r.cols().end(); ++x)
                                   grid.hit(y, x);
                               }
                             });
        EXPECT_TRUE(grid.each_once()) << threads << " threads, 2D " << c.rows << "x" << c.cols;

        Grid single{1, c.rows};
        render::parallel_for(std::size_t{0}, c.rows, [&](std::size_t i) { single.hit(0, i); });
        EXPECT_TRUE(single.each_once()) << threads << " threads, indices " << c.rows;
      });
    }
  }
}

}  // namespace
}  // namespace lumetto::render
