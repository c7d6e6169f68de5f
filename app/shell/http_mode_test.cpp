// The HTTP mode as a person starts it: the real program, its address line on standard
// output, requests over loopback.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "base/testing/checkout.h"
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
  // The deadline is taken once, so a line that arrives in several small reads still has to fit
  // into one `limit`; the steady clock keeps it unmoved by changes of the wall clock.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Text left over from earlier calls is looked at before the clock or the pipe, since one read
    // can bring several lines. With `pending` holding "a\nb\nc" this call returns "a" and leaves
    // "b\nc"; the next returns "b" without touching the pipe.
    auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Leaving at zero or below also keeps a negative timeout away from poll, which would take it
    // as waiting forever.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted call both go back to the top, where the deadline decides
    // whether to wait again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // End of output or a read error means no further line; an unfinished one stays in `pending`.
    if (got <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

// The parts of a response the tests compare, copied out of the Beast message so that they outlive
// it. A header the server did not send becomes an empty string, which is how a test checks that it
// is absent.
struct Reply {
  unsigned status = 0;
  std::string type;
  std::string body;
  std::string set_cookie;
  std::string cache_control;
};

// Starts the program once for the whole suite; the tests then talk to that one process. The
// library, the trash and the unread output lines therefore carry over from test to test, so a test
// that changes a photo should use an id of its own, as "edited", "wire" and "clip" do.
class HttpMode : public ::testing::Test {
 protected:
  // Seeds a temporary library, starts the program on it, reads the address line for port and
  // token, then trades the token for the cookie. `request` needs `port` and `ipc` needs `cookie`,
  // so neither works before the step that sets it.
  static void SetUpTestSuite() {
    dir = new library::testing::TempDir();
    fs::create_directories(dir->path() / "home");
    seed_library(dir->path());
    process::Command command;
    command.program = lumetto::checkout::binary_dir() + "/app/lumetto";
    command.args = {"--http"};
    std::vector<std::string> env;
    // The caller's environment is passed on without its home, data directory and XDG entries, and
    // the test's own values are appended below. Leaving the old entries in would put two values of
    // one name in the list and could lead the program to the user's real library.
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
    // The script holds a single answer, which the plugin test's folder dialog uses. Another test
    // that opens a dialog needs its own entry, in the order the dialogs are opened.
    env.push_back(R"(LUMETTO_DIALOG_ANSWERS=["/photos/trip"])");
    env.push_back("LUMETTO_UPDATE_URL=https://127.0.0.1:9/updates/latest.json");  // refused at once
    command.environment = env;
    // Nothing here reads the child's error output, and a pipe that nobody drains can fill up and
    // block the writer.
    command.stderr_stream = process::Stream::Null;
    auto started = process::ChildProcess::start(command);
    ASSERT_TRUE(started) << started.error().message;
    child = new process::ChildProcess(std::move(*started));
    // The first line the program prints must be the JSON object with `url` and `token`. The long
    // limit covers a slow start; a quick one returns as soon as the line is there.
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
    // `request` follows no redirect, so the 303 and its Set-Cookie header are seen here directly.
    EXPECT_EQ(reply.status, 303u);
    // A client sends back just the name and value, so everything from the first semicolon on, the
    // attributes, is cut off.
    cookie = reply.set_cookie.substr(0, reply.set_cookie.find(';'));
    EXPECT_NE(reply.set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(reply.set_cookie.find("SameSite=Strict"), std::string::npos);
  }

  // Asks the program to end with SIGTERM and expects a successful exit, so the program has to
  // handle the signal and shut down in order; dying from it would fail here. `child` is null when
  // the start failed, and then there is nothing to stop.
  static void TearDownTestSuite() {
    if (child != nullptr) {
      ::kill(child->pid(), SIGTERM);
      // Waiting comes before the file check below, because until the process has ended it may
      // still be changing its data directory.
      auto status = child->wait();
      EXPECT_TRUE(status && status->success()) << (status ? status->text() : "no status");
      delete child;
      child = nullptr;
    }
    EXPECT_FALSE(fs::exists(dir->path() / "data" / "mcp.json"));
    delete dir;
  }

  // Photos with and without a saved version, all of one small JPEG.
  static void seed_library(const fs::path& root) {
    const fs::path photo = root / "photo.jpg";
    // The picture is made by ImageMagick at a fixed path, so the machine running the tests needs
    // it there. The 320x200 must agree with the width and height in the rows below.
    ASSERT_EQ(std::system(("/usr/bin/convert -size 320x200 gradient:red-blue " + photo.string())
                              .c_str()),
              0);
    auto library = library::testing::open_library(root / "data");
    library::testing::insert_asset(*library, {.id = "p1", .path = photo.string(), .width = 320,
                                              .height = 200});
    // Trashed by the preview test itself (other tests empty the trash).
    library::testing::insert_asset(*library, {.id = "p2", .path = photo.string(), .width = 320,
                                              .height = 200});
    library::testing::insert_asset(*library, {.id = "p3", .path = photo.string(), .width = 320,
                                              .height = 200});
    // p3 gets a saved version 1, a quarter turn, so that its original (v0) and its newest version
    // (v1) are different pictures; p1 and p2 have no saved version and stay at v0.
    library::testing::insert_edit(*library, "p3", 1, R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
    // A video longer than one piece of a sent file; its bytes are all that is read of it.
    std::string clip;
    // 614400 bytes with a pattern that shows a wrong offset. `i * 31` repeats every 256 bytes, and
    // `i / 4096` shifts the values by one from block to block: byte 0 is 0, byte 4096 is 1. With
    // 150 blocks, fewer than the 256 values of a byte, the same place in two blocks never holds
    // the same value.
    for (int i = 0; i < 600 * 1024; ++i) clip.push_back(static_cast<char>(i * 31 + i / 4096));
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before its row is inserted.
    std::ofstream(clip_path(root), std::ios::binary) << clip;
    library::testing::insert_asset(*library, {.id = "v1", .kind = "video",
                                              .path = clip_path(root).string(), .width = 320,
                                              .height = 200, .duration_ms = 1000});
  }

  // Resolving links in the root gives one spelling of the path for both the library row and the
  // address the video test asks for. The root must exist, or canonical throws; the clip itself
  // need not exist yet.
  static fs::path clip_path(const fs::path& root) { return fs::canonical(root) / "clip.mp4"; }

  // Where the program keeps its rendered previews, as `<id>/v<version>_<size>.jpg`. The tests
  // compare answers with these files byte for byte.
  static fs::path renders() { return dir->path() / "data" / "renders"; }

  // Sends one request over a new connection and waits for the whole answer. The Beast and Asio
  // calls used here take no error code, so a refused connection or a broken answer throws and
  // fails the test. It reads the shared `port` without changing it, which lets several threads
  // call it at once.
  static Reply request(http::verb verb, const std::string& target, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers,
                       std::optional<std::string> host = std::nullopt) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    // The port belongs to the Host value, since the server checks it too; `host` replaces the
    // whole value for the tests of that check.
    req.set(http::field::host, host ? *host : "127.0.0.1:" + std::to_string(port));
    for (auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body(),
                 std::string(res[http::field::set_cookie]),
                 std::string(res[http::field::cache_control])};
  }

  // A command call with the cookie.
  static Reply ipc(const std::string& name, const std::string& body = "{}",
                   std::string type = "application/json",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    // These go after the caller's headers, and `request` uses set, where a later value replaces an
    // earlier one of the same name. A Cookie or Content-Type in `extra` therefore has no effect;
    // use `type` for the latter and `request` for calls without the cookie.
    extra.emplace_back("Cookie", cookie);
    extra.emplace_back("Content-Type", type);
    // The name goes into the target as it is, so a caller has to percent-encode it: a plugin call
    // is written "plugin:app%7Cversion", where %7C is the bar.
    return request(http::verb::post, "/ipc/" + name, body, extra);
  }

  // Pointers, so that the suite's set-up and tear-down decide when the directory and the process
  // come and go, not static initialization.
  static inline library::testing::TempDir* dir = nullptr;
  static inline process::ChildProcess* child = nullptr;
  // `pending` has to be shared like the pipe itself: one read may take in lines that a later test
  // is to see.
  static inline std::string pending, token, cookie;
  static inline std::uint16_t port = 0;
};

// Calls each registered name with an empty object. A command may succeed or complain about its
// arguments, but a 404 would mean a listed name that nothing answers. The calls really run against
// the shared library, so they can change it for the tests that follow.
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

// Neither case, a trailing encoded space nor a missing last letter may be smoothed over on the way
// to the command table.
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
  // The first row has a wrong clientId and no clientSecret, and the answer speaks of clientId
  // alone. The second gives a good clientId so that the complaint is about clientSecret.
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
  // A body sent as bytes is not tried as JSON; a command that wants named arguments gets a message
  // of its own for it. JSON that does not parse, below, is checked by status alone.
  auto raw = ipc("connect_google", "\xff\xd8", "application/octet-stream");
  EXPECT_EQ(raw.body,
            "invalid args `clientId` for command `connect_google`: command connect_google expected "
            "a value for key clientId but the IPC call used a bytes payload");
  EXPECT_EQ(ipc("connect_google", "{nope").status, 400u);
}

// The data directory is fresh, so no AI service has been chosen and the command refuses. The
// Korean text also shows that UTF-8 passes unchanged in the answer.
TEST_F(HttpMode, ChatRefusalReachesThePage) {
  auto reply = ipc("chat_send", R"({"text":"밝게 해 줘"})");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "대화에 쓸 AI 서비스를 먼저 골라 주세요.");
}

