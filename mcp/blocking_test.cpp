/*
 * Exercises the blocking pool in two ways: through coroutines that await run_blocking on an
 * io_context, and through jobs submitted straight to the pool. Promises hold jobs at a chosen
 * point, so that cancellation, shutdown and thread counts are checked while a job is known to be
 * running. The waits inside jobs end after five seconds, so a broken pool shows as a failed check
 * rather than a hang there.
 */
#include "mcp/blocking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "mcp/test_support.h"

namespace lumetto::tools {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::testing::run;
using Outcome = Result<int, std::string>;

// A coroutine lambda's captures die with the lambda, so spawned work goes through this.
asio::awaitable<void> record(BlockingPool& pool, std::function<int()> job,
                             std::vector<Outcome>& outcomes) {
  // The outcome is added only once the coroutine resumes, so the size of the vector tells how many
  // calls have come back.
  outcomes.push_back(co_await run_blocking(pool, std::move(job)));
}

// Compares only the text around the number, since task numbers are shared by the whole process and
// depend on what ran before.
bool ends_with_cancelled(const Outcome& outcome) {
  return !outcome && outcome.error().starts_with("task ") &&
         outcome.error().ends_with(" was cancelled");
}

TEST(RunBlocking, ValuesCoreErrorsAndPanics) {
  BlockingPool pool(4);
  asio::io_context io;
  auto value = run(io, run_blocking(pool, [] { return 41 + 1; }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  // The closure returns a CoreResult, so run_blocking unwraps it: the caller sees a string or the
  // error's display text, not a result within a result.
  auto missing = run(io, run_blocking(pool, []() -> CoreResult<std::string> {
    return fail(CoreError(error::AssetNotFound{"a1b2"}));
  }));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "photo not found: a1b2");

  // Draws a number to learn where the counter stands. Nothing else draws one in between, so the
  // next call is before + 1 and the one after it before + 2.
  const std::uint64_t before = next_task_id();
  auto panicked = run(io, run_blocking(pool, []() -> int {
    throw std::runtime_error("bad \"shape\"\nhere 한");
  }));
  ASSERT_FALSE(panicked);
  const std::string id = std::to_string(before + 1);
  EXPECT_EQ(panicked.error(),
            "task " + id + R"( panicked with message "bad \"shape\"\nhere 한")");

  // An int is none of the thrown types that panicked_text reads a message from, so the text ends
  // at "panicked".
  auto odd = run(io, run_blocking(pool, []() -> int { throw 7; }));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "task " + std::to_string(before + 2) + " panicked");

  // The pool and the loop are still good.
  auto after = run(io, run_blocking(pool, [] { return std::string("next"); }));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "next");
}

TEST(RunBlocking, TaskIdsAreProcessWide) {
  const std::uint64_t first = next_task_id();
  EXPECT_GT(next_task_id(), first);
  EXPECT_EQ(cancelled_text(12), "task 12 was cancelled");
}

TEST(RunBlocking, WorkersStayFreeWhileJobsRun) {
  // Two loop threads; four jobs that can only end once all four are in flight at once.
  BlockingPool pool;
  asio::io_context io;
  std::atomic<int> inside{0};
  std::promise<void> all_in;
  auto all_in_future = all_in.get_future().share();
  // One vector per coroutine: two threads run the loop, and pushing to a shared vector from both
  // would be a data race.
  std::vector<std::vector<Outcome>> outcomes(4);
  for (auto& out : outcomes) {
    asio::co_spawn(io,
                   record(pool,
                          [&inside, &all_in, all_in_future] {
                            // The atomic increment gives each job its own number, so just one of
                            // them sees 4; a second set_value() would throw.
                            if (++inside == 4) all_in.set_value();
                            // True becomes 1 in the outcome. Were fewer than four jobs to run at
                            // once, the wait would time out and give 0.
                            return all_in_future.wait_for(5s) == std::future_status::ready;
                          },
                          out),
                   asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  for (const auto& out : outcomes) {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0] && *out[0] == 1);
  }
}

TEST(RunBlocking, AbandonedCallLeavesTheJobRunning) {
  BlockingPool pool;
  asio::io_context io;
  std::atomic<bool> job_started{false}, job_ended{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::cancellation_signal cancel;
  std::vector<Outcome> outcomes;
  asio::co_spawn(io,
                 record(pool,
                        [&job_started, &job_ended, released] {
                          job_started = true;
                          released.wait_for(5s);
                          job_ended = true;
                          return 1;
                        },
                        outcomes),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Abandon the call only once its job runs: a job cancelled before it starts never runs.
  asio::steady_timer later(io);
  // Polls on the loop every 5 ms, so the signal is emitted from the thread that also runs the
  // coroutine; a cancellation signal must not be used from two threads at once.
  std::function<void()> abandon_once_started = [&] {
    later.expires_after(5ms);
    later.async_wait([&](auto) {
      if (!job_started) return abandon_once_started();
      cancel.emit(asio::cancellation_type::terminal);
    });
  };
  abandon_once_started();
  // Returns while the job is still held: the cancellation takes the handler and the tracked work
  // out of the waiter, so nothing keeps the loop alive.
  io.run();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(ends_with_cancelled(outcomes[0]));
  EXPECT_FALSE(job_ended);
  // The job ends only now. Its own complete() finds the handler gone and drops the value 1.
  release.set_value();
  pool.shutdown();  // waits for the running job
  EXPECT_TRUE(job_ended);
}

TEST(RunBlocking, ShutdownCancelsJobsNotStarted) {
  BlockingPool pool(1);
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io,
                   record(pool,
                          [&started, released] {
                            ++started;
                            released.wait_for(5s);
                            return 1;
                          },
                          outcomes),
                   asio::detached);
  }
  io.poll();  // both submitted: one runs on the only thread, one waits
  // Waits until the first job has left the queue; a shutdown before that would discard both.
  for (int i = 0; i < 1000 && started == 0; ++i) std::this_thread::sleep_for(1ms);
  // shutdown() blocks until the running job ends, and that job waits for this thread's release, so
  // it needs a thread of its own.
  std::thread stopper([&] { pool.shutdown(); });
  // Gives shutdown() time to empty the queue. Released earlier, the only worker could go on to the
  // second job.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  stopper.join();
  // Delivers both outcomes, which were posted to the loop after poll() had returned.
  io.run();
  EXPECT_EQ(started, 1);
  ASSERT_EQ(outcomes.size(), 2u);
  // The order of the two outcomes is not fixed by the test, so it looks up which one carries a
  // value.
  const int ran = outcomes[0] ? 0 : 1;
  EXPECT_TRUE(outcomes[ran] && *outcomes[ran] == 1);
  EXPECT_TRUE(ends_with_cancelled(outcomes[1 - ran]));

  // A stopped pool cancels at once.
  EXPECT_TRUE(ends_with_cancelled(run(io, run_blocking(pool, [] { return 0; }))));
}

