// The HTTP mode as a person starts it: the real program, its address line on standard
// output, requests over loopback.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "core/library/test_support.h"
#include "platform/process/child_process.h"

namespace lumetto::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

// One line of the child's output, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

struct Reply {
  unsigned status = 0;
  std::string type;
  std::string body;
  std::string set_cookie;
};

class HttpMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new library::testing::TempDir();
    fs::create_directories(dir->path() / "home");
    process::Command command;
    command.program = LUMETTO_PROGRAM;
    command.args = {"--http"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("LUMETTO_DATA_DIR=") ||
          entry.starts_with("XDG_")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + (dir->path() / "home").string());
    env.push_back("LUMETTO_DATA_DIR=" + (dir->path() / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + dir->path().string());
    env.push_back(R"(LUMETTO_DIALOG_ANSWERS=["/photos/trip"])");
    command.environment = env;
    command.stderr_stream = process::Stream::Null;
    auto started = process::ChildProcess::start(command);
    ASSERT_TRUE(started) << started.error().message;
    child = new process::ChildProcess(std::move(*started));
    auto line = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no address line";
    auto address = nlohmann::json::parse(*line);
    std::string url = address["url"];
    token = address["token"];
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
    EXPECT_EQ(token.size(), 64u);
    // The cookie from the token address.
    auto reply = request(http::verb::get, "/?token=" + token, "", {});
    EXPECT_EQ(reply.status, 303u);
    cookie = reply.set_cookie.substr(0, reply.set_cookie.find(';'));
    EXPECT_NE(reply.set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(reply.set_cookie.find("SameSite=Strict"), std::string::npos);
  }

  static void TearDownTestSuite() {
    if (child != nullptr) {
      ::kill(child->pid(), SIGTERM);
      auto status = child->wait();
      EXPECT_TRUE(status && status->success()) << (status ? status->text() : "no status");
      delete child;
      child = nullptr;
    }
    EXPECT_FALSE(fs::exists(dir->path() / "data" / "mcp.json"));
    delete dir;
  }

  static Reply request(http::verb verb, const std::string& target, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers,
                       std::optional<std::string> host = std::nullopt) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host ? *host : "127.0.0.1:" + std::to_string(port));
    for (auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body(),
                 std::string(res[http::field::set_cookie])};
  }

  // A command call with the cookie.
  static Reply ipc(const std::string& name, const std::string& body = "{}",
                   std::string type = "application/json",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Cookie", cookie);
    extra.emplace_back("Content-Type", type);
    return request(http::verb::post, "/ipc/" + name, body, extra);
  }

  static inline library::testing::TempDir* dir = nullptr;
  static inline process::ChildProcess* child = nullptr;
  static inline std::string pending, token, cookie;
  static inline std::uint16_t port = 0;
};

TEST_F(HttpMode, EveryCommandNameAnswers) {
  for (const auto& command : commands::kCommandNames) {
    auto reply = ipc(std::string(command.name));
    EXPECT_TRUE(reply.status == 200 || reply.status == 400) << command.name << " " << reply.status;
    if (reply.status == 400) {
      EXPECT_EQ(reply.type, "text/plain; charset=utf-8") << command.name;
    }
  }
  EXPECT_EQ(ipc("manual_camera_available").body, "false");
  EXPECT_EQ(ipc("get_asset", R"({"id":"x"})").body, "photo not found: x");
  EXPECT_EQ(ipc("get_asset", "{}").body,
            "invalid args `id` for command `get_asset`: command get_asset missing required key id");
}

TEST_F(HttpMode, NamesAreMatchedExactly) {
  for (std::string name : {"Get_asset", "get_asset%20", "get_asse", "manual_camera_available%20",
                           "no_such_command"}) {
    EXPECT_EQ(ipc(name).status, 404u) << name;
  }
}