TEST_F(HttpMode, ListPostsWithAnEmptyObjectIsServed) {
  auto reply = ipc("list_posts", "{}");
  // Both a list and the "not available" refusal pass; what must not come back is a complaint about
  // missing arguments.
  EXPECT_TRUE(reply.status == 200 || reply.body == commands::kNotAvailable) << reply.body;
}

// A missing or wrong cookie or token gives 401, a foreign Host or Origin gives 403 even with the
// right cookie. A request without an Origin header is let through, as the other tests' calls show.
TEST_F(HttpMode, CookieHostAndOriginAreChecked) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(request(http::verb::get, "/", "", {}).status, 401u);
  EXPECT_EQ(request(http::verb::post, "/ipc/manual_camera_available", "{}", {}).status, 401u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", "lumetto_token=" + std::string(64, '0')}})
                .status,
            401u);
  // As long as the real token, 64 characters, so it has to be refused for its content and not for
  // its length.
  EXPECT_EQ(request(http::verb::get, "/?token=" + std::string(64, 'a'), "", {}).status, 401u);
  EXPECT_EQ(request(http::verb::get, "/", "", {{"Cookie", cookie}}, "evil.example:" +
                                                                       std::to_string(port))
                .status,
            403u);
  // The right address with another port is still a foreign host.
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
  // Paths are case-sensitive, and a path that leads nowhere is answered as a photo that was not
  // found, named by the whole path.
  auto other = request(http::verb::get, "/INDEX.html", "", {{"Cookie", cookie}});
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "photo not found: /INDEX.html");
  // Everything after "/preview/" is taken as the id, slashes included.
  EXPECT_EQ(request(http::verb::get, "/preview/a/1", "", {{"Cookie", cookie}}).body,
            "photo not found: a/1");
}

