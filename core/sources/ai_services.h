// The models a chat service uses and offers, and the HTTP layer shared by every
// OpenAI and Gemini call of the app (model lists, key checks, redraw): base addresses,
// the client with its time limit, the bearer header and one Korean text per failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/http/client.h"
#include "core/sources/ai_settings.h"

namespace lumetto::ai_settings {

struct ModelChoice {
  std::string id;
  std::string label;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// 1 to 100 bytes of ASCII letters, digits and - . : [ ] _.
bool is_valid_model_id(std::string_view id);

// The stored choice when it is a valid id, else the service's default (none for
// OpenAI and Gemini, "" for Codex).
std::optional<std::string> chat_model(const std::filesystem::path& chat_json, ChatService service);

// Anthropic: the fixed three. OpenAI and Gemini: the service's list, fetched with the
// stored key, filtered, sorted and without duplicates. Subscriptions: refused.
CoreResult<std::vector<ModelChoice>> chat_models(const SecretStore& secrets, ChatService service);
// The fixed Anthropic list.
const std::vector<ModelChoice>& anthropic_models();

// The parsed reply of the service's model list; it doubles as the key check.
CoreResult<nlohmann::json> list_service_models(edit::Provider provider, std::string_view key);

// LUMETTO_OPENAI_BASE or LUMETTO_GEMINI_BASE as it is, else the public API origin.
std::string api_base(edit::Provider provider);

// Checks an Anthropic key by asking for the model list (30 s): success, or Cloud with one of
// the check's five texts. The base is LUMETTO_ANTHROPIC_BASE, used as it is, else the build's.
CoreResult<void> check_anthropic_key(std::string_view key);
std::string anthropic_base();
inline constexpr std::chrono::milliseconds kAnthropicCheckTimeout = std::chrono::seconds(30);

inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(120);

// A client whose requests must end, body and all, within `timeout`.
struct HttpClient {
  http::Client connection;
  std::chrono::milliseconds timeout;
};
CoreResult<HttpClient> http_client(std::chrono::milliseconds timeout = kRequestTimeout);

// Sends the request and gives the JSON of a 2xx reply, or Cloud with the service's text.
CoreResult<nlohmann::json> send_request(edit::Provider provider, HttpClient& client,
                                        http::Request request);

// Authorization: Bearer <key>, kept from other origins on redirects.
void bearer_auth(http::Request& request, std::string_view key);

}  // namespace lumetto::ai_settings