TEST_F(HttpMode, ArgumentTexts) {
  struct Row {
    std::string body;
    std::string text;
  };
  const Row rows[] = {
      {R"({"clientId":5})",
       "invalid args `clientId` for command `connect_google`: invalid type: integer `5`, expected "
       "a string"},
      {R"({"clientId":"id","clientSecret":[]})",
       "invalid args `clientSecret` for command `connect_google`: invalid type: sequence, expected "
       "a string"},
  };
  for (const auto& row : rows) {
    auto reply = ipc("connect_google", row.body);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, row.text);
  }
  auto raw = ipc("connect_google", "\xff\xd8", "application/octet-stream");
  EXPECT_EQ(raw.body,
            "invalid args `clientId` for command `connect_google`: command connect_google expected "
            "a value for key clientId but the IPC call used a bytes payload");
  EXPECT_EQ(ipc("connect_google", "{nope").status, 400u);
}

TEST_F(HttpMode, ListPostsWithAnEmptyObjectIsServed) {
  auto reply = ipc("list_posts", "{}");
  EXPECT_TRUE(reply.status == 200 || reply.body == commands::kNotAvailable) << reply.body;
}

TEST_F(HttpMode, CookieHostAndOriginAreChecked) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(request(http::verb::get, "/", "", {}).status, 401u);
  EXPECT_EQ(request(http::verb::post, "/ipc/manual_camera_available", "{}", {}).status, 401u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", "lumetto_token=" + std::string(64, '0')}})
                .status,
            401u);
  EXPECT_EQ(request(http::verb::get, "/?token=" + std::string(64, 'a'), "", {}).status, 401u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", cookie}}, "evil.example:" +
                                                                       std::to_string(port))
                .status,
            403u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", cookie}}, "127.0.0.1:1").status, 403u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", cookie}, {"Origin", "http://evil.example"}})
                .status,
            403u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", cookie}, {"Origin", "http://" + own}})
                .status,
            200u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", cookie}},
                    "localhost:" + std::to_string(port))
                .status,
            200u);
}

TEST_F(HttpMode, ServesThePageAndRefusesOtherPaths) {
  auto page = request(http::verb::get, "/", "", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(request(http::verb::get, "/INDEX.html", "", {{"Cookie", cookie}}).status, 404u);
  EXPECT_EQ(request(http::verb::get, "/preview/a/1", "", {{"Cookie", cookie}}).status, 404u);
}

TEST_F(HttpMode, PluginsAnswerAndPrintWhatAWindowWouldShow) {
  EXPECT_EQ(ipc("plugin:app%7Cversion").body, "\"1.0.0\"");
  EXPECT_EQ(ipc("plugin:dialog%7Copen", R"({"options":{"directory":true}})").body,
            "\"/photos/trip\"");
  auto dialog = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(10));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(nlohmann::json::parse(*dialog),
            (nlohmann::json{{"dialog", {{"directory", true}}}, {"answer", "/photos/trip"}}));
  EXPECT_EQ(ipc("plugin:opener%7Copen_url", R"({"url":"file:///etc/passwd"})").status, 400u);
  EXPECT_EQ(ipc("plugin:opener%7Copen_url", R"({"url":"https://example.com/"})").body, "null");
  auto opened = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(10));
  ASSERT_TRUE(opened);
  EXPECT_EQ(nlohmann::json::parse(*opened), (nlohmann::json{{"open_url", "https://example.com/"}}));
  EXPECT_EQ(ipc("plugin:window%7Ctheme").body, "not available on this desktop");
  EXPECT_EQ(ipc("plugin:window%7Cclose").status, 400u);  // not granted
}

TEST_F(HttpMode, EventsArriveOverTheStream) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nCookie: " + cookie + "\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string received;
  char chunk[4096];
  while (received.find(": open\n\n") == std::string::npos) {
    received.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
  EXPECT_NE(received.find("text/event-stream"), std::string::npos);
  ASSERT_EQ(ipc("import_from_google_photos").body, "null");
  while (received.find("event: google-import-finished\n") == std::string::npos) {
    received.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
  while (received.find("\n\n", received.find("event: google-import-finished")) == std::string::npos) {
    received.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
  EXPECT_NE(received.find("data: {\"ok\":null,\"error\":\"not available yet\"}\n\n"),
            std::string::npos)
      << received;
}

}  // namespace
}  // namespace lumetto::shell