// Reads the file as bytes. One that cannot be opened gives an empty string, so a caller comparing
// against it should first make sure it is not empty.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether djpeg reads the bytes as one whole JPEG.
bool whole_jpeg(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  // The picture goes to /dev/null and errors join the pipe, so whatever is read below is a
  // complaint from djpeg, for example about a file that ends early.
  const std::string command = "/usr/bin/djpeg -outfile /dev/null " + scratch.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char chunk[256];
  std::string output;
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  // pclose stands first so that it runs, and the pipe is closed, whatever was printed. A warning
  // counts as failure just as a bad exit status does.
  return ::pclose(pipe) == 0 && output.empty();
}

// Each row pairs an address with the cache file its answer must equal, which shows the size and
// version the server chose. An unusable size falls back to 400: 4294967296, for one, is one more
// than 32 bits hold. A size of 1 is raised to 64.
TEST_F(HttpMode, PreviewsPickTheirPictureFromPathAndQuery) {
  struct Row {
    std::string target;
    std::string file;  // the cache file under renders/ the answer must equal; empty: a 404
    std::string text;  // the 404's body
  };
  // The last of repeated keys counts: size=90&size=100 gives 100, and at=0&at=x gives the newest
  // version because x is no number, while at=x&at=0 gives v0. For `original`, 1 selects v0 but
  // "true" and "1x" do not. `deleted=1` finds photos in the trash and no others, and not together
  // with original=1.
  const Row rows[] = {
      {"/preview/p1", "p1/v0_400.jpg", ""},
      {"/preview/p1?size=abc", "p1/v0_400.jpg", ""},
      {"/preview/p1?size=-5", "p1/v0_400.jpg", ""},
      {"/preview/p1?size=+", "p1/v0_400.jpg", ""},
      {"/preview/p1?size=4294967296", "p1/v0_400.jpg", ""},
      {"/preview/p1?size=%34%30%30", "p1/v0_400.jpg", ""},
      {"/preview/p1?size=+512", "p1/v0_512.jpg", ""},
      {"/preview/p1?size=90&size=100&v=3", "p1/v0_100.jpg", ""},
      {"/preview/p1?size=1", "p1/v0_64.jpg", ""},
      {"/preview/p3?size=200", "p3/v1_200.jpg", ""},
      {"/preview/p3?size=200&at=0&at=x", "p3/v1_200.jpg", ""},
      {"/preview/p3?size=200&at=x&at=0", "p3/v0_200.jpg", ""},
      {"/preview/p3?size=201&at=+1", "p3/v1_201.jpg", ""},
      {"/preview/p3?size=200&original=1", "p3/v0_200.jpg", ""},
      {"/preview/p3?size=202&original=true", "p3/v1_202.jpg", ""},
      {"/preview/p3?size=203&original=1x", "p3/v1_203.jpg", ""},
      {"/preview/p3?at=7", "", "invalid edit: this photo has no version 7; see its edit history"},
      {"/preview/p2?size=210&deleted=1", "p2/v0_210.jpg", ""},
      {"/preview/p2?size=211&original=true&deleted=1", "p2/v0_211.jpg", ""},
      {"/preview/p2", "", "photo not found: p2"},
      {"/preview/p2?original=1&deleted=1", "", "photo not found: p2"},
      {"/preview/p1?deleted=1", "", "photo not found: p1"},
      {"/preview/", "", "photo not found: "},
      {"/preview", "", "photo not found: /preview"},
      {"/Preview/p1", "", "photo not found: /Preview/p1"},
      {"/preview/../p1", "", "photo not found: ../p1"},
      {"/preview/..%2Fp1", "", "photo not found: ..%2Fp1"},
      {"/preview/p1/../../library.db", "", "photo not found: p1/../../library.db"},
  };
  // p2 has to be in the trash before the rows run, since they expect it to be found with deleted=1
  // and missing without.
  ASSERT_EQ(ipc("delete_asset", R"({"id":"p2"})").status, 200u);
  for (const Row& row : rows) {
    auto reply = request(http::verb::get, row.target, "", {{"Cookie", cookie}});
    if (row.file.empty()) {
      EXPECT_EQ(reply.status, 404u) << row.target;
      EXPECT_EQ(reply.type, "text/plain") << row.target;
      // A failure carries no cache header, unlike a picture, which may be kept for 31536000
      // seconds, or 365 days.
      EXPECT_EQ(reply.cache_control, "") << row.target;
      EXPECT_EQ(reply.body, row.text) << row.target;
      continue;
    }
    EXPECT_EQ(reply.status, 200u) << row.target << " " << reply.body;
    EXPECT_EQ(reply.type, "image/jpeg") << row.target;
    EXPECT_EQ(reply.cache_control, "private, max-age=31536000, immutable") << row.target;
    // The file is read after the answer has arrived, because the request itself may be what
    // creates it.
    EXPECT_EQ(reply.body, file_text(renders() / row.file)) << row.target;
  }
  auto post = request(http::verb::get, "/post/nope?original=1", "", {{"Cookie", cookie}});
  EXPECT_EQ(post.status, 404u);
  EXPECT_TRUE(post.body.starts_with("invalid post: ")) << post.body;
}

