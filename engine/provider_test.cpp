#include "engine/provider.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vesk/provider_error.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::engine::provider {
namespace {

using namespace std::chrono_literals;
using vesk::JsonValue;
using vesk::llm::ChatMessage;

JsonValue anthropic_replies(JsonValue replies) {
  JsonValue routes = JsonValue::object();
  routes["POST /v1/messages"] = std::move(replies);
  return routes;
}

JsonValue status_reply(int status) {
  return {{"status", status}, {"body", {{"type", "error"}, {"error", {{"type", "x"}, {"message", "no"}}}}}};
}

JsonValue answer_reply() {
  return {{"status", 200},
          {"body",
           {{"content", JsonValue::array({{{"type", "text"}, {"text", "hello"}}})},
            {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}},
            {"stop_reason", "end_turn"}}}};
}

// The library's Anthropic origin pointed at a fake for one test.
class AnthropicAt {
 public:
  explicit AnthropicAt(const std::string& origin) : saved_(vesk::settings()) {
    vesk::Settings s = saved_;
    s.anthropic_origin = origin;
    vesk::set_settings(s);
  }
  ~AnthropicAt() { vesk::set_settings(saved_); }

 private:
  vesk::Settings saved_;
};

std::vector<ChatMessage> hello() {
  ChatMessage m;
  m.Role = "user";
  m.Content = "hi";
  return {m};
}

const Request kAnthropic{.Kind = "anthropic", .Model = "claude-haiku-4-5", .Key = "sk-ant-test-key-0001"};

struct ServiceRow {
  std::string name;
  std::vector<int> statuses;  // 200 answers
  bool ok;
  std::size_t requests;
  std::vector<int> waits;  // attempts paused after
  std::string reason;
};

TEST(ProviderSource, RetriesOnlyOverloadsAndServerFailuresThenClassifies) {
  const std::vector<ServiceRow> rows = {
      {"529 529 200", {529, 529, 200}, true, 3, {1, 2}, ""},
      {"500 three times", {500, 502, 503}, false, 3, {1, 2}, "provider_unavailable"},
      {"429 three times", {429}, false, 3, {1, 2}, "provider_rate_limited"},
      {"404", {404, 200}, false, 1, {}, "provider_rejected"},
      {"402", {402, 200}, false, 1, {}, "provider_failed"},
      {"401", {401, 200}, false, 1, {}, "provider_auth_failed"},
  };
  vesk::testing::CapturedLog quiet;
  for (const ServiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    JsonValue replies = JsonValue::array();
    for (int status : row.statuses) replies.push_back(status == 200 ? answer_reply() : status_reply(status));
    vesk::testkit::FakeLLM fake(anthropic_replies(replies));
    AnthropicAt at(fake.base_url());
    Source source = New();
    std::vector<int> waits;
    source.wait = [&](int attempt) -> std::chrono::nanoseconds {
      waits.push_back(attempt);
      return 0ns;
    };
    auto client = source.Client(kAnthropic);
    ASSERT_TRUE(client) << client.error().text();
    auto reply = (*client)->Chat(vesk::Context(), hello(), {});
    EXPECT_EQ(static_cast<bool>(reply), row.ok);
    if (reply) {
      EXPECT_EQ(reply->Message.Content, "hello");
    } else {
      EXPECT_EQ(Classify(reply.error()).Reason, row.reason);
    }
    EXPECT_EQ(waits, row.waits);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), row.requests);
    EXPECT_EQ(vesk::parse_json(requests[0].body)->value("max_tokens", 0), 16000);
  }
}

