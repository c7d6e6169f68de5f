// Where the app keeps keys and tokens: the Secret Service, items named by the app's
// service name and an account. Nothing of a secret is kept in memory between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/core_error.h"

namespace lumetto::sources {

inline constexpr std::string_view kKeychainService = "com.fernwhistle.lumetto";

// The accounts the app uses.
namespace account {
inline constexpr std::string_view kAnthropic = "ai.anthropic";
inline constexpr std::string_view kOpenAi = "redraw.openai";
inline constexpr std::string_view kGemini = "redraw.gemini";
inline constexpr std::string_view kGoogleRefreshToken = "google-refresh-token";
inline constexpr std::string_view kGoogleClientSecret = "google-client-secret";
}  // namespace account

// Safe to call from several threads at once.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when nothing is stored under the account.
  virtual CoreResult<std::optional<std::string>> get(std::string_view account) const = 0;
  // Creates the item or replaces its secret.
  virtual CoreResult<void> set(std::string_view account, std::string_view secret) const = 0;
  // Removing an item that does not exist succeeds.
  virtual CoreResult<void> remove(std::string_view account) const = 0;
};

// Every failure, a stored secret that is not UTF-8 included, is Cloud
// "키체인을 쓰지 못했어요 ({e})".
class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::string service = std::string(kKeychainService))
      : service_(std::move(service)) {}

  CoreResult<std::optional<std::string>> get(std::string_view account) const override;
  CoreResult<void> set(std::string_view account, std::string_view secret) const override;
  CoreResult<void> remove(std::string_view account) const override;

 private:
  std::string service_;
};

}  // namespace lumetto::sources
