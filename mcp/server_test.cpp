/*
 * Drives real servers on loopback from the client's side and checks what comes back over HTTP,
 * what reaches the window's event sink and what is left in the data folder. Table cases go through
 * a curl child process, whose output is parsed into a status, headers and a body. Cases that
 * depend on timing, on an open connection or on its closing use plain sockets. Server callbacks
 * run on other threads, so state they share with a test is atomic or under a mutex, and it is
 * declared before the server so that it outlives it.
 */
#include "mcp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/edit/render/picture.h"
#include "core/library/history.h"
#include "core/library/jpeg_encode.h"
#include "core/library/test_support.h"
#include "core/library/uuid.h"
#include "core/sources/ai_settings.h"
#include "core/sources/testing/memory_secrets.h"
#include "mcp/approvals.h"
#include "mcp/connection.h"

// Handed to posix_spawnp so that the child runs with this process's environment.
extern char** environ;

namespace lumetto::server {
namespace {

namespace fs = std::filesystem;
using library::testing::TempDir;

// The status stays 0 when no complete response head was parsed, which is how a refused connection
// shows up.
struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // An absent header and an empty one both give the empty string; has() tells them apart.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Runs a program and gives what it wrote on standard output.
std::string run_capture(std::vector<std::string> args) {
  // Both ends close on exec, so the child keeps only the copy that adddup2 places on its standard
  // output.
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn has
  // returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the reading starts: while it is open, read() would
  // never report the end of the output.
  close(out[1]);
  std::string output;
  if (rc == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, std::size_t(n));
    // The child is reaped only after its output was drained, since a child blocked on a full pipe
    // would not exit. Its exit status is not examined: a curl that could not connect shows as
    // empty output.
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  return output;
}

// The final response of `curl -i` output (interim 100 Continue blocks skipped).
HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  std::size_t at = 0;
  for (;;) {
    // Each pass takes one response head. With "100 Continue" followed by "202 Accepted", the first
    // pass sets 100 and moves `at` past the blank line, and the second sets 202 and goes on to the
    // headers.
    std::size_t end = raw.find("\r\n\r\n", at);
    // Empty output ends here with status 0; an interim response with nothing after it ends here
    // with status 100.
    if (end == std::string::npos) return reply;
    std::string head = raw.substr(at, end - at);
    at = end + 4;
    // In "HTTP/1.1 202 Accepted" the first space is at 8, so three characters from 9 give "202".
    reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    if (reply.status == 100) continue;
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      std::size_t next = head.find("\r\n", line + 2);
      // The head was cut before its blank line, so the last field has no line end after it; npos
      // as the length then takes the rest.
      std::string field = head.substr(line + 2, next == std::string::npos ? next : next - line - 2);
      std::size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(name, value);
      line = next;
    }
    // Everything left is the body, with no length check: curl has already undone any chunked
    // encoding and ends its output with the response.
    reply.body = raw.substr(at);
    return reply;
  }
}

// With -i the response head comes before the body, as parse_reply needs, and --max-time turns a
// server that hangs into a failed case after 20 seconds. A -d option makes the request a POST.
HttpReply curl(const std::string& url, std::vector<std::string> options) {
  std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "20"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(url);
  return parse_reply(run_capture(std::move(args)));
}

Result<void, std::string> ignore_events(std::string_view, std::string_view) { return {}; }

// A server in a private data folder, stopped at the end.
struct Running {
  // Declared first and so destroyed last: the folder outlives the library opened in it.
  TempDir dir;
  std::shared_ptr<library::Library> library = library::testing::open_library(dir.path());
  ServerHandle handle;
  std::string base;  // http://127.0.0.1:port
  std::string auth;