TEST(BlockingPool, GrowsOnDemandAndShrinksWhenIdle) {
  BlockingPool pool(8, 30ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    pool.submit({[&, released] {
                   ++started;
                   released.wait_for(5s);
                 },
                 [] {}});
  }
  for (int i = 0; i < 500 && started < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(started, 3);
  // Three held jobs need three threads, although the limit is 8.
  EXPECT_EQ(pool.threads(), 3u);
  release.set_value();
  // Threads leave on their own once 30 ms pass without work, so the count is polled, for about a
  // second at least.
  for (int i = 0; i < 500 && pool.threads() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.threads(), 0u);
}

// The first job says finishing() and hands over; what its closure holds is dropped on its
// thread afterwards and keeps that thread there until the test has submitted the later jobs,
// each of which waits until all of them run at once.
struct HeldAfterFinishing {
  std::promise<void> submitted;
  std::shared_future<void> submitted_future = submitted.get_future().share();
  std::promise<void> handed_over;
  std::thread::id first;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t later_count = 0;
  std::vector<std::thread::id> later;  // the threads the later jobs ran on
  BlockingPool pool;                   // first to go: its threads use the members above

  void start() {
    auto handed = handed_over.get_future();
    // A shared_ptr runs its deleter even for a null pointer. The wait therefore happens when the
    // job's closure is destroyed, which the worker does after run() returns and before it looks at
    // the queue again.
    std::shared_ptr<void> hold(nullptr, [f = submitted_future](void*) { f.wait_for(5s); });
    pool.submit({[this, h = std::move(hold)] {
                   first = std::this_thread::get_id();
                   pool.finishing();
                   handed_over.set_value();
                 },
                 [] {}});
    // From here on `first` is set and the pool counts its thread as finishing, which the later
    // submits rely on.
    handed.wait();
  }
  void submit_later(std::size_t count) {
    // Set before the first submit, because the jobs compare against it as soon as they run.
    later_count = count;
    for (std::size_t i = 0; i < count; ++i) {
      pool.submit({[this] {
                     std::unique_lock lock(mutex);
                     later.push_back(std::this_thread::get_id());
                     changed.notify_all();
                     // Keeps each job on its thread until all have arrived, so one thread cannot
                     // serve two of them in turn and hide a missing thread.
                     changed.wait_for(lock, 5s, [this] { return later.size() == later_count; });
                   },
                   [] {}});
    }
    // Comes after the submits: released sooner, the first thread could already be idle, and the
    // tests would no longer cover the finishing state.
    submitted.set_value();
  }
  std::vector<std::thread::id> wait_later() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [this] { return later.size() == later_count; });
    return later;
  }
};

// One job is queued and one thread is finishing, so submit() returns without waking or starting a
// thread, and the held thread picks the job up.
TEST(BlockingPool, JobAskedForWhileTheLastOneFinishesGoesToThatThread) {
  HeldAfterFinishing held;
  held.start();
  held.submit_later(1);
  auto later = held.wait_later();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], held.first);
  EXPECT_EQ(held.pool.threads(), 1u);
}

// The first job is covered by the finishing thread. The second makes two queued against one
// finishing and none idle, so submit() starts another thread.
TEST(BlockingPool, FinishingThreadTakesOnlyOneOfTheJobsAskedFor) {
  HeldAfterFinishing held;
  held.start();
  held.submit_later(2);
  auto later = held.wait_later();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_NE(later[0], later[1]);
  EXPECT_EQ(held.pool.threads(), 2u);
}

TEST(BlockingPool, FinishingOffThePoolsThreadsChangesNothing) {
  std::promise<void> ran;
  // `other` is declared last and so destroyed first, which joins its thread while `pool`, used by
  // its job, still exists.
  BlockingPool pool, other(1);
  pool.finishing();
  // From a thread of another pool: a job for this one still starts a thread of its own.
  other.submit({[&] {
                  // This thread belongs to `other`, so the call must not count. If it did, the
                  // submit below would leave its job to a finishing thread that does not exist,
                  // and the wait at the end would time out.
                  pool.finishing();
                  pool.submit({[&] { ran.set_value(); }, [] {}});
                },
                [] {}});
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace lumetto::tools
