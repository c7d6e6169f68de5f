/*
 * Queues messages under one mutex and counts the live senders, so the receiver can tell an empty
 * queue from a finished channel. pick_channel() builds both ends over one shared ChannelState. A
 * send or a departing sender wakes the receiver, which takes messages in order and sees the end
 * only after the queue is drained.
 */
#include "core/sources/pick_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace lumetto::apple_photos {

struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PickMessage> queue;
  std::size_t senders = 0;
};

PickSender::PickSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

PickSender::PickSender(const PickSender& other) : PickSender(other.state_) {}

PickSender& PickSender::operator=(const PickSender& other) {
  if (this != &other) {
    PickSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Takes over the other sender's place in the count, so senders stays as it is.
PickSender::PickSender(PickSender&& other) noexcept : state_(std::move(other.state_)) {}

PickSender& PickSender::operator=(PickSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PickSender::~PickSender() { release(); }

void PickSender::release() {
  // A moved-from sender holds no state and has no place in the count to give up.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->changed.notify_all();
  state_.reset();
}

void PickSender::send(PickMessage message) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(message));
  }
  state_->changed.notify_one();
}

std::optional<PickMessage> PickReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // The wait ended with nothing queued, so senders is 0 and no message can follow.
  if (state_->queue.empty()) return {};
  PickMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::variant<PickMessage, PickReceiver::Ended> PickReceiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // wait_for returns the predicate's last value, so false means the limit passed with the queue
  // empty and a sender still alive.
  if (!state_->changed.wait_for(lock, limit,
                                [&] { return !state_->queue.empty() || state_->senders == 0; })) {
    return Ended::TimedOut;
  }
  if (state_->queue.empty()) return Ended::Closed;
  PickMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::pair<PickSender, PickReceiver> pick_channel() {
  auto state = std::make_shared<ChannelState>();
  return {PickSender(state), PickReceiver(state)};
}

}  // namespace lumetto::apple_photos