  // An empty `data_dir` puts mcp.json into the fixture's own folder; the library and the export
  // folder are there in either case. A failed start throws, because gtest's ASSERT macros cannot
  // be used in a constructor.
  explicit Running(const fs::path& data_dir = {}, RedrawConsent consent = {},
                   notifier::EventSink app = ignore_events) {
    auto started = start(library, data_dir.empty() ? dir.path() : data_dir, dir.path() / "export",
                         nullptr, std::move(consent), std::move(app));
    if (!started) throw std::runtime_error(started.error().message);
    handle = std::move(*started);
    base = handle.url.substr(0, handle.url.size() - 4);
    auth = "Authorization: Bearer " + handle.token;
  }
  ~Running() {
    // A test that stopped the server itself has moved the handle out, which leaves this pointer
    // null and nothing to do.
    if (handle.shutdown) {
      EXPECT_TRUE(stop(std::move(handle)).wait_for(std::chrono::seconds(20)));
    }
  }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A message padded with white space to exactly `size` bytes.
std::string padded(const std::string& message, std::size_t size) {
  // `size` must not be below the message's length, or the unsigned subtraction wraps round. White
  // space after a JSON value is allowed, so the padded message still parses.
  return message + std::string(size - message.size(), ' ');
}

// Gives curl's "@file" form, which makes it read the request body from the file. The temporary
// stream is closed at the end of its statement, so the bytes are written before curl starts.
std::string write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return "@" + path.string();
}

