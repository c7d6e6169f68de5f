/*
 * Exercises the bridge's text helpers with tables of inputs and expected results, then runs the
 * whole bridge over pipes against a fake HTTP server. That last test holds one request in flight,
 * sends a fatal line, and checks the error, the thread count and the silence on the output. It
 * relies on Linux's /proc to count threads and on LUMETTO_DATA_DIR to point the bridge at a
 * temporary connection file.
 */
#include "mcp/bridge/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/write.h"
#include "core/http/testing/fake_server.h"
#include "mcp/connection.h"

namespace lumetto::bridge {
namespace {

// nested(2) is "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(BridgeMessage, IsReSerialisedCompactWithSortedMembers) {
  struct Case {
    std::string in;
    std::string out;  // empty: does not parse
  };
  // Covers number forms (1e3 becomes 1000.0, -0 becomes -0.0), an integer one past the unsigned
  // 64-bit range that turns into a double, and a repeated name whose last value wins. Nesting is
  // accepted at 127 levels and refused at 128; text after the first value is refused too.
  const std::vector<Case> cases = {
      {R"({"z":1,"a":{"y":[1.0,10,1e3],"b":-0},"m":"é\u0001\/"})",
       "{\"a\":{\"b\":-0.0,\"y\":[1.0,10,1000.0]},\"m\":\"é\\u0001/\",\"z\":1}"},
      {R"( {"id":1,"id":2} )", R"({"id":2})"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\"x\"\t\r\n", R"("x")"},
      {nested(127), nested(127)},
      {nested(128), ""},
      {"", ""},
      {"   ", ""},
      {"not json", ""},
      {R"({"id":1} x)", ""},
      {R"({"id":1}{"id":2})", ""},
  };
  for (const Case& c : cases) {
    const auto value = parse_message(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(value) << c.in;
    } else {
      ASSERT_TRUE(value) << c.in;
      EXPECT_EQ(json::to_text(*value), c.out) << c.in;
    }
  }
}

TEST(BridgeEventStream, TakesEachDataLineAlone) {
  // "Data:" and " data:" must be skipped, since the prefix is exact. The bytes E3 80 80 and C2 A0
  // are U+3000 and U+00A0, trimmed as Unicode white space, while the lone carriage return between
  // a and b neither ends the line nor is removed.
  const std::string body =
      "event: message\r\n"
      "id: 7\n"
      "data: {\"id\":1}\r\n"
      "Data: {\"id\":2}\n"
      " data: {\"id\":3}\n"
      ": comment\n"
      "data:{\"id\":\n"
      "data:   \n"
      "data:\t\xE3\x80\x80{\"id\":4}\xC2\xA0\r\n"
      "data: a\rb\n"
      "\n"
      "data: last";
  const std::vector<std::string> expected = {
      "{\"id\":1}", "{\"id\":", "", "{\"id\":4}", "a\rb", "last"};
  EXPECT_EQ(data_payloads(body), expected);
  EXPECT_TRUE(data_payloads("").empty());
}

TEST(BridgeStatus, HasTheStandardReasonPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "401 Unauthorized"},
      {400, "400 Bad Request"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {302, "302 Found"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

// Linux lists one directory entry per thread of the process.
std::size_t bridge_thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Returns void because ASSERT_EQ needs that; a failure leaves this helper but not the calling
// test.
void write_text(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A fatal input ends the requests in flight and joins their threads: none outlives the run
// to write into a descriptor that may belong to someone else by then.
TEST(BridgeStop, AFatalInputEndsTheRequestsInFlightAndJoinsTheirThreads) {
  http::testing::FakeServer fake;
  fake.route("POST", "/mcp", [](const http::testing::RecordedRequest&) {
    http::testing::FakeReply reply =
        http::testing::FakeReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // Keeps the request waiting for its head, so only the stop can end it within the test.
    reply.head_delay = std::chrono::minutes(1);  // far past the test's end
    return reply;
  });
  char pattern[] = "/tmp/lumetto-bridge-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data_dir = pattern;
  ASSERT_TRUE(connection::write_file(data_dir, {fake.base_url() + "/mcp", std::string(64, 'a')}));
  ::setenv("LUMETTO_DATA_DIR", pattern, 1);

  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  // Taken before the runner starts, so neither it nor the forwarding thread is part of the
  // baseline.
  const std::size_t threads_before = bridge_thread_count();
  Result<void, std::string> done;
  std::thread runner([&] { done = run({.input_fd = input[0], .output_fd = output[1]}); });
  write_text(input[1], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\"}\n");
  // Waits up to 5 seconds (500 times 10 ms) for the request to reach the server; a bad line sent
  // earlier might find nothing in flight.
  for (int wait = 0; fake.requests().empty() && wait < 500; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only noted here and checked after the join: an ASSERT that returned now would destroy a
  // joinable thread and terminate the program.
  const bool in_flight = fake.requests().size() == 1;
  // The byte FF never occurs in UTF-8, so this line is fatal before any JSON parsing.
  write_text(input[1], "{\"\xFF\"}\n");
  runner.join();
  EXPECT_TRUE(in_flight);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "stream did not contain valid UTF-8");

  // A joined thread may still be listed for a moment.
  std::size_t threads_after = bridge_thread_count();
  // Allows up to 2 seconds (100 times 20 ms) for the count to settle.
  for (int wait = 0; threads_after != threads_before && wait < 100; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads_after = bridge_thread_count();
  }
  EXPECT_EQ(threads_after, threads_before);
  ::close(output[1]);
  char byte;
  // With the write end closed, an empty pipe reads as 0 instead of blocking. An error reply for
  // request 1 would make this return 1.
  EXPECT_EQ(::read(output[0], &byte, 1), 0) << "nothing is written after the stop";
  for (int fd : {input[0], input[1], output[0]}) ::close(fd);
  ::unsetenv("LUMETTO_DATA_DIR");
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace lumetto::bridge
