/*
 * Filters event names and passes good ones to the transport's deliver, and fans events out to HTTP
 * subscribers. The hub keeps one channel per subscriber under a mutex: publish builds a frame once
 * and offers it to each, and close ends them for good.
 */
#include "app/shell/events.h"

#include <algorithm>

namespace lumetto::shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Spaces and line breaks fall outside this set, so a name cannot split the event line of a
  // frame.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

void ShellApp::emit(std::string_view event, std::string_view payload_json) {
  if (!valid_event_name(event)) return;
  deliver(event, payload_json);
}

notifier::EventSink event_sink(std::shared_ptr<AppHandle> app) {
  return [app = std::move(app)](std::string_view event,
                                std::string_view payload) -> Result<void, std::string> {
    app->emit(event, payload);
    return {};
  };
}

std::shared_ptr<SseHub::Channel> SseHub::subscribe(boost::asio::any_io_executor executor) {
  auto channel = std::make_shared<Channel>(std::move(executor), 1024);
  std::lock_guard lock(mutex_);
  // Checked under the lock, so a subscriber cannot slip in behind close and wait forever.
  if (closed_) {
    channel->close();
  } else {
    channels_.push_back(channel);
  }
  return channel;
}

void SseHub::unsubscribe(const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(mutex_);
  std::erase(channels_, channel);
}

void SseHub::publish(std::string_view event, std::string_view payload_json) {
  std::string frame;
  // The 16 is the fixed text: 7 + 7 + 2 characters.
  frame.reserve(event.size() + payload_json.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ").append(payload_json).append("\n\n");
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    (void)channel->try_send(boost::system::error_code(), frame);
  }
}

void SseHub::close() {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    channels.swap(channels_);
  }
  // Closed outside the lock, on the swapped-out list.
  for (const auto& channel : channels) channel->close();
}

}  // namespace lumetto::shell
