/*
 * Runs the HTTP client over real loopback connections: a test starts a fake server, registers
 * handlers that shape the replies, sends requests and checks what came back, and in places what
 * the server logged. The failure and cancel tests also bound the elapsed time below the server's
 * own delay, which shows that the client ended the wait. Delays are real time, so limits, delays
 * and bounds must stay well apart when one of them changes.
 */
#include "core/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "core/http/testing/fake_server.h"

namespace lumetto::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;
using testing::Part;

// EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
// function that gives one back.
Client make_client() {
  auto client = Client::create();
  EXPECT_TRUE(client);
  return std::move(client).value();
}

// Everything but the URL keeps its default: GET, no time limits, up to 10 redirects, no file URLs.
Request get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheReply) {
  FakeServer server;
  server.route("POST", "/echo", [](const testing::RecordedRequest& r) {
    FakeReply reply = FakeReply::json(201, r.body);
    reply.headers.emplace_back("X-Seen", r.header("x-one").value_or("none"));
    return reply;
  });
  Client client = make_client();
  // The route is registered as "/echo" and must match despite the query; the log checks below see
  // the target with "?q=1" and the path without it.
  Request request = get(server.base_url() + "/echo?q=1");
  request.method = "POST";
  request.body = R"({"a":1})";
  request.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->head.status, 201);
  EXPECT_EQ(reply->body, R"({"a":1})");
  // The handler added "X-Seen" and the reply is asked for "x-seen", so this covers the client's
  // lookup without case. The value "1" also proves that X-One reached the server.
  EXPECT_EQ(reply->head.header("x-seen"), "1");
  EXPECT_EQ(reply->head.header("content-type"), "application/json");

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/echo?q=1");
  EXPECT_EQ(log[0].path, "/echo");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for an interim reply,
  // which the fake server does not send.
  EXPECT_EQ(log[0].header("Expect"), std::nullopt);

  // An error status is a reply like any other.
  auto missing = client.send(get(server.base_url() + "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->head.status, 404);
}

TEST(HttpClient, RefusesHeadersWithControlsBeforeSending) {
  FakeServer server;
  Client client = make_client();
  // In order: a line break that would smuggle in a second header line, a lone CR, a NUL, a space
  // in the name, and DEL. The explicit length 3 keeps the NUL in the string; built from the bare
  // literal, it would end after "a".
  for (const Header& header : {Header{"Authorization", "Bearer sk\nX-Evil: 1"},
                               Header{"x-goog-api-key", "k\r"}, Header{"X-Nul", std::string("a\0b", 3)},
                               Header{"Bad Name", "v"}, Header{"X-Del", "a\x7f"}}) {
    Request request = get(server.base_url() + "/");
    request.headers = {header};
    auto reply = client.send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::Invalid);
    // "sk" is part of the first header's value, so finding it in the message would mean that a
    // credential leaks into error text.
    EXPECT_THAT(reply.error().message, ::testing::Not(::testing::HasSubstr("sk")));
  }
  // An empty log shows that the refusals came before anything was sent, not from the server's
  // answer.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(header_is_safe({"X-Tab", "a\tb"}));
}

