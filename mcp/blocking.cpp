#include "mcp/blocking.h"

#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace lumetto::tools {
namespace {

// A panic message in double quotes with the usual escapes; other text stays as it is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The pool whose thread this is, and whether its job has said finishing().
thread_local const BlockingPool* t_pool = nullptr;
thread_local bool t_finishing = false;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job.discard();
    return;
  }
  queue_.push_back(std::move(job));
  if (finishing_ >= queue_.size()) return;
  if (idle_ + finishing_ >= queue_.size() || threads_ >= max_threads_) {
    // Woken after the unlock, the worker finds the lock free instead of sleeping on it again.
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    // The thread waits for the lock before it looks at its own entry, which is filled by then.
    auto self = running_.emplace(running_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (...) {
      running_.erase(self);
      throw;
    }
    ++threads_;
  } catch (const std::system_error&) {
    // No thread to spare: a running one takes the job later; with none, nobody would.
    if (threads_ == 0) {
      Job lost = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      lost.discard();
    }
  }
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  t_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.run();
    job = {};  // the job's captured handles go before the thread counts as idle
    lock.lock();
    if (t_finishing) {
      t_finishing = false;
      --finishing_;
    }
  }
  std::thread previous = std::exchange(ended_last_, std::move(*self));
  running_.erase(self);
  --threads_;
  lock.unlock();
  ended_.notify_all();
  if (previous.joinable()) previous.join();
}

void BlockingPool::shutdown() {
  std::deque<Job> discarded;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    discarded.swap(queue_);
  }
  wake_.notify_all();
  for (Job& job : discarded) job.discard();
  discarded.clear();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return threads_ == 0; });
  std::thread last = std::move(ended_last_);
  lock.unlock();
  // The last thread joins the one before it, and so on down the chain.
  if (last.joinable()) last.join();
}

void BlockingPool::finishing() {
  if (t_pool != this || t_finishing) return;
  std::lock_guard lock(mutex_);
  ++finishing_;
  t_finishing = true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string panicked_text(std::uint64_t task, const std::exception_ptr& error) {
  std::string text = "task " + std::to_string(task) + " panicked";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text += " with message " + debug_quoted(e.what());
  } catch (const std::string& message) {
    text += " with message " + debug_quoted(message);
  } catch (const char* message) {
    text += " with message " + debug_quoted(message);
  } catch (...) {
  }
  return text;
}

std::string cancelled_text(std::uint64_t task) {
  return "task " + std::to_string(task) + " was cancelled";
}

}  // namespace lumetto::tools
