// Pending redraw approvals: the redraw tool waits under a request id until the window's
// answer_redraw command answers it, or the answer time passes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lumetto::approvals {

class Approvals;

// One registered request. Its wait ends with the answer, or with none when the time ran
// out; the entry is removed when the wait ends or the guard goes, whichever comes first, so
// a late answer finds nothing.
class Pending {
 public:
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending();

  boost::asio::awaitable<std::optional<bool>> wait(std::chrono::milliseconds answer_time);

 private:
  friend class Approvals;
  struct Slot;
  Pending(std::shared_ptr<Approvals> approvals, std::string request_id,
          std::shared_ptr<Slot> slot);
  void forget();

  std::shared_ptr<Approvals> approvals_;
  std::string request_id_;
  std::shared_ptr<Slot> slot_;
};

class Approvals : public std::enable_shared_from_this<Approvals> {
 public:
  // Registers the id before the request is announced, so no answer can come first. The
  // wait runs on `executor`.
  Pending expect(std::string request_id, boost::asio::any_io_executor executor);

  // What the answer_redraw command does: takes the entry out and hands it the answer. True
  // when a waiting tool received it; false when there was none or it stopped waiting.
  bool answer(std::string_view request_id, bool yes);

  std::size_t pending() const;

 private:
  friend class Pending;
  void remove(const std::string& request_id, const Pending::Slot* slot);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Pending::Slot>, std::less<>> entries_;
};

}  // namespace lumetto::approvals
