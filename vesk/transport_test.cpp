#include <gtest/gtest.h>

#include <thread>

#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;

JsonValue route(const std::string& name, JsonValue replies) {
  JsonValue routes = JsonValue::object();
  routes[name] = std::move(replies);
  return routes;
}

TEST(Transport, FailureStatusKeepsTheBodyAndLogsNoKey) {
  testkit::FakeLLM fake(route("POST /v1/messages",
                              JsonValue::array({{{"status", 401},
                                                 {"body", "  \n invalid x-api-key ${header:x-api-key}\n "}}})));
  testing::CapturedLog log;
  const std::string key = "sk-ant-test-0123456789abcdef";
  secrets::process_registry().Add(key);
  http::Client client(30s);
  auto response = executeJSONChatRequest(Context(), "anthropic", fake.base_url() + "/v1/messages",
                                         {{"x-api-key", key}, {"content-type", "application/json"}, {"x-empty", " "}},
                                         Json{{"model", "m"}, {"api_key", key}}, &client);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "anthropic status 401: invalid x-api-key " + key);
  const ProviderError* pe = response.error().find<ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->StatusCode, 401);
  EXPECT_EQ(pe->Operation, "request");
  EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("sk-a\xE2\x80\xA6" "def"), std::string::npos);  // the registered value's preview

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["x-api-key"], key);
  EXPECT_FALSE(requests[0].headers.contains("x-empty"));
  EXPECT_EQ(requests[0].body, R"({"model":"m","api_key":")" + key + R"("})");
}

TEST(Transport, TransportFailureText) {
  http::Client client(5s);
  auto response = executeJSONChatRequest(Context(), "openai", "http://127.0.0.1:1/v1/chat/completions", {},
                                         Json::object(), &client);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with(
      R"(openai request: request openai: Post "http://127.0.0.1:1/v1/chat/completions": )"))
      << response.error().text();
  EXPECT_EQ(response.error().find<ProviderError>()->StatusCode, 0);
}

TEST(Transport, HeaderWithLineEndIsRefusedUnsent) {
  testkit::FakeLLM fake(route("POST /x", JsonValue::array({{{"status", 200}, {"body", "{}"}}})));
  auto response = executeJSONChatRequest(Context(), "openai", fake.base_url() + "/x",
                                         {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, Json::object(), nullptr);
  ASSERT_FALSE(response);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Transport, CancelMidBody) {
  JsonValue chunks = JsonValue::array({{{"data", "data: one\n\n"}}, {{"data", "data: two\n\n"}, {"delay_ms", 10000}}});
  testkit::FakeLLM fake(route("POST /stream", JsonValue::array({{{"status", 200}, {"chunks", chunks}}})));
  Context ctx = Context().with_cancel();
  std::string seen;
  http::BodyChunk on_body = [&](std::string_view chunk) {
    seen.append(chunk);
    if (seen.find("one") != std::string::npos) ctx.cancel();
    return true;
  };
  http::Client client(30s);
  const auto start = std::chrono::steady_clock::now();
  auto response = executeJSONChatRequest(ctx, "openai", fake.base_url() + "/stream", {}, Json::object(), &client,
                                         &on_body);
  ASSERT_FALSE(response);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(response.error().is(context_canceled())) << response.error().text();
  EXPECT_NE(response.error().text().find("context canceled"), std::string::npos);
  EXPECT_EQ(seen, "data: one\n\n");
}

TEST(Transport, StreamIsNotCutByTheClientTimeout) {
  JsonValue chunks = JsonValue::array({{{"data", "a\n"}}, {{"data", "b\n"}, {"delay_ms", 1500}}});
  testkit::FakeLLM fake(route("POST /stream", JsonValue::array({{{"status", 200}, {"chunks", chunks}}})));
  http::Client client(1s);
  std::string seen;
  http::BodyChunk on_body = [&](std::string_view chunk) {
    seen.append(chunk);
    return true;
  };
  auto response = executeJSONChatRequest(Context(), "openai", fake.base_url() + "/stream", {}, Json::object(),
                                         &client, &on_body);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(seen, "a\nb\n");
  // The same client without streaming is cut.
  auto whole = executeJSONChatRequest(Context(), "openai", fake.base_url() + "/stream", {}, Json::object(), &client);
  ASSERT_FALSE(whole);
}

TEST(Transport, LineReaderOverAStream) {
  constexpr std::size_t kMax = 1 << 20;
  // A line of exactly 1 MiB at the end of the body, then one of 1 MiB + 1 bytes.
  JsonValue exact = {{"status", 200},
                     {"chunks", JsonValue::array({{{"data", "start\n"}}})},
                     {"repeat", {{"data", std::string(1024, 'y')}, {"count", 1024}}}};
  testkit::FakeLLM fake(route("POST /lines", JsonValue::array({exact, {{"status", 200}, {"chunks", JsonValue::array({{{"data", std::string(kMax + 1, 'z') + "\n"}}})}}})));
  for (bool too_long : {false, true}) {
    http::LineReader reader(kMax, 64 * 1024);
    std::vector<std::size_t> lengths;
    Status failed;
    http::BodyChunk on_body = [&](std::string_view chunk) {
      failed = reader.Feed(chunk, [&](std::string_view line) {
        lengths.push_back(line.size());
        return true;
      });
      return !failed;
    };
    auto response = doRawPreparedRequest(Context(), {.Method = "POST", .URL = fake.base_url() + "/lines"}, "openai",
                                         nullptr, &on_body);
    if (!too_long) {
      ASSERT_TRUE(response) << response.error().text();
      ASSERT_FALSE(reader.Finish([&](std::string_view line) {
        lengths.push_back(line.size());
        return true;
      }));
      EXPECT_EQ(lengths, (std::vector<std::size_t>{5, kMax}));
    } else {
      EXPECT_FALSE(response);
      EXPECT_EQ(failed.text(), "bufio.Scanner: token too long");
    }
  }
}

TEST(Transport, LineReaderSplitsAcrossChunks) {
  http::LineReader reader(8);
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  ASSERT_FALSE(reader.Feed("ab", keep));
  ASSERT_FALSE(reader.Feed("c\r\n\nde", keep));
  ASSERT_FALSE(reader.Feed("f\r", keep));
  ASSERT_FALSE(reader.Finish(keep));
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "", "def"}));
  EXPECT_EQ(http::CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(http::CanonicalHeaderKey("content-type"), "Content-Type");
}

