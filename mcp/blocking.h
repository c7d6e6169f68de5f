// The tool server's blocking pool and the one way a tool hands it work. A tool's coroutine
// never blocks its worker: it suspends until the job's outcome is posted back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error/core_error.h"

namespace lumetto::tools {

// Threads are started when a job finds none idle (up to `max_threads`, then jobs queue) and
// end after `keep_alive` without work. Every thread is joined, by the next one to end or by
// shutdown(), so none outlives the pool: a thread's exit frees its thread-local state (OpenSSL
// keeps some per thread), and a program that returns from main has no pool thread left.
class BlockingPool {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> discard;  // called instead of run when the pool stops first
  };

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on a pool thread, or discards it when the pool is stopping or cannot start
  // its first thread.
  void submit(Job job);

  // Takes no more jobs, discards the ones not started and joins every thread.
  void shutdown();

  // Said by a job on one of this pool's threads just before it hands its outcome over: the
  // waiting side often submits its next job at once, and this thread, about to look for work,
  // takes it rather than another thread being woken or started. Does nothing elsewhere.
  void finishing();

  std::size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> queue_;
  std::list<std::thread> running_;
  std::thread ended_last_;  // the thread that ended last, joined by the next one or shutdown()
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t finishing_ = 0;  // threads past finishing() that have not looked at the queue since
  bool stopping_ = false;
};

// A process-wide number for each job, as the join failure texts show it.
std::uint64_t next_task_id();

// "task 7 panicked with message \"boom\"", "task 7 panicked", "task 7 was cancelled".
std::string panicked_text(std::uint64_t task, const std::exception_ptr& error);
std::string cancelled_text(std::uint64_t task);

namespace detail {

template <class R>
struct Unwrap {
  using type = R;
};
template <class T>
struct Unwrap<CoreResult<T>> {
  using type = T;
};

// The outcome of one job: filled once, on the pool or by a cancellation, and handed to the
// waiting coroutine once.
template <class T, class Handler>
struct Waiter {
  using Outcome = Result<T, std::string>;
  std::mutex mutex;
  std::optional<Handler> handler;
  boost::asio::any_io_executor work;  // keeps the run time's loop alive while the job runs

  void complete(Outcome outcome) {
    std::optional<Handler> taken;
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      taken.emplace(std::move(*handler));
      handler.reset();
      executor = std::move(work);
    }
    auto target = boost::asio::get_associated_executor(*taken, executor);
    boost::asio::post(target, [h = std::move(*taken), o = std::move(outcome)]() mutable {
      std::move(h)(std::move(o));
    });
  }
};

}  // namespace detail

// Runs `closure` on the pool. Its value, or the display text of the core error it returned,
// or the join failure text when it threw or never ran. A coroutine cancelled while it waits
// resumes with the "was cancelled" text; the job still runs to its end and its outcome is
// dropped.
template <class F, class R = std::invoke_result_t<F&>, class T = typename detail::Unwrap<R>::type>
boost::asio::awaitable<Result<T, std::string>> run_blocking(BlockingPool& pool, F closure) {
  using Outcome = Result<T, std::string>;
  const std::uint64_t task = next_task_id();
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&pool, task, executor](auto handler, F job) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<detail::Waiter<T, Handler>>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    waiter->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    waiter->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([waiter, task](boost::asio::cancellation_type) {
        waiter->complete(Outcome(fail(cancelled_text(task))));
      });
    }
    auto shared_job = std::make_shared<F>(std::move(job));
    pool.submit(BlockingPool::Job{
        [&pool, waiter, shared_job, task] {
          std::optional<Outcome> outcome;
          try {
            if constexpr (std::is_same_v<R, T>) {
              outcome.emplace((*shared_job)());
            } else {
              R value = (*shared_job)();
              if (value) {
                outcome.emplace(std::move(*value));
              } else {
                outcome.emplace(fail(error::core_error_text(value.error())));
              }
            }
          } catch (...) {
            outcome.emplace(fail(panicked_text(task, std::current_exception())));
          }
          pool.finishing();
          waiter->complete(std::move(*outcome));
        },
        [waiter, task] { waiter->complete(Outcome(fail(cancelled_text(task)))); }});
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Outcome)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(closure));
}

}  // namespace lumetto::tools
