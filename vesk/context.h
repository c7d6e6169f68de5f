// Cancellation contexts: a tree in which cancelling a context cancels all its
// children; a context may carry a deadline, after which it ends by itself with
// "context deadline exceeded". A cancellation may carry a cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vesk/error.h"

namespace lumetto::vesk {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends.
  Context();

  // A child that ends when cancel() is called on it or when this context ends.
  Context with_cancel() const;
  // A child that also ends at the deadline (or at this context's, when earlier).
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const;

  // Ends this context and its children with "context canceled"; `cause` (when
  // given) is what cause() reports. Does nothing on an ended or background context.
  void cancel(Error cause = {}) const;

  // Empty while running, else context_canceled() or context_deadline_exceeded().
  Error err() const;
  // The cause given to cancel(), else err().
  Error cause() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or the time passes; true when it ended.
  bool wait_for(Clock::duration timeout) const;

  // Calls `f` once when the context ends (on the thread that ends it), or at once
  // when it has ended already. Dropping the registration before that withdraws it,
  // waiting for a call already under way on another thread.
  class Registration;
  [[nodiscard]] Registration on_done(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_) {}
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

 private:
  friend class Context;
  Registration(std::shared_ptr<State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace lumetto::vesk