TEST(ProviderErrors, TextsAndWrappers) {
  EXPECT_EQ(make_provider_error({"anthropic", "request", 429, "slow down", {}}).text(),
            "anthropic status 429: slow down");
  EXPECT_EQ(make_provider_error({"gemini", "parse", 0, "bad reply", {}}).text(), "gemini parse: bad reply");
  const Error cause = Error::make("eof");
  const Error pe = make_provider_error({"openai", "stream", 0, "ignored", cause});
  EXPECT_EQ(pe.text(), "openai stream: eof");
  EXPECT_TRUE(pe.is(cause));

  EXPECT_FALSE(withUpstreamSession(Error(), "s"));
  const Error plain = Error::make("boom");
  EXPECT_EQ(UpstreamSessionIDFromError(withUpstreamSession(plain, "  ")), "");
  const Error wrapped = withUpstreamSession(errorf("%w: more", ErrUpstreamSessionNotFound()), " sess-1 ");
  EXPECT_EQ(wrapped.text(), "upstream session not found: more");
  EXPECT_EQ(UpstreamSessionIDFromError(wrapped), "sess-1");
  EXPECT_TRUE(wrapped.is(ErrUpstreamSessionNotFound()));
  EXPECT_EQ(UpstreamSessionIDFromError(withUpstreamSession(errorf("x: %w", wrapped), "sess-2")), "sess-1");

  const Usage spent{.InputTokens = 10};
  EXPECT_EQ(withPartialUsage(plain, Usage{}, {}).find<PartialUsageError>(), nullptr);
  const Error partial = withPartialUsage(plain, spent, {{"m", spent}});
  ASSERT_NE(partial.find<PartialUsageError>(), nullptr);
  EXPECT_EQ(partial.find<PartialUsageError>()->ByModel.at("m"), spent);
  EXPECT_EQ(partial.text(), "boom");
  const Error again = withPartialUsage(partial, Usage{.OutputTokens = 1}, {});
  EXPECT_EQ(again.find<PartialUsageError>()->Usage, spent);  // the first one stays
}

}  // namespace
}  // namespace lumetto::vesk::llm
