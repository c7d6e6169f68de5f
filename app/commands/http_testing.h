// Test fixture: every command of the app behind the HTTP mode's server and dispatcher, in
// this process, over a test's AppState; calls and the event stream go over loopback.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/all.h"
#include "app/shell/context.h"
#include "app/shell/dispatch.h"
#include "app/shell/http_mode.h"
#include "core/http/client.h"

namespace lumetto::commands::testing {

// Text written by one thread and read by another.
class SharedText final : public std::streambuf {
 public:
  void append(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    text_.append(chunk);
  }
  // Returns a copy taken under the lock, so the caller can search it while the writer keeps
  // appending.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits at most a minute for `needle` to be there `count` times.
  bool wait_for(std::string_view needle, std::size_t count = 1) const {
    // 6000 rounds of 10 ms give the minute, not counting the time spent copying and searching.
    // Each round rescans the whole text, so a needle that arrives split over two chunks is still
    // found.
    for (int i = 0; i < 6000; ++i) {
      const std::string now = text();
      std::size_t seen = 0;
      // The search resumes one character after the last hit, so overlapping matches count too:
      // "aa" is seen twice in "aaa".
      for (auto at = now.find(needle); at != std::string::npos; at = now.find(needle, at + 1)) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 protected:
  // No put area is ever set, so a single character written through an ostream lands here and
  // becomes visible to readers at once, without a flush.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) append(std::string(1, traits_type::to_char_type(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Brings the whole stack up in the constructor and takes it down in the destructor. A failed setup
// step records a test failure and returns early, leaving the later members empty; call() and the
// destructor both cope with that state.
class HttpModeServer {
 public:
  // `dialog_answers`: the scripted answers of the mode's dialogs and photo picker.
  explicit HttpModeServer(std::shared_ptr<app::AppState> state,
                          nlohmann::json dialog_answers = nlohmann::json::array())
      : app_(std::make_shared<shell::HttpApp>(runtime_.io(), lines_, std::move(dialog_answers))) {
    auto config = context::generate();
    EXPECT_TRUE(config) << config.error();
    if (!config) return;
    config_ = std::move(*config);
    register_all(*registry_);
    dispatcher_ = std::make_unique<shell::Dispatcher>(registry_, runtime_, app_);
    dispatcher_->set_state(std::move(state));
    auto server = shell::HttpServer::start(runtime_, *dispatcher_, *app_, config_);
    EXPECT_TRUE(server) << server.error();
    if (!server) return;
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());

    auto client = http::Client::create();
    EXPECT_TRUE(client);
    if (!client) return;
    client_.emplace(std::move(*client));
    http::Request landing;
    landing.url = base_ + "/?token=" + server_->token();
    // With redirects followed, the head returned could be that of a later page, without the
    // set-cookie header read below.
    landing.max_redirects = 0;
    landing.timeout = std::chrono::seconds(10);
    auto landed = client_->send(landing);
    EXPECT_TRUE(landed && landed->head.header("set-cookie"));
    if (!landed || !landed->head.header("set-cookie")) return;
    cookie_ = std::string(*landed->head.header("set-cookie"));
    // Keeps only the name=value pair: "a=b; Path=/" becomes "a=b". Without a ';', find gives npos
    // and the whole text stays.
    cookie_ = cookie_.substr(0, cookie_.find(';'));

    // The stream occupies its own thread and client, leaving client_ free for calls. base_ and
    // cookie_ are read here without a lock, so they must be final before this point.
    stream_ = std::jthread([this](std::stop_token stop) {
      auto sse = http::Client::create();
      if (!sse) return;
      http::Request r;
      r.url = base_ + "/events";
      r.headers = {{"Cookie", cookie_}};
      r.stop = stop;
      (void)sse->stream(r, [this](const http::Head&, std::string_view chunk) {
        events_.append(chunk);
        return true;
      });
    });
    // Holds the constructor until the stream has delivered its opening text, so that a test's
    // first call does not run ahead of the subscription.
    EXPECT_TRUE(events_.wait_for(": open"));
  }

  ~HttpModeServer() {
    if (server_) server_->stop();
    // Not joinable when the constructor returned before starting the thread.
    if (stream_.joinable()) {
      stream_.request_stop();
      stream_.join();
    }
    runtime_.stop();
  }

  const std::string& base() const { return base_; }
  const std::string& cookie() const { return cookie_; }
  // The event stream as received, "event: <name>\ndata: <payload>\n\n" per event.
  const SharedText& events() const { return events_; }
  // The mode's printed lines (opened pages, dialogs, picks).
  const SharedText& printed() const { return printed_; }

  // A status of 0 means no HTTP reply was had; body then holds a short reason instead of a
  // response.
  struct Reply {
    unsigned status = 0;
    std::string type;
    std::string body;
  };
  // POST /ipc/<name> with the arguments, as the page sends it.
  Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    if (!client_) return {0, "", "no client"};
    http::Request post;
    post.method = "POST";
    post.url = base_ + "/ipc/" + name;
    post.headers = {{"Cookie", cookie_}, {"Content-Type", "application/json"}};
    post.body = args.dump();
    post.timeout = std::chrono::seconds(60);
    auto reply = client_->send(post);
    if (!reply) return {0, "", "failed"};
    const auto type = reply->head.header("content-type");
    return {static_cast<unsigned>(reply->head.status), type ? std::string(*type) : "", reply->body};
  }
  // The same call as "<status> <body>".
  std::string ipc(const std::string& name, const nlohmann::json& args) {
    const Reply reply = call(name, args);
    // A 200 reply with body null gives "200 null", while a failed send gives just "failed", with
    // no number in front.
    return reply.status == 0 ? reply.body : std::to_string(reply.status) + " " + reply.body;
  }

  // The n-th page the mode printed as opened.
  std::string opened_url(std::size_t n) const {
    // n counts from 1. A timeout only records a failure; the loop then runs on what was printed
    // and yields the last page found, or an empty string if there was none.
    EXPECT_TRUE(printed_.wait_for("{\"open_url\":", n));
    std::istringstream text(printed_.text());
    std::string line, url;
    for (std::size_t seen = 0; seen < n && std::getline(text, line);) {
      if (line.starts_with("{\"open_url\":")) {
        url = nlohmann::json::parse(line)["open_url"];
        ++seen;
      }
    }
    return url;
  }

 private:
  // Declaration order matters from here on: app_ is built from runtime_ and lines_, and lines_
  // writes through out_ into printed_, so each must come after what it uses.
  shell::Runtime runtime_{2};
  SharedText printed_;
  std::ostream out_{&printed_};
  shell::JsonLines lines_{out_};
  std::shared_ptr<shell::HttpApp> app_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  context::Config config_;
  std::unique_ptr<shell::Dispatcher> dispatcher_;
  std::unique_ptr<shell::HttpServer> server_;
  std::optional<http::Client> client_;
  std::string base_, cookie_;
  // Declared before stream_, so it outlives the thread that appends to it.
  SharedText events_;
  std::jthread stream_;
};

}  // namespace lumetto::commands::testing