// Besides each refusal, the table pins their order: token, path, Host, Origin, method, size, then
// the JSON. A request with several faults must get the answer of the first check it fails.
TEST(Server, HttpTable) {
  Running server;
  const std::string mcp = server.handle.url;
  const std::string other = server.base + "/other";
  const std::string& auth = server.auth;
  const std::string json = "Content-Type: application/json";
  const std::string port = mcp.substr(mcp.rfind(':') + 1, mcp.size() - mcp.rfind(':') - 5);
  // 4194304 bytes is exactly the server's body limit and must pass; the next file has one byte
  // more and must not.
  const std::string at_limit = write_file(server.dir.path() / "at", padded(kNotification, 4194304));
  const std::string over = write_file(server.dir.path() / "over", padded(kNotification, 4194305));
  const std::string too_large = "Payload Too Large: request body exceeds 4194304 bytes";
  // The brackets balance, so only the nesting depth can make the parser refuse this text.
  const std::string deep = std::string(200, '[') + std::string(200, ']');

  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> options;
    int status;
    std::string body;  // "*" for any
  };
  // For example, "wrong token, evil host" is a PUT to an unknown path with a foreign Host, yet
  // expects 401, as the token is checked first. The plain body over the limit is refused by its
  // Content-Length; the chunked one announces no length, so it is the reading itself that hits the
  // limit.
  const std::vector<Case> cases = {
      {"no token", mcp, {"-d", kPing}, 401, ""},
      {"no token elsewhere", other, {"-d", kPing}, 401, ""},
      {"lower-case word", mcp, {"-H", "Authorization: bearer " + server.handle.token}, 401, ""},
      {"one more character", other, {"-H", auth + "0", "-d", kPing}, 401, ""},
      {"one character less", mcp, {"-H", auth.substr(0, auth.size() - 1), "-d", kPing}, 401, ""},
      {"two spaces", mcp, {"-H", "Authorization: Bearer  " + server.handle.token}, 401, ""},
      {"prefix alone", mcp, {"-H", "Authorization: Bearer ", "-d", kPing}, 401, ""},
      {"byte above 0x7e", mcp, {"-H", auth + "\xc3\xa9", "-d", kPing}, 401, ""},
      {"control byte", mcp, {"-H", auth + "\x01", "-d", kPing}, 401, ""},
      {"first of two wrong", mcp,
       {"-H", "Authorization: Bearer x", "-H", auth, "-d", kPing}, 401, ""},
      {"wrong token, evil host", other, {"-H", "Host: evil.example", "-X", "PUT"}, 401, ""},
      {"wrong token, origin", mcp, {"-H", "Origin: http://a.example", "-d", "["}, 401, ""},
      {"ping", mcp, {"-H", auth, "-H", json, "-d", kPing}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"/mcp/", mcp + "/", {"-H", auth, "-d", kPing}, 200, "*"},
      {"below /mcp/", mcp + "/deeper/still", {"-H", auth, "-d", kPing}, 200, "*"},
      {"query", mcp + "?x=1", {"-H", auth, "-d", kPing}, 200, "*"},
      {"not found", other, {"-H", auth, "-d", kPing}, 404, ""},
      {"a prefix only", mcp + "x", {"-H", auth, "-d", kPing}, 404, ""},
      {"evil host", mcp, {"-H", auth, "-H", "Host: evil.example", "-d", kPing}, 403,
       "Forbidden: Host header is not allowed"},
      {"ipv6 loopback host", mcp, {"-H", auth, "-H", "Host: [::1]:" + port, "-d", kPing}, 200, "*"},
      {"upper-case localhost", mcp, {"-H", auth, "-H", "Host: LOCALHOST", "-d", kPing}, 200, "*"},
      {"not a host", mcp, {"-H", auth, "-H", "Host: a b", "-d", kPing}, 400,
       "Bad Request: Invalid Host header"},
      {"host with user", mcp, {"-H", auth, "-H", "Host: u@localhost", "-d", kPing}, 400,
       "Bad Request: Invalid Host header"},
      {"host not text", mcp, {"-H", auth, "-H", "Host: local\xffhost", "-d", kPing}, 400,
       "Bad Request: Invalid Host header encoding"},
      {"HTTP/1.0 without Host", mcp, {"--http1.0", "-H", auth, "-H", "Host:", "-d", kPing}, 400,
       "Bad Request: missing Host header"},
      {"origin", mcp, {"-H", auth, "-H", "Origin: http://a.example", "-d", kPing}, 403,
       "Forbidden: Origin header is not allowed"},
      {"origin null", mcp, {"-H", auth, "-H", "Origin: null", "-d", kPing}, 403,
       "Forbidden: Origin header is not allowed"},
      {"origin loopback", mcp, {"-H", auth, "-H", "Origin: http://127.0.0.1:" + port}, 403,
       "Forbidden: Origin header is not allowed"},
      {"not an origin", mcp, {"-H", auth, "-H", "Origin: a.example/x", "-d", kPing}, 403,
       "Forbidden: Invalid Origin header"},
      {"origin not text", mcp, {"-H", auth, "-H", "Origin: http://\xff", "-d", kPing}, 403,
       "Forbidden: Invalid Origin header encoding"},
      {"PUT", mcp, {"-H", auth, "-X", "PUT", "-d", kPing}, 405, "Method Not Allowed"},
      {"GET", mcp, {"-H", auth}, 405, "Method Not Allowed"},
      {"DELETE", mcp, {"-H", auth, "-X", "DELETE"}, 405, "Method Not Allowed"},
      {"body at the limit", mcp, {"-H", auth, "--data-binary", at_limit}, 202, ""},
      {"body over the limit", mcp, {"-H", auth, "--data-binary", over}, 413, too_large},
      {"chunked at the limit", mcp,
       {"-H", auth, "-H", "Transfer-Encoding: chunked", "--data-binary", at_limit}, 202, ""},
      {"chunked over the limit", mcp,
       {"-H", auth, "-H", "Transfer-Encoding: chunked", "--data-binary", over}, 413, too_large},
      {"notification", mcp, {"-H", auth, "-d", kNotification}, 202, ""},
      {"response", mcp, {"-H", auth, "-d", R"({"jsonrpc":"2.0","id":4,"result":{}})"}, 202, ""},
      {"not JSON", mcp, {"-H", auth, "-d", "{"}, 400, "*"},
      {"too deep", mcp, {"-H", auth, "-d", deep}, 400, "*"},
      {"batch", mcp, {"-H", auth, "-d", "[" + kPing + "]"}, 400, "*"},
      {"scalar", mcp, {"-H", auth, "-d", "3"}, 400, "*"},
      {"id of another type", mcp,
       {"-H", auth, "-d", R"({"jsonrpc":"2.0","id":{},"method":"ping"})"}, 400, "*"},
  };
  for (const Case& c : cases) {
    HttpReply reply = curl(c.url, c.options);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.body != "*") {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    // A 401 must give no hint about the expected credentials and, having no body, no content type
    // either.
    if (c.status == 401) {
      EXPECT_FALSE(reply.has("www-authenticate")) << c.name;
      EXPECT_FALSE(reply.has("content-type")) << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.header("allow"), "POST") << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), "application/json") << c.name;
    }
  }
}