// The method makes no difference for previews: POST, PUT and DELETE get the picture too, and their
// small body does no harm. A large one is still refused, as the head test's /preview row shows.
TEST_F(HttpMode, PreviewsAnswerAnyMethod) {
  for (http::verb verb : {http::verb::post, http::verb::put, http::verb::delete_}) {
    auto reply = request(verb, "/preview/p1?size=220", "a body that is not read",
                         {{"Cookie", cookie}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, file_text(renders() / "p1/v0_220.jpg"));
  }
}

// Many requests for one picture at the same moment must not see a half-written cache file. No
// other test asks for size 333, so the file does not exist beforehand and the requests meet at its
// first rendering.
TEST_F(HttpMode, IdenticalPreviewsAtOnceAreAllWholePictures) {
  constexpr int kRequests = 50;
  // Sized before the threads start: each thread writes its own element, so no lock is needed, but
  // the vector must not grow while they run.
  std::vector<Reply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&replies, i] {
      replies[i] = request(http::verb::get, "/preview/p3?size=333", "", {{"Cookie", cookie}});
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string stored = file_text(renders() / "p3/v1_333.jpg");
  ASSERT_FALSE(stored.empty());
  // The stored file is checked once with djpeg; equality with it then proves each answer whole.
  ASSERT_TRUE(whole_jpeg(stored, dir->path() / "check.jpg"));
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, stored);
  }
}

TEST_F(HttpMode, VideoFilesAreSentWholeAndInRanges) {
  // Asking for the video's file is what makes its path available under /asset/; a path that was
  // never handed out answers 404.
  ASSERT_EQ(ipc("video_file", R"({"id":"v1"})").status, 200u);
  const std::string clip = file_text(clip_path(dir->path()));
  // The leading slash is sent encoded, the others as they are: "/tmp/x/clip.mp4" becomes
  // "/asset/%2Ftmp/x/clip.mp4".
  const std::string target = "/asset/%2F" + clip_path(dir->path()).string().substr(1);
  // One connection for all, so each answer must end where its length says.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Kept outside the loop because a read may take in bytes beyond the answer it is completing, and
  // these belong to the next one.
  beast::flat_buffer buffer;
  // What each Range header must yield. For the 614400-byte clip, "bytes=-1000" means the last 1000
  // bytes, starting at 613400, and "bytes=300000-300009" includes both ends, hence 10 bytes. No
  // header gives the whole file with 200, while "bytes=0-" gives the same bytes with 206.
  const struct {
    std::optional<std::string> range;
    unsigned status;
    std::size_t first, length;
  } rows[] = {
      {std::nullopt, 200, 0, clip.size()},
      {"bytes=0-", 206, 0, clip.size()},
      {"bytes=-1000", 206, clip.size() - 1000, 1000},
      {"bytes=300000-300009", 206, 300000, 10},
  };
  for (const auto& row : rows) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::cookie, cookie);
    if (row.range) req.set(http::field::range, *row.range);
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    const std::string label = row.range.value_or("none");
    EXPECT_EQ(res.result_int(), row.status) << label;
    EXPECT_EQ(res[http::field::content_type], "video/mp4") << label;
    // Compared inside EXPECT_TRUE so that a mismatch prints the label and not two strings of up to
    // 600 KiB.
    EXPECT_TRUE(res.body() == clip.substr(row.first, row.length)) << label;
  }
}

// What a peer sees of raw request bytes: everything the server sent until it closed, or
// until `limit` passed (then `closed` is false).
struct RawExchange {
  std::string received;
  bool closed = false;
};
RawExchange raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A write error is left aside on purpose of the check: the server may answer and close while a
  // long body is still being sent, and what it said before that is what counts.
  beast::error_code error;
  asio::write(socket, asio::buffer(bytes), error);
  RawExchange out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset; either way the
    // connection is over.
    if (got <= 0) {
      out.closed = true;
      return out;
    }
    out.received.append(chunk, static_cast<std::size_t>(got));
  }
}

// With no line end in the text, find gives npos and the whole text is returned, so an empty answer
// shows up as an empty status.
std::string status_line(const std::string& received) { return received.substr(0, received.find("\r\n")); }

