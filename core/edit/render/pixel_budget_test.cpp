#include "core/edit/render/pixel_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace lumetto::render {
namespace {

using namespace std::chrono_literals;

// True when the future is still waiting after a moment.
template <class T>
bool waits(std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(PixelGate, JobsOverTheBudgetWaitTheirTurnAndAllFinish) {
  PixelGate gate(100);
  std::atomic<std::uint64_t> most{0};
  std::atomic<int> done{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.emplace_back([&] {
      PixelLease lease = gate.take(40);
      EXPECT_EQ(lease.bytes(), 40u);
      const std::uint64_t now = gate.taken();
      std::uint64_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      ++done;
    });
  }
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(done, 12);
  EXPECT_LE(most.load(), 80u);  // two at a time: a third would pass 100
  EXPECT_EQ(gate.taken(), 0u);
}

TEST(PixelGate, AJobLargerThanTheBudgetRunsAloneAndOneTakenTwiceGoesThrough) {
  PixelGate gate(100);
  std::promise<void> release_small;
  auto small = std::async(std::launch::async, [&] {
    PixelLease lease = gate.take(30);
    release_small.get_future().wait();
  });
  while (gate.taken() != 30) std::this_thread::yield();
  auto big = std::async(std::launch::async, [&] {
    PixelLease lease = gate.take(250);
    const std::uint64_t alone = gate.taken();
    // Decode then render on the same thread: the second take is inside the first.
    PixelLease again = gate.take(250);
    return std::pair(alone, again.bytes());
  });
  EXPECT_TRUE(waits(big));
  // First come, first served: a small job behind the big one does not pass it.
  auto later = std::async(std::launch::async, [&] { return gate.take(10).bytes(); });
  EXPECT_TRUE(waits(later));
  release_small.set_value();
  small.get();
  EXPECT_EQ(big.get(), std::pair(std::uint64_t{250}, std::uint64_t{0}));
  EXPECT_EQ(later.get(), 10u);
  EXPECT_EQ(gate.taken(), 0u);
}

TEST(PixelGate, TheProcessGateIsAQuarterOfTheMemoryAndHoldsOnePictureAtTheCap) {
  const std::uint64_t memory = std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(pixel_gate().capacity(), std::max(memory / 4, std::uint64_t{512} << 20));
  {
    PixelLease lease = take_pixels(1000);
    EXPECT_EQ(pixel_gate().taken(), 1000u);
    PixelLease moved = std::move(lease);
    EXPECT_EQ(pixel_gate().taken(), 1000u);
  }
  EXPECT_EQ(pixel_gate().taken(), 0u);
  EXPECT_EQ(take_pixels(1000).bytes(), 1000u);  // released leases no longer count as held
}

}  // namespace
}  // namespace lumetto::render
