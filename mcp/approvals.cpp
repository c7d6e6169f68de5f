/*
 * Lets a coroutine wait for a yes or no that another thread may give under a request id. `expect`
 * registers a one-answer channel in a map and returns a `Pending` sharing it; `answer` takes the
 * entry out and sends into the channel, while `wait` races it against a timer. The mutex guards
 * the map alone, and an entry goes away when it is answered, timed out or its `Pending` is
 * destroyed.
 */
#include "mcp/approvals.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumetto::approvals {

namespace asio = boost::asio;

// The one-shot channel of one request: room for exactly one answer.
struct Pending::Slot {
  // Capacity 1 lets an answer be stored before anybody waits, so `answer` may come ahead of
  // `wait`.
  explicit Slot(asio::any_io_executor executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel;
};

Pending::Pending(std::shared_ptr<Approvals> approvals, std::string request_id,
                 std::shared_ptr<Slot> slot)
    : approvals_(std::move(approvals)), request_id_(std::move(request_id)), slot_(std::move(slot)) {}

Pending::~Pending() { forget(); }

void Pending::forget() {
  if (approvals_ && slot_) approvals_->remove(request_id_, slot_.get());
}

asio::awaitable<std::optional<bool>> Pending::wait(std::chrono::milliseconds answer_time) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<bool> answer;
  // Without a slot there is nothing to wait for, and the result is empty at once.
  if (!slot_) co_return answer;
  asio::steady_timer timer(co_await asio::this_coro::executor, answer_time);
  // The first to finish cancels the other. as_tuple delivers errors as values, so a cancelled or
  // closed operation ends the race instead of throwing.
  auto ended = co_await (slot_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 0) {
    auto [error, yes] = std::get<0>(ended);
    if (!error) answer = yes;
  }
  // Once the entry is gone no answer can arrive; one that came just before is still taken.
  forget();
  if (!answer) {
    // Covers an answer sent between the timer's end and the removal of the entry, for which
    // `answer` has already returned true.
    slot_->channel.try_receive([&answer](boost::system::error_code error, bool yes) {
      if (!error) answer = yes;
    });
  }
  co_return answer;
}

Pending Approvals::expect(std::string request_id, asio::any_io_executor executor) {
  auto slot = std::make_shared<Pending::Slot>(std::move(executor));
  {
    std::lock_guard lock(mutex_);
    // A repeated id replaces the earlier entry, whose `Pending` can then no longer be answered and
    // runs into its timeout. The id is copied here because it is moved into the result below.
    entries_.insert_or_assign(request_id, slot);
  }
  return Pending(shared_from_this(), std::move(request_id), std::move(slot));
}

bool Approvals::answer(std::string_view request_id, bool yes) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(request_id);
  if (found == entries_.end()) return false;
  std::shared_ptr<Pending::Slot> slot = std::move(found->second);
  // Finding and erasing under one lock means that a second answer to the same id finds nothing and
  // returns false.
  entries_.erase(found);
  return slot->channel.try_send(boost::system::error_code{}, yes);
}

std::size_t Approvals::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void Approvals::remove(const std::string& request_id, const Pending::Slot* slot) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(request_id);
  // Comparing the slot keeps an older `Pending` from removing a newer entry registered under the
  // same id.
  if (found != entries_.end() && found->second.get() == slot) entries_.erase(found);
}

}  // namespace lumetto::approvals