// These heads announce bodies that mostly never follow. A server that waited for the body would
// send nothing until the limit ran out, leaving an empty status and `closed` false, so the checks
// below fail if the refusal comes too late.
TEST_F(HttpMode, RequestsAreRefusedOnTheirHeadWithoutReadingTheBody) {
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string with_cookie = own + "Cookie: " + cookie + "\r\n";
  // 268435456 bytes is 256 MiB; just the announcement is sent.
  const std::string big = "Content-Length: 268435456\r\n\r\n";
  struct Row {
    std::string head;
    std::string status;
  };
  // The first row has neither a good host nor a cookie and gets 403, so the host is judged before
  // the cookie. The lengths differ by command because the limits do: 2000000 is too much for
  // get_asset, 20000000 for render_draft and 70000000 for save_capture.
  const Row rows[] = {
      {"POST /ipc/get_asset HTTP/1.1\r\nHost: evil.example\r\n" + big, "HTTP/1.1 403 Forbidden"},
      {"POST /ipc/get_asset HTTP/1.1\r\n" + own + big, "HTTP/1.1 401 Unauthorized"},
      {"POST /ipc/get_asset HTTP/1.1\r\n" + with_cookie + "Origin: http://evil.example\r\n" + big,
       "HTTP/1.1 403 Forbidden"},
      {"POST /ipc/get_asset HTTP/1.1\r\n" + with_cookie + "Content-Length: 2000000\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /ipc/render_draft HTTP/1.1\r\n" + with_cookie + "Content-Length: 20000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /ipc/save_capture HTTP/1.1\r\n" + with_cookie + "Content-Length: 70000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /preview/p1 HTTP/1.1\r\n" + with_cookie + "Content-Length: 100000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      // Chunked: refused once the chunks pass the command's limit.
      {"POST /ipc/get_asset HTTP/1.1\r\n" + with_cookie + "Transfer-Encoding: chunked\r\n\r\n" +
           "200000\r\n" + std::string(0x200000, ' '),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Row& row : rows) {
    auto seen = raw_exchange(port, row.head);
    // Cut short because the chunked row carries 2 MiB of spaces.
    const std::string label = row.head.substr(0, 120);
    EXPECT_EQ(status_line(seen.received), row.status) << label;
    // After a refusal the connection cannot be used again: body bytes that were not read would be
    // taken for the next request.
    EXPECT_NE(seen.received.find("Connection: close\r\n"), std::string::npos) << label;
    EXPECT_TRUE(seen.closed) << label;
  }
  // Eight strangers at once, each announcing 256 MiB: all turned away at once.
  std::vector<RawExchange> seen(8);
  std::vector<std::thread> threads;
  for (auto& one : seen) {
    // Each thread fills the element `one` refers to, so `seen` must keep its size until the joins.
    // The row used is the one with the foreign host.
    threads.emplace_back([&one, &rows] { one = raw_exchange(port, rows[0].head, std::chrono::seconds(5)); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& one : seen) {
    EXPECT_EQ(status_line(one.received), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(one.closed);
  }
}

TEST_F(HttpMode, BodiesUpToTheirCommandsLimitAreRead) {
  // Over a plain command's limit, under those of the recipe commands and the capture.
  const std::string pad(2u << 20, 'x');
  // The pad is 2097152 bytes. The photo "nope" does not exist, so a 400 that does not speak of
  // size shows the body was read and the command reached.
  auto draft = ipc("render_draft", R"({"id":"nope","recipe":{"ops":[]},"size":64,"pad":")" + pad + "\"}");
  EXPECT_EQ(draft.status, 400u);
  EXPECT_EQ(draft.body.find("too large"), std::string::npos) << draft.body;
  // The bytes are no real capture, so the command may well fail; the one answer ruled out is 413.
  auto capture = ipc("save_capture", pad, "application/octet-stream");
  EXPECT_NE(capture.status, 413u) << capture.body;
  // The same pad sent to a plain command goes over its limit, which shows that the limit depends
  // on the name.
  EXPECT_EQ(ipc("get_asset", R"({"id":"p1","pad":")" + pad + "\"}").status, 413u);
}

TEST_F(HttpMode, MalformedRequestsGetAShortAnswerAndAClose) {
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie + "\r\n";
  struct Row {
    std::string request;
    std::string status;
  };
  // The first head holds 71680 bytes of arguments, more than the server accepts. The other two
  // give both a length and chunked coding, which disagree on where the body ends; they are refused
  // in either header order.
  const Row rows[] = {
      {"GET /ipc/render_draft?args=" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n" + own + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /ipc/get_asset HTTP/1.1\r\n" + own +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /ipc/get_asset HTTP/1.1\r\n" + own +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Row& row : rows) {
    auto seen = raw_exchange(port, row.request);
    const std::string label = row.request.substr(0, 60);
    EXPECT_EQ(status_line(seen.received), row.status) << label;
    const auto body = seen.received.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << label;
    // The 4 skips the blank line between head and body. There must be some text for a reader, yet
    // the whole answer stays under 1 KiB, so the long request cannot be echoed back.
    EXPECT_FALSE(seen.received.substr(body + 4).empty()) << label;
    EXPECT_LT(seen.received.size(), 1024u) << label;
    EXPECT_TRUE(seen.closed) << label;
  }
}

// The photo is in the library and on disk, and still this route does not serve it: being a library
// file is not enough for an address under /asset/. The Range header must not change that.
TEST_F(HttpMode, AssetPathsNotHandedOutAreNotFound) {
  const std::string photo = "%2F" + (dir->path() / "photo.jpg").string().substr(1);
  for (std::string target : {"/asset/" + photo, std::string("/asset/%2Fetc%2Fpasswd"),
                             std::string("/asset/")}) {
    auto reply = request(http::verb::get, target, "", {{"Cookie", cookie}, {"Range", "bytes=0-9"}});
    EXPECT_EQ(reply.status, 404u) << target;
  }
}

// Each printing call is followed by one read_line, so calls and lines have to stay in step; a call
// added here that prints needs its own read.
TEST_F(HttpMode, PluginsAnswerAndPrintWhatAWindowWouldShow) {
  EXPECT_EQ(ipc("plugin:app%7Cversion").body, "\"1.0.0\"");
  EXPECT_EQ(ipc("plugin:dialog%7Copen", R"({"options":{"directory":true}})").body,
            "\"/photos/trip\"");
  auto dialog = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(10));
  ASSERT_TRUE(dialog);
  // The printed line shows both what the page asked for and the scripted answer it was given.
  EXPECT_EQ(nlohmann::json::parse(*dialog),
            (nlohmann::json{{"dialog", {{"directory", true}}}, {"answer", "/photos/trip"}}));
  // Besides the 400, nothing may be printed for the file address: the next line read must already
  // be the https one.
  EXPECT_EQ(ipc("plugin:opener%7Copen_url", R"({"url":"file:///etc/passwd"})").status, 400u);
  EXPECT_EQ(ipc("plugin:opener%7Copen_url", R"({"url":"https://example.com/"})").body, "null");
  auto opened = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(10));
  ASSERT_TRUE(opened);
  EXPECT_EQ(nlohmann::json::parse(*opened), (nlohmann::json{{"open_url", "https://example.com/"}}));
  EXPECT_EQ(ipc("plugin:opener%7Creveal_item_in_dir", R"({"paths":["/photos/a.jpg"]})").body, "null");
  auto revealed = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(10));
  ASSERT_TRUE(revealed);
  EXPECT_EQ(nlohmann::json::parse(*revealed), (nlohmann::json{{"reveal", "/photos/a.jpg"}}));
  // Refused in turn: an empty list, a relative path, and a key other than `paths`.
  for (const char* refused :
       {R"({"paths":[]})", R"({"paths":["photos/a.jpg"]})", R"({"path":"/a"})"}) {
    EXPECT_EQ(ipc("plugin:opener%7Creveal_item_in_dir", refused).status, 400u) << refused;
  }
  EXPECT_EQ(ipc("plugin:window%7Ctheme").body, "not available on this desktop");
  EXPECT_EQ(ipc("plugin:window%7Cclose").status, 400u);  // not granted
}

// The page's event stream, read as the page would.
class EventStream {
 public:
  // Returns only once the server's opening comment has arrived, so a test that creates the stream
  // first and acts afterwards has it open when its events are sent.
  EventStream(std::uint16_t port, const std::string& cookie) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nCookie: " + cookie + "\r\n\r\n";
    asio::write(socket_, asio::buffer(head));
    read_until(": open\n\n");
  }
  // All bytes so far, the response head included, which is where the content type is found.
  const std::string& received() const { return received_; }
  // The data line of the next event of that name.
  std::string next(std::string_view event) {
    // The newline after the name keeps a longer event name from matching. For "event: a\ndata:
    // 1\n\n" the result is "1", and `consumed_` moves past the blank line, so a second call finds
    // the next event of that name. Events of other names in between are passed over and cannot be
    // asked for afterwards.
    const std::string start = "event: " + std::string(event) + "\ndata: ";
    std::size_t at = read_until(start) + start.size();
    std::size_t end = read_until("\n\n", at);
    consumed_ = end + 2;
    return received_.substr(at, end - at);
  }

 private:
  std::size_t read_until(std::string_view text, std::size_t from = std::string::npos) {
    // npos stands for "from where the last event ended", as a default argument cannot name a
    // member.
    if (from == std::string::npos) from = consumed_;
    char chunk[4096];
    // The search starts again from `from` after each read, so a text split over two reads is still
    // found. It blocks until the text arrives; if the server closes the stream, read_some throws
    // and the test fails.
    while (received_.find(text, from) == std::string::npos) {
      received_.append(chunk, socket_.read_some(asio::buffer(chunk)));
    }
    return received_.find(text, from);
  }
  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
  std::size_t consumed_ = 0;
};

TEST_F(HttpMode, EventsArriveOverTheStream) {
  EventStream events(port, cookie);
  EXPECT_NE(events.received().find("text/event-stream"), std::string::npos);
  // The command answers null although the import cannot work: its outcome is reported by event, so
  // the stream has to be open before the call.
  ASSERT_EQ(ipc("import_from_google_photos").body, "null");
  // No account here: the import fails, and says so on the stream.
  EXPECT_TRUE(events.next("google-import-finished").starts_with(R"({"ok":null,"error":")"));
}

// Every byte but the unreserved ones percent-encoded, as the page's encodeURIComponent does.
std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below has to give an
  // index from 0 to 15. The byte 0xEB becomes "%EB", and `{"a"` becomes "%7B%22a%22".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
        c == '\'' || c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Commands that return a picture can be called by GET with their arguments in the query, so that
// an image address can name them. Cookie, Host and Origin are checked as for POST, and commands
// that are not of this kind answer 405.
TEST_F(HttpMode, PictureCallsLoadByGetBehindTheSameChecks) {
  const nlohmann::json no_ops = {{"ops", nlohmann::json::array()}};
  // Longer than a request head of Beast's usual 8 KiB.
  nlohmann::json long_recipe = no_ops;
  // One operation is 25 characters with its comma and 49 once encoded, so 300 make about 14700
  // bytes: past 8 KiB, but far below the 70 KiB that another test expects to be refused.
  for (int i = 0; i < 300; ++i) long_recipe["ops"].push_back({{"op", "exposure"}, {"ev", 0}});
  // The size is taken as JSON and not as a number so that a row can pass the string "big".
  const auto draft = [](const nlohmann::json& recipe, const nlohmann::json& size) {
    return nlohmann::json{{"id", "p1"}, {"recipe", recipe}, {"size", size}}.dump();
  };
  const auto call = [](std::string_view name, const std::string& args) {
    return "/ipc/" + std::string(name) + "?args=" + encoded(args);
  };
  const auto posted = ipc("render_draft", draft(no_ops, 160));
  ASSERT_EQ(posted.status, 200u) << posted.body;
  const std::string evil_host = "evil.example:" + std::to_string(port);
  struct Row {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> host;
    unsigned status;
    std::string body;  // empty: a JPEG
  };
  // Unknown query keys beside `args` are ignored. The args rows fail at different steps: none at
  // all, %7B is "{" and does not parse, %5B%5D is "[]" and parses but is no object, and %7 is an
  // escape cut short.
  const Row rows[] = {
      {call("render_draft", draft(no_ops, 160)), {{"Cookie", cookie}}, {}, 200, ""},
      {call("render_draft", draft(long_recipe, 160)) + "&key=ignored", {{"Cookie", cookie}}, {}, 200, ""},
      {call("render_draft", draft(no_ops, 160)), {}, {}, 401, "unauthorized"},
      {call("render_draft", draft(no_ops, 160)), {{"Cookie", "lumetto_token=" + std::string(64, '0')}},
       {}, 401, "unauthorized"},
      {call("render_draft", draft(no_ops, 160)), {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       {}, 403, "forbidden origin"},
      {call("render_draft", draft(no_ops, 160)), {{"Cookie", cookie}}, evil_host, 403, "forbidden host"},
      {call("render_draft", draft(no_ops, "big")), {{"Cookie", cookie}}, {}, 400,
       "invalid args `size` for command `render_draft`: invalid type: string \"big\", expected u32"},
      {call("render_draft_frame", R"({"id":"p1","recipe":{"ops":[]},"at":0,"size":160})"),
       {{"Cookie", cookie}}, {}, 400, "invalid edit: this is a photo, not a video"},
      {"/ipc/render_draft", {{"Cookie", cookie}}, {}, 400, "the call has no args"},
      {"/ipc/render_draft?args=%7B", {{"Cookie", cookie}}, {}, 400, "the call's args are not a JSON object"},
      {"/ipc/render_draft?args=%5B%5D", {{"Cookie", cookie}}, {}, 400, "the call's args are not a JSON object"},
      {"/ipc/render_draft?args=%7", {{"Cookie", cookie}}, {}, 400, "the call's args are not percent-encoded"},
      {call("manual_camera_available", "{}"), {{"Cookie", cookie}}, {}, 405, "method not allowed"},
      {call("save_draft", R"({"id":"p1","recipe":{"ops":[]},"note":""})"), {{"Cookie", cookie}}, {}, 405,
       "method not allowed"},
  };
  for (const Row& row : rows) {
    auto reply = request(http::verb::get, row.target, "", row.headers, row.host);
    const std::string what = row.target.substr(0, 80);
    EXPECT_EQ(reply.status, row.status) << what << " " << reply.body.substr(0, 200);
    // Pictures and refusals alike must not be stored, in contrast to /preview, whose pictures may
    // be kept.
    EXPECT_EQ(reply.cache_control, "no-store") << what;
    if (!row.body.empty()) {
      EXPECT_EQ(reply.type, "text/plain; charset=utf-8") << what;
      EXPECT_EQ(reply.body, row.body) << what;
      continue;
    }
    EXPECT_EQ(reply.type, "image/jpeg") << what;
    EXPECT_TRUE(whole_jpeg(reply.body, dir->path() / "call.jpg")) << what;
  }
  // The same picture as the posted call's.
  EXPECT_EQ(request(http::verb::get, call("render_draft", draft(no_ops, 160)), "", {{"Cookie", cookie}}).body,
            posted.body);
}

TEST_F(HttpMode, LibraryAndEditorCommandsOverTheTransport) {
  const std::string id = "edited";
  {
    // Opened in a block of its own so that the test's handle on the library is gone before the
    // program is asked about the new row.
    auto library = library::testing::open_library(dir->path() / "data");
    library::testing::insert_asset(*library, {.id = id, .path = (dir->path() / "photo.jpg").string(),
                                              .width = 320, .height = 200});
  }
  EventStream events(port, cookie);
  auto listed = ipc("list_assets");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_NE(listed.body.find(R"("id":"edited")"), std::string::npos) << listed.body;

  auto draft = ipc("render_draft", nlohmann::json{{"id", id}, {"recipe", {{"ops", nlohmann::json::array()}}},
                                                  {"size", 160}}.dump());
  ASSERT_EQ(draft.status, 200u) << draft.body;
  // By POST the picture comes as plain bytes; the same command by GET says image/jpeg. The three
  // bytes checked next are how a JPEG begins.
  EXPECT_EQ(draft.type, "application/octet-stream");
  EXPECT_TRUE(draft.body.starts_with("\xff\xd8\xff")) << draft.body.substr(0, 40);
  EXPECT_EQ(ipc("render_draft", nlohmann::json{{"id", id}, {"recipe", {{"ops", nlohmann::json::array()}}},
                                               {"size", "big"}}.dump()).body,
            "invalid args `size` for command `render_draft`: invalid type: string \"big\", expected u32");

  const nlohmann::json exposure = {{"ops", {{{"op", "exposure"}, {"ev", 0.5}}}}};
  EXPECT_EQ(ipc("save_draft", nlohmann::json{{"id", id}, {"recipe", exposure}, {"note", ""}}.dump()).body, "true");
  // The photo was inserted without any saved version, so its first save is version 1.
  EXPECT_EQ(events.next("asset-changed"), R"({"asset_id":")" + id + R"(","version":1})");

  EXPECT_EQ(ipc("set_selection", nlohmann::json{{"ids", {id}}}.dump()).status, 200u);
  // The events are awaited in the order of the calls that cause them, because `next` does not look
  // back.
  EXPECT_EQ(events.next("selection-changed"), R"({"picked":[")" + id + R"("],"viewing":null})");
  EXPECT_EQ(ipc("delete_asset", nlohmann::json{{"id", id}}.dump()).status, 200u);
  EXPECT_EQ(events.next("library-changed"), "null");
  EXPECT_EQ(ipc("get_asset", "{}").body,
            "invalid args `id` for command `get_asset`: command get_asset missing required key id");
}

// Saves a post for p1 and shares it. With no window to hand the files to, the program prints their
// paths, and the file named must still exist after the call has returned.
TEST_F(HttpMode, ASharedPostIsPrintedAsTheFilesItStaged) {
  auto saved = ipc("save_post",
                   R"({"assetId":"p1","platform":"x","placement":"feed","words":{"caption":"hi"}})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = nlohmann::json::parse(saved.body)["id"];
  auto shared = ipc("share_post", nlohmann::json{{"id", id}}.dump());
  ASSERT_EQ(shared.status, 200u) << shared.body;
  EXPECT_EQ(shared.body, "null");
  nlohmann::json printed;
  // Lines printed for other calls may still be waiting, so up to ten are read until one has
  // `share`. `printed` starts as null, for which contains is false.
  for (int i = 0; i < 10 && !printed.contains("share"); ++i) {
    auto line = read_line(child->stdout_pipe().get(), pending, std::chrono::seconds(10));
    ASSERT_TRUE(line);
    printed = nlohmann::json::parse(*line);
  }
  ASSERT_TRUE(printed["share"].is_array()) << printed;
  ASSERT_EQ(printed["share"].size(), 1u) << printed;
  const std::string file = printed["share"][0];
  // The path has to lie in the suite's own directory, which shows that the program kept to the
  // data and run-time directories it was given.
  EXPECT_TRUE(file.starts_with(dir->path().string())) << file;
  const std::string bytes = file_text(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8");
}

TEST_F(HttpMode, APostDraftIsSavedAndAnnounced) {
  {
    auto library = library::testing::open_library(dir->path() / "data");
    library::testing::AssetRow row;
    row.id = "wire";
    library::testing::insert_asset(*library, row);
  }
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nCookie: " + cookie + "\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string received;
  char chunk[4096];
  // Saving has to wait until the stream is open, or the event could be sent before anyone listens.
  while (received.find(": open\n\n") == std::string::npos) {
    received.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
  // Variant names are case-sensitive: `X` is refused although `x` is known, and the message lists
  // what is accepted.
  auto bad = ipc("save_post", R"({"assetId":"wire","platform":"X","placement":"feed","words":{}})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body,
            "invalid args `platform` for command `save_post`: unknown variant `X`, expected one "
            "of `instagram`, `x`, `threads`, `youtube`");
  auto saved = ipc("save_post",
                   R"({"assetId":"wire","platform":"x","placement":"feed","words":{"caption":"hi"}})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const auto draft = nlohmann::json::parse(saved.body);
  EXPECT_EQ(draft["caption"], "hi");
  EXPECT_EQ(draft["platform"], "x");
  // The event may come before or after the command's answer; the loop reads on until it is there,
  // and does not read at all if it has already arrived.
  while (received.find("event: posts-changed\ndata: null\n\n") == std::string::npos) {
    received.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
}

TEST_F(HttpMode, AVideoPreviewReportsItsProgressOnTheStream) {
  const fs::path clip = dir->path() / "clip.mp4";
  // One second at 10 frames a second makes 10 frames, well under the 100 up to which each is
  // reported. The -y is needed because the set-up already wrote a clip.mp4 at this path.
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=s=160x90:r=10:d=1 "
                         "-c:v libx264 -pix_fmt yuv420p " + clip.string()).c_str()),
            0);
  {
    auto library = library::testing::open_library(dir->path() / "data");
    library::testing::insert_asset(*library, {.id = "clip", .kind = "video", .path = clip.string(),
                                              .width = 160, .height = 90, .duration_ms = 1000});
  }
  // Opened before the call, since progress is sent while the preview is being made; the events
  // wait in the connection until they are read below.
  EventStream events(port, cookie);
  auto made = ipc("make_video_preview", R"({"id":"clip","version":0})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(nlohmann::json::parse(made.body), (renders() / "clip" / "v0_preview.mp4").string());
  // Under 100 frames every frame is told, the last one with done = total.
  for (std::uint64_t done = 1;; ++done) {
    const auto event = nlohmann::json::parse(events.next("video-progress"));
    EXPECT_EQ(event["asset_id"], "clip");
    EXPECT_EQ(event["job"], "preview");
    // The count must run 1, 2, 3 without a gap or a repeat. ASSERT and not EXPECT, so that a wrong
    // event ends the loop.
    ASSERT_EQ(event["done"], done);
    if (event["done"] == event["total"]) break;
    // Bounds the loop in case `done` never reaches `total`.
    ASSERT_LT(done, 100u);
  }
}

}  // namespace
}  // namespace lumetto::shell
