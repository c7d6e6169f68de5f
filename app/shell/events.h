// The one way events leave the program: the name filter, then the window or the HTTP mode's
// event stream. Commands, the tool server and the engine bridge all send through it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/commands/app_handle.h"
#include "mcp/notifier.h"

namespace lumetto::shell {

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

// The transports implement deliver; emit drops names outside the filter.
class ShellApp : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload_json) final;

 protected:
  // Called from any thread; failures are dropped by the implementation.
  virtual void deliver(std::string_view event, std::string_view payload_json) = 0;
};

// The tool server's view of the same sink; a send never fails for its caller.
notifier::EventSink event_sink(std::shared_ptr<AppHandle> app);

// The HTTP mode's server-sent events: every subscriber gets every event as one
// "event: <name>\ndata: <payload>\n\n" frame.
class SseHub {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  std::shared_ptr<Channel> subscribe(boost::asio::any_io_executor executor);
  void unsubscribe(const std::shared_ptr<Channel>& channel);
  // A subscriber that has fallen 1024 frames behind loses the new frame.
  void publish(std::string_view event, std::string_view payload_json);
  // Ends every stream; later subscribers are closed at once.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_;
  bool closed_ = false;
};

}  // namespace lumetto::shell