TEST(ProviderSource, PausesTwoThenFourSecondsAndACancelEndsThePause) {
  const Source source = New();
  EXPECT_EQ(source.wait(1), 2s);
  EXPECT_EQ(source.wait(2), 4s);

  vesk::testing::CapturedLog quiet;
  vesk::testkit::FakeLLM fake(anthropic_replies(JsonValue::array({status_reply(529)})));
  AnthropicAt at(fake.base_url());
  Source waiting = New();
  waiting.wait = [](int) -> std::chrono::nanoseconds { return 1h; };
  auto client = waiting.Client(kAnthropic);
  ASSERT_TRUE(client);
  vesk::Context ctx = vesk::Context().with_cancel();
  std::thread canceller([&] {
    for (int i = 0; i < 500 && fake.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = (*client)->Chat(ctx, hello(), {});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(vesk::context_canceled()));
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Streams a piece, then fails as an overloaded service would.
class StreamsThenFails : public vesk::llm::Client {
 public:
  int calls = 0;
  vesk::Expected<vesk::llm::ChatResponse> Chat(const vesk::Context&, const std::vector<ChatMessage>&,
                                               const vesk::llm::ChatOptions& options) override {
    ++calls;
    if (options.OnDelta) options.OnDelta("Hel");
    return fail(vesk::llm::make_provider_error({.Provider = "anthropic", .Operation = "stream", .StatusCode = 503}));
  }
};

TEST(ProviderSource, NeverRetriesOnceTextWasStreamed) {
  auto inner = std::make_unique<StreamsThenFails>();
  StreamsThenFails* seen = inner.get();
  Retrying client(std::move(inner), 3, [](int) -> std::chrono::nanoseconds { return 0ns; });
  std::string text;
  vesk::llm::ChatOptions options;
  options.OnDelta = [&](const std::string& piece) { text += piece; };
  auto reply = client.Chat(vesk::Context(), hello(), options);
  ASSERT_FALSE(reply);
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(text, "Hel");
  EXPECT_EQ(Classify(reply.error()).Reason, "provider_unavailable");
}

TEST(ProviderSource, RefusesRequestsItCannotServe) {
  Source source = New();
  bool factory_called = false;
  source.factory = [&](const vesk::llm::ProviderOptions& options)
      -> vesk::Expected<std::unique_ptr<vesk::llm::Client>> {
    factory_called = true;
    return fail(vesk::errorf("bad key %q", options.APIKey));
  };
  struct Row {
    Request request;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{.Kind = "gemini", .Model = "m", .Key = "k"}, "대화에 쓸 AI 서비스를 먼저 골라 주세요."},
      {{.Kind = "", .Model = "m", .Key = "k"}, "대화에 쓸 AI 서비스를 먼저 골라 주세요."},
      {{.Kind = "Anthropic", .Model = "m", .Key = "k"}, "대화에 쓸 AI 서비스를 먼저 골라 주세요."},
      {{.Kind = "anthropic"}, "AI 서비스 키를 먼저 넣어 주세요."},
      {{.Kind = "anthropic", .Key = "k"}, "대화에 쓸 모델을 먼저 골라 주세요."},
      {{.Kind = "openai", .Model = "gpt", .Key = "sk-secret-typed"}, "AI 서비스에 연결할 준비를 하지 못했어요."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.String());
    auto client = source.Client(row.request);
    ASSERT_FALSE(client);
    const Failure failure = Classify(client.error());
    EXPECT_EQ(failure.Reason, "provider_not_configured");
    EXPECT_EQ(failure.Message, row.message);
    EXPECT_EQ(client.error().text(), row.message);
  }
  EXPECT_TRUE(factory_called);
  EXPECT_EQ(kAnthropic.String(), "anthropic/claude-haiku-4-5");
}

TEST(ProviderClassify, TellsFailuresApart) {
  vesk::testing::CapturedLog quiet;
  const Failure busy{"agent_busy", "바빠요"};
  vesk::testkit::FakeLLM stalled(anthropic_replies(JsonValue::array({{{"stall_ms", 5000}, {"status", 200}}})));
  const auto reply_error = [](const std::string& origin, vesk::Context ctx) {
    AnthropicAt at(origin);
    Source source = New();
    source.wait = [](int) -> std::chrono::nanoseconds { return 0ns; };
    auto client = source.Client(kAnthropic);
    auto reply = (*client)->Chat(ctx, hello(), {});
    return reply ? vesk::Error() : reply.error();
  };
  const vesk::Error timed_out = reply_error(stalled.base_url(), vesk::Context().with_timeout(200ms));
  const vesk::Error refused = reply_error("http://127.0.0.1:1", vesk::Context());
  const vesk::Error status_403 = vesk::llm::make_provider_error({.Provider = "openai", .StatusCode = 403});
  struct Row {
    std::string kind;
    vesk::Error error;
    std::string reason;
    std::string message;
  };
  const std::string claude_login =
      "Claude Code 로그인이 풀렸거나 이 모델을 쓸 수 없어요. 터미널에서 claude auth login으로 다시 로그인해 주세요.";
  const std::string codex_login =
      "ChatGPT 로그인이 풀렸거나 이 모델을 쓸 수 없어요. 터미널에서 codex login으로 다시 로그인해 주세요.";
  const std::vector<Row> rows = {
      {"anthropic", vesk::errorf("run: %w", as_error(busy)), "agent_busy", "바빠요"},
      {"anthropic", timed_out, "provider_timeout", "AI 서비스가 너무 오래 답하지 않았어요. 다시 해 주세요."},
      {"anthropic", refused, "provider_unreachable", "AI 서비스에 연결하지 못했어요. 인터넷 연결을 확인해 주세요."},
      {"anthropic", status_403, "provider_auth_failed",
       "키가 맞지 않거나 이 모델을 쓸 수 없는 키예요. AI 서비스에서 키와 모델을 확인해 주세요."},
      {"openai-codex", status_403, "provider_auth_failed", codex_login},
      {"claude-code-cli", vesk::Error::make("claude: Not Logged In · Please run /login"), "provider_auth_failed",
       claude_login},
      {"anthropic", vesk::Error::make("claude: Not Logged In · Please run /login"), "provider_failed",
       "AI 서비스 요청이 실패했어요."},
      {"openai-codex", vesk::Error::make("token refresh: invalid_grant"), "provider_auth_failed", codex_login},
      {"claude-code-cli", vesk::Error::make("exit status 1"), "provider_failed", "AI 서비스 요청이 실패했어요."},
      {"gemini-native", vesk::llm::make_provider_error({.Provider = "gemini", .StatusCode = 400}), "provider_rejected",
       "AI 서비스가 요청을 받지 않았어요 (오류 400). 모델 이름을 확인해 주세요."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + ": " + row.error.text());
    const Failure failure = ClassifyFor(row.kind, row.error);
    EXPECT_EQ(failure.Reason, row.reason);
    EXPECT_EQ(failure.Message, row.message);
  }
  EXPECT_TRUE(signInExpired(vesk::Error::make("Refresh Status 401 from auth")));
  EXPECT_FALSE(signInExpired(vesk::Error::make("status 401")));
}

}  // namespace
}  // namespace lumetto::engine::provider