// Tells text that does not parse (-32700) from JSON that parses but is not a usable message
// (-32600). HttpTable checks only the 400 that both share.
TEST(Server, JsonRpcRefusalsCarryTheirCodes) {
  Running server;
  struct Case {
    std::string body;
    int code;
  };
  // The last case has an id but no method, and neither a result nor an error, so it does not count
  // as a response either and is refused.
  const Case cases[] = {
      {"{", -32700},
      {std::string(200, '[') + std::string(200, ']'), -32700},
      {"[" + kPing + "]", -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":1})", -32600},
  };
  for (const Case& c : cases) {
    HttpReply reply = curl(server.handle.url, {"-H", server.auth, "-d", c.body});
    EXPECT_EQ(reply.status, 400) << c.body;
    // Without exceptions, a body that is not JSON gives a discarded value instead of throwing from
    // the parser.
    auto answer = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(answer["error"]["code"], c.code) << reply.body;
  }
}

// Connects, sends `request` and gives what comes back until the server closes, or the
// empty string after a few seconds without an end.
int connect_to(const std::string& url) {
  // stoi stops at the slash, so "4000/mcp" gives 4000. The returned descriptor belongs to the
  // caller, who closes it.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Fits only requests after which the server closes the connection. On one that is kept alive the
// poll runs out and the partial answer is thrown away, so the caller's checks on the text fail.
std::string raw_exchange(const std::string& url, const std::string& request) {
  int fd = connect_to(url);
  // MSG_NOSIGNAL turns writing to a closed connection into an error here instead of a SIGPIPE that
  // would end the whole test program.
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string received;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The five seconds start again with each chunk received; they bound a silence, not the whole
    // exchange.
    if (poll(&p, 1, 5000) <= 0) {
      received.clear();  // never closed
      break;
    }
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, std::size_t(n));
  }
  close(fd);
  return received;
}

// One request on an open connection, kept alive.
void post(int fd, const std::string& auth, const std::string& body) {
  // `auth` is the complete header line, as Running::auth holds it. Content-Length must match the
  // body exactly, or the server would wait for more or take the surplus for the next request.
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // A failed ASSERT leaves only this function; the test that called it goes on.
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
}

