#include "vesk/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumetto::vesk {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::mutex mutex;
  Error err;
  Error cause;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::thread::id calling;  // the thread running the callbacks, while it does
  bool calling_done = true;
  std::condition_variable calls_finished;

  ~State();
  void end(const Error& reason, const Error& why);
};

namespace {

// One thread ends every context whose deadline has passed. It ends itself once no context
// with a deadline is left, so a program that has let go of its contexts ends with no thread
// of ours, and a new one starts with the next deadline. Nobody waits for it: it holds
// nothing but this timer's lock, which it leaves as it returns.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer;  // lives for the whole process
    return *timer;
  }
  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mutex_);
    due_.emplace(at, std::move(state));
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }
  // A context with a deadline has gone: it may have been the one keeping the thread.
  void forget() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::erase_if(due_, [](const auto& entry) { return entry.second.expired(); });
      if (due_.empty()) {
        running_ = false;
        return;
      }
      auto first = due_.begin();
      if (Context::Clock::now() < first->first) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> state = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (auto s = state.lock()) s->end(context_deadline_exceeded(), context_deadline_exceeded());
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> due_;
  bool running_ = false;  // a thread is in run() and will see what is added
};

}  // namespace

Context::State::~State() {
  if (deadline) DeadlineTimer::instance().forget();
}

void Context::State::end(const Error& reason, const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::map<std::uint64_t, std::function<void()>> calls;
  {
    std::lock_guard lock(mutex);
    if (err) return;
    err = reason;
    cause = why ? why : reason;
    kids.swap(children);
    calls.swap(callbacks);
    calling = std::this_thread::get_id();
    calling_done = false;
  }
  for (auto& [id, f] : calls) f();
  {
    std::lock_guard lock(mutex);
    calling_done = true;
  }
  calls_finished.notify_all();
  for (auto& kid : kids) {
    if (auto k = kid.lock()) k->end(reason, why);
  }
}

Context::Context() = default;

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  if (state_) {
    child->deadline = state_->deadline;
    std::unique_lock lock(state_->mutex);
    if (state_->err) {
      Error err = state_->err, cause = state_->cause;
      lock.unlock();
      child->end(err, cause);
    } else {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  return Context(std::move(child));
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context child = with_cancel();
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
    if (Clock::now() >= deadline) {
      child.state_->end(context_deadline_exceeded(), context_deadline_exceeded());
    } else {
      DeadlineTimer::instance().add(deadline, child.state_);
    }
  }
  return child;
}

Context Context::with_timeout(Clock::duration timeout) const {
  return with_deadline(Clock::now() + timeout);
}

void Context::cancel(Error cause) const {
  if (state_) state_->end(context_canceled(), cause);
}

Error Context::err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

Error Context::cause() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::wait_for(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  return state_->calls_finished.wait_for(
      lock, timeout, [&] { return static_cast<bool>(state_->err) && state_->calling_done; });
}

Context::Registration Context::on_done(std::function<void()> f) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  if (state_->err) {
    lock.unlock();
    f();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (state_->callbacks.erase(id_) == 0 && state_->calling != std::this_thread::get_id()) {
    // Already taken for calling: wait until the call is over.
    state_->calls_finished.wait(lock, [&] { return state_->calling_done; });
  }
}

}  // namespace lumetto::vesk