TEST(HttpClient, TellsFailuresApartByWhereTheyStruck) {
  FakeServer server;
  server.route("GET", "/silent", [](auto&) {
    FakeReply reply = FakeReply::json(200, "{}");
    reply.head_delay = 5s;
    return reply;
  });
  // The first part goes out at once, so the head and some of the body have arrived when the 300ms
  // limits strike. That makes these cases Read, where the same limits on "/silent" give TimedOut.
  server.route("GET", "/slow-body", [](auto&) {
    FakeReply reply;
    reply.parts = {{0ms, "{\"a\":"}, {5s, "1}"}};
    return reply;
  });
  server.route("GET", "/cut", [](auto&) {
    FakeReply reply = FakeReply::json(200, std::string(1000, 'x'));
    reply.cut_after = 10;
    return reply;
  });
  server.route("GET", "/big", [](auto&) { return FakeReply::json(200, std::string(2000, 'x')); });

  // A server that is started and destroyed leaves a port number that was just free, so connecting
  // to it should find no listener.
  std::uint16_t closed_port = 0;
  {
    FakeServer gone;
    closed_port = gone.port();
  }

  struct Case {
    std::string name;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout, stall;
    std::optional<std::size_t> max_body;
    FailureKind kind;
  };
  // Empty braces mean no limit. The 5s limits on "/cut" and "/big" are only a backstop: those
  // replies must fail by themselves, the first after 10 of 1000 announced bytes, the second
  // because 2000 bytes exceed the cap of 1000.
  const std::vector<Case> cases = {
      {"no listener", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, {}, {}, FailureKind::Connect},
      {"unusable address", "/v1/models", {}, {}, {}, FailureKind::Invalid},
      {"other scheme", "file:///etc/passwd", {}, {}, {}, FailureKind::Invalid},
      {"time limit before the head", server.base_url() + "/silent", 300ms, {}, {}, FailureKind::TimedOut},
      {"stall before the head", server.base_url() + "/silent", {}, 300ms, {}, FailureKind::TimedOut},
      {"time limit in the body", server.base_url() + "/slow-body", 300ms, {}, {}, FailureKind::Read},
      {"stall in the body", server.base_url() + "/slow-body", {}, 300ms, {}, FailureKind::Read},
      {"body cut off", server.base_url() + "/cut", 5s, {}, {}, FailureKind::Read},
      {"body over the cap", server.base_url() + "/big", 5s, {}, 1000, FailureKind::Read},
  };
  // One client serves all the cases on purpose, so each request also runs on a handle that the
  // failure before it has left behind.
  Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.url);
    request.timeout = c.timeout;
    request.stall_timeout = c.stall;
    request.max_body = c.max_body;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind) << reply.error().message;
    EXPECT_FALSE(reply.error().message.empty());
    // The stall column doubles as the expected flag: the cases with a stall limit are the ones
    // that must report a stall.
    EXPECT_EQ(reply.error().stalled, c.stall.has_value());
    // The server's delays are 5s, so ending within 3s means the 300ms limit took effect rather
    // than the reply completing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // The client is still good after every kind of failure.
  server.route("GET", "/ok", [](auto&) { return FakeReply::json(200, "ok"); });
  auto ok = client.send(get(server.base_url() + "/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenAsked) {
  FakeServer server;
  server.route("GET", "/events", [](auto&) {
    FakeReply reply;
    reply.status = 200;
    reply.parts = {{0ms, "data: 1\n\n"}, {50ms, "data: 2\n\n"}, {50ms, "data: 3\n\n"}};
    return reply;
  });
  server.route("GET", "/forever", [](auto&) {
    FakeReply reply;
    reply.parts = {{0ms, "data: 1\n\n"}, {10s, "data: 2\n\n"}};
    return reply;
  });
  Client client = make_client();

  std::string seen;
  // Pieces may be split or joined differently from the server's parts, so the test compares only
  // the joined text.
  auto head = client.stream(get(server.base_url() + "/events"), [&](const Head& h, std::string_view chunk) {
    EXPECT_EQ(h.status, 200);
    seen.append(chunk);
    return true;
  });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(seen, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  // The sink ends the transfer.
  auto stopped = client.stream(get(server.base_url() + "/events"), [](const Head&, std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FailureKind::Cancelled);

  // A stop request from another thread ends a stream that has no time limit.
  std::stop_source stop;
  Request request = get(server.base_url() + "/forever");
  request.stop = stop.get_token();
  // The second part of "/forever" is due after 10s, so a stream that ends within 1s was ended by
  // the stop request made at about 200ms.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = client.stream(request, [](const Head&, std::string_view) { return true; });
  // Joined before the next ASSERT, which may return from the test: destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, FailureKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpClient, FollowsRedirectsAndKeepsCredentialsAtTheirOrigin) {
  FakeServer server, other;
  auto redirect = [](int status, std::string to) {
    return [status, to](auto&) {
      FakeReply reply = FakeReply::json(status, "moved");
      reply.headers.emplace_back("Location", to);
      return reply;
    };
  };
  // Writes what the final request carried into the body, with "-" for an absent header, so one
  // string comparison covers method, headers and body.
  auto echo = [](const testing::RecordedRequest& r) {
    return FakeReply::json(200, r.method + " key=" + r.header("x-key").value_or("-") +
                                    " tag=" + r.header("x-tag").value_or("-") + " body=" + r.body);
  };
  server.route("GET", "/here", redirect(302, "/final"));
  server.route("GET", "/away", redirect(302, other.base_url() + "/final"));
  server.route("POST", "/see-other", redirect(303, "/final"));
  server.route("POST", "/temporary", redirect(307, "/final"));
  server.route("GET", "/final", echo);
  server.route("POST", "/final", echo);
  other.route("GET", "/final", echo);

  struct Case {
    std::string path, method, expected;
  };
  // A 303 turns the POST into a GET without its body, while a 307 repeats method and body; that is
  // why "/final" has a route for each method. Going to the other server drops X-Key, marked
  // sensitive, but keeps X-Tag.
  const std::vector<Case> cases = {
      {"/here", "GET", "GET key=secret tag=t body="},
      {"/away", "GET", "GET key=- tag=t body="},
      {"/see-other", "POST", "GET key=secret tag=t body="},
      {"/temporary", "POST", "POST key=secret tag=t body=payload"},
  };
  Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request request = get(server.base_url() + c.path);
    request.method = c.method;
    if (c.method == "POST") request.body = "payload";
    request.headers = {{"X-Key", "secret", true}, {"X-Tag", "t"}};
    auto reply = client.send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->head.status, 200);
    EXPECT_EQ(reply->body, c.expected);
    EXPECT_THAT(reply->head.url, ::testing::EndsWith("/final"));
  }

  // With no redirects allowed, the 302 itself is the successful reply, with its own body.
  Request once = get(server.base_url() + "/here");
  once.max_redirects = 0;
  auto reply = client.send(once);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.status, 302);
  EXPECT_EQ(reply->body, "moved");
}

TEST(HttpClient, ReadsAFileUrlOnlyWhenAllowedAndNeverThroughARedirect) {
  const std::string path = ::testing::TempDir() + "client_test_file.bin";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("shipped bytes", out);
    std::fclose(out);
  }
  Client client = make_client();
  // The same request is sent twice and only allow_file changes between them, so the flag alone
  // decides between Invalid and the file's bytes.
  Request request = get("file://" + path);
  auto refused = client.send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Invalid);

  request.allow_file = true;
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "shipped bytes");
  Request missing = get("file://" + path + ".missing");
  missing.allow_file = true;
  // An allowed file that does not exist counts as a failed connection, not as an invalid request.
  EXPECT_EQ(client.send(missing).error().kind, FailureKind::Connect);

  FakeServer server;
  server.route("GET", "/to-file", [&](auto&) {
    FakeReply moved = FakeReply::json(302, "moved");
    moved.headers.emplace_back("Location", "file://" + path);
    return moved;
  });
  Request redirected = get(server.base_url() + "/to-file");
  // The flag is set and the file still exists, so neither a missing permission nor a missing file
  // can explain the failure: the redirect itself must be refused. The file is therefore removed
  // only at the end.
  redirected.allow_file = true;
  auto followed = client.send(redirected);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().message, "a redirect leads to an unusable address");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace lumetto::http