// The next response on the connection: its status line and body; nothing when none came
// within `limit`.
std::optional<std::pair<std::string, std::string>> next_reply(int fd, int limit_ms) {
  // The buffer lasts for one call, so bytes read beyond this response are lost. Callers therefore
  // send the next request only after the previous one was answered.
  std::string received;
  for (;;) {
    std::size_t head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length_at = received.find("Content-Length: ");
      // The name with its colon and space is 16 characters long. If the header is missing, or the
      // text turns up only in the body, the comparison with `head_end` fails and the body counts
      // as empty.
      std::size_t length = length_at < head_end ? std::stoul(received.substr(length_at + 16)) : 0;
      // With the blank line at 100 and a length of 36, 100 + 4 + 36 = 140 bytes must have arrived;
      // until then the loop reads on.
      if (received.size() >= head_end + 4 + length) {
        return std::pair(received.substr(0, received.find("\r\n")),
                         received.substr(head_end + 4, length));
      }
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout, a poll error and a closed connection all come out as nothing, so this alone does
    // not show whether the connection is still open.
    if (poll(&p, 1, limit_ms) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    received.append(buffer, std::size_t(n));
  }
}

// Waits, bounded, until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // 500 pauses of 10 ms make about five seconds. `done` is called once more for the result, so it
  // must be harmless to repeat.
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A redraw call stays open while it waits for the user's approval, so the number of pending
// approvals shows from outside whether the call is still alive or was given up.
TEST(Server, CallsTheirClientGaveUpEndWithoutAResponse) {
  // Nothing may reach an image service; were it tried, it would stay on loopback.
  setenv("LUMETTO_GEMINI_BASE", "http://127.0.0.1:1", 1);
  TempDir data;
  auto secrets = std::make_unique<sources::testing::MemorySecrets>();
  ASSERT_TRUE(secrets->set("redraw.gemini", "AIza-test"));
  // Shared with the server, so the test can watch the pending count and try to answer a request
  // itself.
  auto approvals = std::make_shared<approvals::Approvals>();
  RedrawConsent consent{std::make_shared<ai_settings::RedrawSettingsStore>(
                            data.path() / "redraw.json", std::move(secrets)),
                        approvals, std::chrono::seconds(30)};
  // The sink is called from the server's side while the test thread reads `asked`, hence the lock
  // in both places.
  std::mutex mutex;
  std::vector<std::string> asked;  // request ids, as the window sees them
  auto app = [&](std::string_view event, std::string_view payload) -> Result<void, std::string> {
    if (event == "redraw-request") {
      std::lock_guard lock(mutex);
      asked.push_back(nlohmann::json::parse(payload)["request_id"]);
    }
    return {};
  };
  Running server(data.path(), consent, app);
  library::testing::AssetRow photo;
  photo.id = library::new_uuid_v4();
  library::testing::insert_asset(*server.library, photo);
  const std::string url = server.handle.url;
  auto redraw = [&](int fd, int id) {
    post(fd, server.auth,
         R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"redraw","arguments":{"asset_id":")" +
             photo.id + R"(","prompt":"sky","note":"n"}}})");
  };
  // Sent on a connection of its own. The server answers 202 whether or not the id matched a call,
  // so the effect has to be read from the approvals.
  auto cancel = [&](const std::string& params) {
    HttpReply reply = curl(
        url, {"-H", server.auth, "-d",
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" + params + "}"});
    EXPECT_EQ(reply.status, 202) << params;
  };
  auto asks = [&] {
    std::lock_guard lock(mutex);
    return asked.size();
  };

  const int caller = connect_to(url);
  redraw(caller, 7);
  // Both conditions matter: the window has been asked, and the approval is registered. Only then
  // is the call surely in flight for the cancellations below.
  ASSERT_TRUE(eventually([&] { return asks() == 1 && approvals->pending() == 1; }));
  // Near misses that must not end call 7: an id nobody uses, the string "7", which differs from
  // the number 7 when written as JSON, a wrong member name, and params that are not an object.
  for (const char* other : {R"({"requestId":8})", R"({"requestId":"7"})", R"({"id":7})", "7"}) {
    cancel(other);
  }
  EXPECT_FALSE(next_reply(caller, 200)) << "the call still waits";
  EXPECT_EQ(approvals->pending(), 1u);

  cancel(R"({"requestId":7,"reason":"AbortError"})");
  // The HTTP request still has to be completed, so the cancelled call ends as a 202 with an empty
  // body.
  auto ended = next_reply(caller, 5000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->first, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(ended->second, "") << "no JSON-RPC response";
  EXPECT_EQ(approvals->pending(), 0u);
  EXPECT_FALSE(approvals->answer(asked[0], true)) << "a later yes finds nothing to send";
  cancel(R"({"requestId":7})");  // ended: nothing to do

  // The connection serves on.
  post(caller, server.auth, kPing);
  auto pong = next_reply(caller, 5000);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->second, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // Two calls sharing an id cannot be told apart: the cancellation leaves both. Closing a
  // connection gives up its call.
  const int first = connect_to(url);
  const int second = connect_to(url);
  redraw(first, 5);
  redraw(second, 5);
  ASSERT_TRUE(eventually([&] { return approvals->pending() == 2; }));
  cancel(R"({"requestId":5})");
  EXPECT_FALSE(next_reply(first, 200));
  EXPECT_EQ(approvals->pending(), 2u);
  // Only the call of the closed connection may end: the count drops from 2 to 1 although both
  // calls carry id 5.
  close(first);
  ASSERT_TRUE(eventually([&] { return approvals->pending() == 1; }));
  close(second);
  ASSERT_TRUE(eventually([&] { return approvals->pending() == 0; }));
  close(caller);
  unsetenv("LUMETTO_GEMINI_BASE");
}

// Clients that send their calls in parallel, one request per connection: every call is
// answered, and every stored version is answered and told to the window.
TEST(Server, EveryCallUnderLoadIsAnswered) {
  TempDir data;
  std::mutex mutex;
  // Being a set, it counts a version once however often it is told, so its final size is the
  // number of distinct versions.
  std::set<std::uint32_t> told;  // versions in asset-changed events
  auto app = [&](std::string_view event, std::string_view payload) -> Result<void, std::string> {
    if (event == "asset-changed") {
      std::lock_guard lock(mutex);
      told.insert(nlohmann::json::parse(payload)["version"].get<std::uint32_t>());
    }
    return {};
  };
  Running server(data.path(), {}, app);
  render::RgbImage grey(32, 24);
  std::fill(grey.pixels.begin(), grey.pixels.end(), std::uint8_t{128});
  const fs::path file = data.path() / "grey.jpg";
  auto jpeg = library::encode_jpeg(grey, 90);
  ASSERT_TRUE(jpeg);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  library::testing::AssetRow photo;
  photo.id = library::new_uuid_v4();
  photo.path = file.string();
  photo.width = 32;
  photo.height = 24;
  library::testing::insert_asset(*server.library, photo);

  // Eight clients with 66 requests each make 528 calls: 480 lists and 48 edits of the same photo.
  constexpr int kClients = 8;
  constexpr int kListsEach = 60;
  constexpr int kEditsEach = 6;
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                           R"({"name":"list_albums","arguments":{}}})";
  const std::string edit = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                           R"({"name":"apply_edits","arguments":{"asset_id":")" +
                           photo.id + R"(","ops":[{"op":"exposure","ev":0.1}],"note":"n"}}})";
  std::atomic<int> lists{0}, edits{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kListsEach + kEditsEach; ++i) {
        // (60 + 6) / 6 = 11, so every eleventh request is an edit. The 66 turns cover six full
        // cycles, which gives six edits whatever `c` is; `c` only shifts them: client 0 edits at
        // 0, 11 and so on, client 1 at 10, 21 and so on.
        const bool editing = (i + c) % ((kListsEach + kEditsEach) / kEditsEach) == 0;
        const int fd = connect_to(server.handle.url);
        post(fd, server.auth, editing ? edit : list);
        auto answer = next_reply(fd, 30000);
        close(fd);
        // A missing or failed answer is just not counted; the totals compared after the join then
        // come out short.
        if (!answer || answer->first != "HTTP/1.1 200 OK") continue;
        auto body = nlohmann::json::parse(answer->second, nullptr, false);
        // A tool that failed still answers 200 and reports it through isError inside the result,
        // so the status alone proves nothing.
        if (!body.contains("result") || body["result"].value("isError", false)) continue;
        ++(editing ? edits : lists);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(lists.load(), kClients * kListsEach);
  EXPECT_EQ(edits.load(), kClients * kEditsEach);
  auto history = library::edit_history(*server.library, photo.id);
  ASSERT_TRUE(history);
  // One stored version for each edit: parallel edits of one photo neither overwrite nor drop each
  // other.
  EXPECT_EQ(history->size(), std::size_t{kClients * kEditsEach});
  std::lock_guard lock(mutex);
  // Checked without waiting, so it holds only if the window is told of a version before its call
  // is answered. The lock is needed as the server is still running.
  EXPECT_EQ(told.size(), std::size_t{kClients * kEditsEach});
}

