#include "engine/provider.h"

#include <atomic>

#include "vesk/factory.h"
#include "vesk/models.h"
#include "vesk/provider_error.h"
#include "vesk/text.h"
#include "vesk/transport.h"

namespace lumetto::engine::provider {
using vesk::Error;

namespace {

constexpr std::string_view kNotConfigured = "provider_not_configured";

bool accepted_kind(std::string_view kind) {
  for (std::string_view k : {"anthropic", "openai", "gemini-native", "claude-code-cli", "openai-codex"}) {
    if (kind == k) return true;
  }
  return false;
}

int status_of(const Error& error) {
  const auto* found = error.find<vesk::llm::ProviderError>();
  return found ? found->StatusCode : 0;
}

bool network_error(const Error& error) {
  const auto* found = error.find<vesk::http::TransportFailure>();
  return found && found->kind != lumetto::http::FailureKind::Cancelled;
}

}  // namespace

Error as_error(Failure failure) {
  std::string text = failure.Message;
  return Error::with(std::move(failure), std::move(text));
}

Error not_configured(std::string_view message) {
  return as_error({std::string(kNotConfigured), std::string(message)});
}

Source New() {
  const Clock now = [] { return std::chrono::steady_clock::now(); };
  return Source{
      .factory = [](const vesk::llm::ProviderOptions& options) { return vesk::llm::NewProvider(options); },
      .wait = [](int attempt) -> std::chrono::nanoseconds { return std::chrono::seconds(2) * attempt; },
      .cli = std::make_shared<cliDetector>(
          [](const vesk::Context& ctx) { return detectClaude(ctx, processPlaces()); }, now),
      .codexModels = std::make_shared<modelCache>(now),
      .codexHome = defaultCodexHome,
      .fetchModels =
          [](const vesk::Context& ctx, const vesk::llm::ProviderOptions& options) {
            return vesk::llm::newModelFetcherWithDeps()->FetchModels(ctx, options);
          },
  };
}

vesk::Expected<std::unique_ptr<vesk::llm::Client>> Source::Client(const Request& request) const {
  if (!accepted_kind(request.Kind)) return fail(not_configured("대화에 쓸 AI 서비스를 먼저 골라 주세요."));
  if (request.Kind == "claude-code-cli") return claudeCodeClient(request);
  if (request.Kind == "openai-codex") return codexClient(request);
  if (request.Key.empty()) return fail(not_configured("AI 서비스 키를 먼저 넣어 주세요."));
  if (request.Model.empty()) return fail(not_configured("대화에 쓸 모델을 먼저 골라 주세요."));
  vesk::llm::ProviderOptions options;
  options.Provider = request.Kind;
  options.Model = request.Model;
  options.APIKey = request.Key;
  options.MaxTokens = 16000;
  auto made = factory(options);
  // The factory's own text may hold what the user typed; it stays out of the message.
  if (!made) return fail(not_configured("AI 서비스에 연결할 준비를 하지 못했어요."));
  std::unique_ptr<vesk::llm::Client> client = std::make_unique<Retrying>(std::move(*made), 3, wait);
  return client;
}

vesk::Expected<vesk::llm::ChatResponse> Retrying::Chat(const vesk::Context& ctx,
                                                       const std::vector<vesk::llm::ChatMessage>& messages,
                                                       const vesk::llm::ChatOptions& options) {
  // Set by the stream callback on the calling thread or the client's.
  auto streamed = std::make_shared<std::atomic<bool>>(false);
  vesk::llm::ChatOptions marked = options;
  if (options.OnDelta) {
    marked.OnDelta = [streamed, next = options.OnDelta](const std::string& piece) {
      streamed->store(true);
      next(piece);
    };
  }
  for (int attempt = 1;; ++attempt) {
    auto reply = inner_->Chat(ctx, messages, marked);
    if (reply || streamed->load() || attempt >= tries_ || !retryable(reply.error())) return reply;
    if (ctx.wait_for(wait_(attempt))) return fail(ctx.err());
  }
}

bool retryable(const Error& error) {
  const int status = status_of(error);
  return status == 429 || status == 529 || (status >= 500 && status <= 599);
}

Failure Classify(const Error& error) {
  if (const auto* failure = error.find<Failure>()) return *failure;
  if (error.is(vesk::context_deadline_exceeded())) {
    return {"provider_timeout", "AI 서비스가 너무 오래 답하지 않았어요. 다시 해 주세요."};
  }
  const int status = status_of(error);
  if (status == 401 || status == 403) {
    return {"provider_auth_failed",
            "키가 맞지 않거나 이 모델을 쓸 수 없는 키예요. AI 서비스에서 키와 모델을 확인해 주세요."};
  }
  if (status == 429) {
    return {"provider_rate_limited",
            "AI 서비스 사용 한도를 넘었어요. 잠시 뒤에 다시 하거나 결제 상태를 확인해 주세요."};
  }
  if (status == 400 || status == 404) {
    return {"provider_rejected",
            "AI 서비스가 요청을 받지 않았어요 (오류 " + std::to_string(status) + "). 모델 이름을 확인해 주세요."};
  }
  if (status >= 500) return {"provider_unavailable", "AI 서비스가 지금 응답하지 못해요. 잠시 뒤에 다시 해 주세요."};
  if (network_error(error)) {
    return {"provider_unreachable", "AI 서비스에 연결하지 못했어요. 인터넷 연결을 확인해 주세요."};
  }
  return {"provider_failed", "AI 서비스 요청이 실패했어요."};
}

Failure ClassifyFor(std::string_view kind, const Error& error) {
  Failure failure = Classify(error);
  const bool subscription = kind == "claude-code-cli" || kind == "openai-codex";
  if (failure.Reason == "provider_failed" && subscription && signInExpired(error)) {
    failure.Reason = "provider_auth_failed";
  }
  if (failure.Reason == "provider_auth_failed") {
    if (kind == "openai-codex") {
      failure.Message =
          "ChatGPT 로그인이 풀렸거나 이 모델을 쓸 수 없어요. 터미널에서 codex login으로 다시 로그인해 주세요.";
    } else if (kind == "claude-code-cli") {
      failure.Message =
          "Claude Code 로그인이 풀렸거나 이 모델을 쓸 수 없어요. 터미널에서 claude auth login으로 다시 로그인해 "
          "주세요.";
    }
  }
  return failure;
}

bool signInExpired(const Error& error) {
  const std::string text = vesk::lower(error.text());
  for (std::string_view words : {"failed to authenticate", "auth login", "refresh token", "refresh status 401",
                                 "not logged in", "invalid_grant"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace lumetto::engine::provider
