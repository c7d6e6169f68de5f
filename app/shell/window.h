// The desktop window: GtkApplication "com.fernwhistle.lumetto" with the window "main", a
// WebKitWebView showing the embedded page over the "lumetto" scheme. Everything that
// touches GTK runs on the main thread; events and answers hop there.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/commands/registry.h"
#include "app/shell/context.h"
#include "app/shell/dispatch.h"
#include "app/shell/events.h"
#include "app/shell/plugins.h"
#include "app/shell/setup.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace lumetto::shell {

// The page's origin.
inline constexpr std::string_view kPageUri = "lumetto://localhost/index.html";

class WindowShell final : public ShellApp, public Desktop {
 public:
  WindowShell(const context::Config& config, std::string invoke_key);
  ~WindowShell() override;

  // Commands go here once set; before, the scheme refuses them.
  void set_dispatcher(Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // Makes the window "main" (in `application`, or on its own when null) with the view and
  // starts loading the page. Main thread.
  GtkWindow* open(GtkApplication* application);
  WebKitWebView* view() const { return view_; }
  GtkWindow* main_window() const { return window_; }  // null once closed; main thread

  Result<void, std::string> run_on_main(std::function<void()> job) override;
  bool main_window_open() override { return open_.load(); }
  Result<void, std::string> open_url(std::string_view url) override;
  Result<void, std::string> share_files(std::vector<std::filesystem::path> paths) override;
  PhotoPicker photo_picker() override;

  void choose(nlohmann::json options,
              std::function<void(Result<nlohmann::json, std::string>)> done) override;
  Result<void, std::string> reveal(const std::filesystem::path& path) override;

  // The scheme's answer to one request; public for the C callbacks.
  struct Request;
  void serve(Request request);
  // `encoded`: the file's percent-encoded absolute path.
  void serve_asset(Request request, std::string encoded);
  const context::Config& config() const { return config_; }

 protected:
  void deliver(std::string_view event, std::string_view payload_json) override;

 private:
  void serve_picture_call(WebKitURISchemeRequest* request, const std::string& path);

  const context::Config& config_;
  std::string key_;
  Dispatcher* dispatcher_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> open_{false};
  std::unique_ptr<gtk::FilePicker> picker_;  // made on first use, on the main thread
};

// Runs the GTK main loop until the application quits; the exit status.
int run_window(const context::Config& config, std::string invoke_key,
               std::shared_ptr<const commands::Registry> registry, const app::EngineApi& engine);

}  // namespace lumetto::shell