// A call whose client leaves while its job runs still tells the window what the job stored.
TEST(Server, AStoredVersionIsToldWhenItsClientLeft) {
  TempDir data;
  std::atomic<int> told{0};
  std::atomic<bool> waiting{false};
  auto app = [&](std::string_view event, std::string_view) -> Result<void, std::string> {
    if (event == "asset-changed") ++told;
    return {};
  };
  Running server(data.path(), {}, app);
  library::testing::AssetRow photo;
  photo.id = library::new_uuid_v4();
  library::testing::insert_asset(*server.library, photo);
  // The job waits for the asset's edit lock until the client has gone.
  server.library->set_edit_wait_hook([&] { waiting = true; });
  // An optional, so that the lock can be released in the middle of the test. It is declared after
  // the server and so goes first: should an assertion leave early, the waiting job is freed before
  // the server is stopped.
  std::optional<library::Library::EditLock> held(server.library->lock_edit(photo.id));
  const int fd = connect_to(server.handle.url);
  post(fd, server.auth,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"apply_edits",)"
       R"("arguments":{"asset_id":")" + photo.id + R"(","ops":[{"op":"exposure","ev":0.1}],)"
       R"("note":"n"}}})");
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  // Closes only the sending side. The server reads an end-of-file and takes the client for gone,
  // while the test can still receive and see how the connection ends.
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "closed without a response";
  close(fd);
  // Only now can the job go on and store its version, long after its request was given up.
  held.reset();
  ASSERT_TRUE(eventually([&] {
    auto history = library::edit_history(*server.library, photo.id);
    return history && history->size() == 1;
  }));
  // Waited for separately, because the version may be in the history a moment before the window is
  // told.
  EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
}

