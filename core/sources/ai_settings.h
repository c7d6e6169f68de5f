// The AI-service settings files: chat.json (chosen chat service, a model per service,
// consents) and redraw.json (a model per image service). Keys are never in them; they
// are in the keychain. Both files are read again for every operation, and every change
// rewrites the whole file under its store's lock, through a temporary file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error/core_error.h"
#include "base/json/error.h"
#include "core/edit/edit_op.h"
#include "core/sources/secret_store.h"

namespace lumetto::ai_settings {

using sources::SecretStore;

// The five chat services, in the order the settings list shows them.
enum class ChatService : std::uint8_t { Anthropic, OpenAi, Gemini, ClaudeCode, Codex };
inline constexpr std::array<ChatService, 5> kChatServices = {
    ChatService::Anthropic, ChatService::OpenAi, ChatService::Gemini, ChatService::ClaudeCode,
    ChatService::Codex};

std::string_view service_name(ChatService service);  // "anthropic", ..., "claude-code", "codex"
std::string_view service_label(ChatService service);  // "Anthropic Claude", ...
// The keychain account of the service's key; none for the subscriptions.
std::optional<std::string_view> service_account(ChatService service);
// The provider kind the agent engine is given: "anthropic", ..., "openai-codex".
std::string_view engine_kind(ChatService service);
bool is_subscription(ChatService service);

// The service of exactly that name (case-sensitive).
Result<ChatService, json::Error> parse_service_name(std::string_view name);

// The image services share their keys and labels with the chat services.
std::string_view provider_label(edit::Provider provider);  // "OpenAI", "Google Gemini"
std::string_view provider_account(edit::Provider provider);

using ModelMap = std::unordered_map<std::string, std::string>;
using ConsentMap = std::unordered_map<std::string, std::uint64_t>;

// chat.json. Map entries under names that are no service are kept and written back.
struct Choices {
  std::optional<ChatService> provider;
  ModelMap models;      // service name -> model id
  ConsentMap consent;   // service name -> seconds since 1970 when the user agreed
  friend bool operator==(const Choices&, const Choices&) = default;
};

// A missing, unreadable or malformed file (a bad member, text after the value)
// reads as empty choices.
Choices load_choices(const std::filesystem::path& path);
// Compact JSON, provider first: {"provider":null,"models":{},"consent":{}}.
CoreResult<void> save_choices(const std::filesystem::path& path, const Choices& choices);
// Appends the member "models":{...} (no comma before it).
void write_models_field(std::string& out, const ModelMap& models);

// redraw.json.
struct RedrawSettings {
  ModelMap models;  // image-service name -> model id
  friend bool operator==(const RedrawSettings&, const RedrawSettings&) = default;
};

class ChatSettingsStore {
 public:
  ChatSettingsStore(std::filesystem::path path, std::unique_ptr<SecretStore> secrets)
      : path_(std::move(path)), secrets_(std::move(secrets)) {}

  const std::filesystem::path& path() const { return path_; }
  const SecretStore& secrets() const { return *secrets_; }

  // Each change reads the file, changes it and writes it whole, one change at a time.
  CoreResult<void> choose_service(ChatService service);
  // The id is checked by the caller.
  CoreResult<void> choose_model(ChatService service, std::string model);
  // Agreed: the present time; not agreed: the entry goes.
  CoreResult<void> set_consent(ChatService service, bool agreed);

 private:
  template <class F>
  CoreResult<void> change(F&& edit);

  std::filesystem::path path_;
  std::unique_ptr<SecretStore> secrets_;
  std::mutex mutex_;
};

class RedrawSettingsStore {
 public:
  RedrawSettingsStore(std::filesystem::path path, std::unique_ptr<SecretStore> secrets)
      : path_(std::move(path)), secrets_(std::move(secrets)) {}

  const std::filesystem::path& path() const { return path_; }
  const SecretStore& secrets() const { return *secrets_; }

  // Sets the provider's model (checked by the caller) and rewrites {"models":{...}}.
  CoreResult<void> choose_model(edit::Provider provider, std::string model);

 private:
  std::filesystem::path path_;
  std::unique_ptr<SecretStore> secrets_;
  std::mutex mutex_;
};

}  // namespace lumetto::ai_settings

namespace lumetto::redraw_providers {

// The one reader of redraw.json: by the rules of chat.json, and never failing.
ai_settings::RedrawSettings load_redraw_settings(const std::filesystem::path& path);

}  // namespace lumetto::redraw_providers
