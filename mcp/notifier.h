// How tool work reaches the window: one notice per call, turned into one application event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "core/edit/edit_op.h"

namespace lumetto {

namespace notifier {

// The application's event channel: an event name and its JSON payload text, delivered to
// every window and application-side listener. Callable from any thread; answers success or
// the shell's error.
using EventSink =
    std::function<Result<void, std::string>(std::string_view event, std::string_view payload)>;

struct AssetChanged {
  std::string asset_id;
  std::uint32_t version = 0;
};
struct AlbumsChanged {};
struct PostsChanged {};
struct RedrawRequest {
  std::string request_id;
  std::string asset_id;
  std::string prompt;
  std::optional<edit::Target> target;  // none: the whole photo
  edit::Provider provider = edit::Provider::Gemini;
  std::string model;
  std::string model_label;
  float estimate_usd = 0;
};
using WindowNotice = std::variant<AssetChanged, AlbumsChanged, PostsChanged, RedrawRequest>;

// Shared by the server and every request handler; keeps nothing between calls.
class WindowNotifier {
 public:
  explicit WindowNotifier(EventSink app) : app_(std::move(app)) {}
  const EventSink& app() const { return app_; }

 private:
  EventSink app_;
};

// Emits the notice's event. A failed emission is dropped: the caller's result never depends
// on whether a window is open.
void deliver(const WindowNotifier& notifier, WindowNotice notice);

// What a tool's job stored is told from the job itself, so that the window hears of it even
// when the client gives the call up while the job runs. Tests may run without a notifier.
inline void tell(const std::shared_ptr<WindowNotifier>& notifier, WindowNotice notice) {
  if (notifier) deliver(*notifier, std::move(notice));
}

// The "redraw-request" payload: the eight members in order, `target` always present.
std::string redraw_request_payload(const RedrawRequest& request);

}  // namespace notifier

namespace commands {
// "asset-changed" with {"asset_id":…,"version":…}.
Result<void, std::string> emit_asset_changed(const notifier::EventSink& app,
                                             std::string_view asset_id, std::uint32_t version);
// "model-progress" with {"name":…,"done":…,"total":…}, bytes of a model download.
Result<void, std::string> emit_model_progress(const notifier::EventSink& app, std::string_view name,
                                              std::uint64_t done, std::uint64_t total);
}  // namespace commands

}  // namespace lumetto