// Announces a body but does not send it. The server must refuse from the header alone and then
// close, as the unread body leaves no safe start for a next request; if it waited for the body,
// raw_exchange would return an empty string. The announced 3000000 bytes are below the limit, so
// the size is not the reason.
TEST(Server, RefusalBeforeAnExpectedBodyClosesWithoutContinue) {
  Running server;
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\n"
      "Content-Type: application/json\r\nContent-Length: 3000000\r\nExpect: 100-continue\r\n\r\n";
  std::string received = raw_exchange(server.handle.url, request);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << received;
  EXPECT_EQ(received.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(received.ends_with("\r\n\r\n")) << "no body after the 401";
}

TEST(Server, WritesMcpJsonAndNamesAFreshToken) {
  TempDir data;
  const fs::path file = connection::file_path(data.path());
  std::ofstream(file) << "an older file";
  // Set explicitly, so that the umask has no say: the mode check below then proves that replacing
  // an existing file does not keep its wider permissions.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  Running server(data.path());
  const ServerHandle& handle = server.handle;

  std::ifstream in(file, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(bytes, "{\n  \"url\": \"" + handle.url + "\",\n  \"token\": \"" + handle.token + "\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string port = handle.url.substr(17, handle.url.size() - 21);
  EXPECT_EQ(handle.url, "http://127.0.0.1:" + port + "/mcp");
  EXPECT_TRUE(!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit));
  ASSERT_EQ(handle.token.size(), 64u);
  EXPECT_EQ(handle.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without hyphens, a UUID has its version digit at 12 and its variant digit, one of 8, 9, a or
  // b, at 16. The second UUID starts at 32, which gives 44 and 48.
  EXPECT_EQ(handle.token[12], '4');
  EXPECT_EQ(handle.token[44], '4');
  EXPECT_NE(std::string("89ab").find(handle.token[16]), std::string::npos);
  EXPECT_NE(std::string("89ab").find(handle.token[48]), std::string::npos);
  EXPECT_EQ(handle.data_dir, data.path());
}

// The socket is already bound when writing mcp.json fails; the system's error code must still
// reach the caller.
TEST(Server, StartFailsLoudlyWithoutItsDataFolder) {
  TempDir dir;
  auto library = library::testing::open_library(dir.path());
  auto started = start(library, dir.path() / "missing", dir.path(), nullptr, {}, ignore_events);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ENOENT);
}

TEST(Server, StopDeletesOnlyAFileThatStillNamesIt) {
  TempDir data;
  const fs::path file = connection::file_path(data.path());
  struct Case {
    std::string name;
    // Left empty, it means that the file stays as the server wrote it.
    std::function<std::string(const ServerHandle&)> rewrite;  // the file's new bytes
    bool deleted;
  };
  // What counts is the url and token read from the file, not its bytes: an added key or another
  // order still names this server, while a file that no longer parses names nobody and stays.
  const Case cases[] = {
      {"untouched", nullptr, true},
      {"a key added",
       [](const ServerHandle& h) {
         return R"({"token":")" + h.token + R"(","pid":5,"url":")" + h.url + R"("})";
       },
       true},
      {"another token",
       [](const ServerHandle& h) {
         return connection::to_text({h.url, std::string(64, '0')});
       },
       false},
      {"another url",
       [](const ServerHandle& h) {
         return connection::to_text({"http://127.0.0.1:1/mcp", h.token});
       },
       false},
      {"text after the object",
       [](const ServerHandle& h) { return connection::to_text({h.url, h.token}) + "x"; }, false},
  };
  for (const Case& c : cases) {
    auto server = std::make_unique<Running>(data.path());
    if (c.rewrite) std::ofstream(file, std::ios::binary) << c.rewrite(server->handle);
    // Destroying the fixture stops the server and waits for its thread, so the file can be checked
    // straight after.
    server.reset();
    EXPECT_EQ(fs::exists(file), !c.deleted) << c.name;
    // Clears what the case left behind; removing a file that is already gone is no error.
    fs::remove(file);
  }
}

TEST(Server, TwoServersOnOneFolder) {
  TempDir data;
  auto first = std::make_unique<Running>(data.path());
  // Starts while the first still runs and replaces its mcp.json.
  Running second(data.path());
  EXPECT_NE(first->handle.token, second.handle.token);
  first.reset();  // the file names the second: it stays
  EXPECT_EQ(connection::read_file(data.path()),
            (connection::Connection{second.handle.url, second.handle.token}));
  EXPECT_EQ(curl(second.handle.url, {"-H", second.auth, "-d", kPing}).status, 200);
}

TEST(Server, KeepsServingWhenMcpJsonIsDeletedAndStopsAtOnce) {
  TempDir data;
  Running server(data.path());
  fs::remove(connection::file_path(data.path()));
  EXPECT_EQ(curl(server.handle.url, {"-H", server.auth, "-d", kPing}).status, 200);

  bool named = false;
  // Linux lists each thread's name here. The comparison is exact because the worker threads are
  // called "lumetto-mcp-io".
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named |= name == "lumetto-mcp";
  }
  EXPECT_TRUE(named);

  // Copied, since the handle is moved into stop() below and the url is needed again afterwards.
  const std::string url = server.handle.url;
  // A client that keeps its connection open, idle after one answered request.
  const int idle = connect_to(url);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server.auth +
                              "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" +
                              kPing;
  ASSERT_EQ(send(idle, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string answered;
  // The ping response ends in "result":{}}, so these three characters mark its end without parsing
  // the length.
  while (!answered.ends_with("{}}")) {
    char chunk[512];
    ssize_t n = recv(idle, chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    answered.append(chunk, std::size_t(n));
  }
  const auto before = std::chrono::steady_clock::now();
  ServerThread thread = stop(std::move(server.handle));
  // stop() only posts the closing work and removes the file; the waiting is left to wait_for.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  // The idle connection's header read may last 30 seconds, so ending within 20 shows that the
  // shutdown closed it rather than the timeout.
  EXPECT_TRUE(thread.wait_for(std::chrono::seconds(20)));
  char byte;
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);  // closed by the shutdown
  close(idle);
  // curl cannot connect and prints nothing, which parse_reply reports as status 0.
  EXPECT_EQ(curl(url, {"-H", server.auth, "-d", kPing}).status, 0);  // nobody listens
}

}  // namespace
}  // namespace lumetto::server
