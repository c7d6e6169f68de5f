// `lumetto --http`: the same page, commands, events and previews on 127.0.0.1 only, behind a
// random token carried in a cookie, for tests and development without a display.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/shell/context.h"
#include "app/shell/dispatch.h"
#include "app/shell/events.h"
#include "app/shell/plugins.h"

namespace lumetto::shell {

// JSON lines on standard output: what a window would have shown or opened.
class JsonLines {
 public:
  explicit JsonLines(std::ostream& out) : out_(out) {}
  void print(const nlohmann::json& line);

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// The window side of the HTTP mode: events go to the event stream, opened URLs, shares and
// dialogs are printed, dialog answers come from a script (a JSON list, one per dialog).
class HttpApp final : public ShellApp, public Desktop {
 public:
  HttpApp(boost::asio::io_context& io, JsonLines& lines, nlohmann::json dialog_answers);

  SseHub& hub() { return hub_; }

  Result<void, std::string> run_on_main(std::function<void()> job) override;
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view url) override;
  Result<void, std::string> share_files(std::vector<std::filesystem::path> paths) override;
  // Answered from the same script when its next answer is a list of paths, else a cancel.
  PhotoPicker photo_picker() override;

  void choose(nlohmann::json options,
              std::function<void(Result<nlohmann::json, std::string>)> done) override;
  Result<void, std::string> reveal(const std::filesystem::path& path) override;

 protected:
  void deliver(std::string_view event, std::string_view payload_json) override;

 private:
  class ScriptedPhotos;
  nlohmann::json next_answer(bool lists_only);

  boost::asio::io_context& io_;
  JsonLines& lines_;
  SseHub hub_;
  std::mutex mutex_;
  std::deque<nlohmann::json> answers_;
  std::shared_ptr<ScriptedPhotos> photos_;
};

class HttpServer {
 public:
  // Binds 127.0.0.1:0 and starts accepting on the run time.
  static Result<std::unique_ptr<HttpServer>, std::string> start(Runtime& runtime,
                                                                Dispatcher& dispatcher,
                                                                HttpApp& app,
                                                                const context::Config& config);
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>/
  const std::string& token() const { return token_; }

  // Stops accepting and ends the event streams.
  void stop();

  struct Shared;

 private:
  HttpServer() = default;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace lumetto::shell
