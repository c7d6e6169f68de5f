// The client of the ChatGPT Codex Responses endpoint (kind "openai-codex"),
// signed in with the user's ChatGPT subscription: the credential is found once,
// kept, and renewed once when the service refuses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/auth.h"
#include "vesk/json.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

struct CodexRateLimitWindow {
  double UsedPercent = 0;
  std::int64_t WindowMinutes = 0;
  std::int64_t ResetAfterSeconds = 0;
  friend bool operator==(const CodexRateLimitWindow&, const CodexRateLimitWindow&) = default;
};

struct CodexRateLimitSnapshot {
  std::optional<CodexRateLimitWindow> Primary;
  std::optional<CodexRateLimitWindow> Secondary;
  std::map<std::string, std::string> RawHeaders;  // lowered "x-codex-" names, first value trimmed
  std::chrono::system_clock::time_point CapturedAt;
};
Json to_json(const CodexRateLimitSnapshot& snapshot);

using codexCredentialResolver = std::function<Expected<auth::CodexCredential>()>;
using codexCredentialRefresher =
    std::function<Expected<auth::CodexCredential>(const Context&, const auth::CodexCredential&)>;

class OpenAICodexClient final : public Client {
 public:
  Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) override;

  std::optional<CodexRateLimitSnapshot> lastRateLimit() const;
  void setRateLimitObserver(std::function<void(const CodexRateLimitSnapshot&)> observer);

  struct Fields;
  explicit OpenAICodexClient(Fields fields);
  ~OpenAICodexClient() override;

 private:
  friend Expected<std::unique_ptr<OpenAICodexClient>> newOpenAICodexClientWithAuthConfig(
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      std::string_view, codexCredentialResolver, codexCredentialRefresher, ClientConfig);
  Expected<auth::CodexCredential> getCredential() const;
  void setOverrideCredential(const auth::CodexCredential& credential);
  void setLastRateLimit(const CodexRateLimitSnapshot& snapshot);
  Expected<ChatResponse> chatWithCredential(const Context& ctx, const std::vector<ChatMessage>& messages,
                                            const ChatOptions& options, auth::CodexCredential credential,
                                            bool allow_refresh, bool allow_retry);

  std::unique_ptr<Fields> f_;
  mutable std::shared_mutex mu_;
  std::optional<auth::CodexCredential> overrideCred_;
  std::optional<CodexRateLimitSnapshot> lastRateLimit_;
  std::function<void(const CodexRateLimitSnapshot&)> rateLimitObserver_;
};

// The client with its first credential, or why there is none. A resolver or
// refresher left empty uses the library's credential resolution and renewal.
Expected<std::unique_ptr<OpenAICodexClient>> newOpenAICodexClientWithAuthConfig(
    std::string_view base_url, std::string_view model, std::string_view provider, std::string_view auth_mode,
    std::string_view oauth_provider, std::string_view api_key, std::string_view codex_home,
    codexCredentialResolver resolver, codexCredentialRefresher refresher, ClientConfig config);

// The base URL with "/codex/responses" completed.
std::string resolveOpenAICodexResponsesURL(std::string_view base_url);

}  // namespace lumetto::vesk::llm
