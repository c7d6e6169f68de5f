// Credentials: API keys from the caller, OAuth tokens from the environment and
// the outside CLIs' sign-in files, and the renewal of ChatGPT (Codex) sign-ins
// with the tokens written back where they came from.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/types.h"

namespace lumetto::vesk::http {
class Client;
}

namespace lumetto::vesk::auth {

enum class CodexCredentialSource { Env, File };
std::string to_string(CodexCredentialSource source);  // "env", "file"

struct CodexCredential {
  std::string AccessToken;
  std::string RefreshToken;
  std::string AccountID;
  CodexCredentialSource Source = CodexCredentialSource::Env;
  std::string SourcePath;  // the sign-in file for source "file"
};

struct ProviderRefreshOptions {
  std::string TokenURL;              // blank: the token endpoint setting
  const http::Client* HTTPClient = nullptr;  // null: a client with a 15 s time-out
  bool PersistSource = false;        // write renewed tokens back to their file
};

// The first three trimmed and lowered, the last two trimmed.
ProviderAuthConfig normalizeProviderAuthConfig(ProviderAuthConfig config);

Expected<CodexCredential> ResolveProviderCredential(const ProviderAuthConfig& config);
Expected<CodexCredential> RefreshProviderCredential(const Context& ctx,
                                                    const ProviderAuthConfig& config,
                                                    const CodexCredential& current,
                                                    const ProviderRefreshOptions& options);

// The ChatGPT account id inside an access token, or empty.
std::string ParseCodexAccountIDFromJWT(std::string_view token);

// Keeps the Codex refresh token outside the sign-in file.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  virtual Expected<std::string> Load(std::string_view path) const = 0;
  virtual std::string Name() const = 0;  // written to auth.json as "refresh_token_store"
  virtual Status Save(std::string_view path, std::string_view token) const = 0;
};

// The store in force: none (the file keeps the token) for "file" in
// VESK_OPENAI_CODEX_REFRESH_TOKEN_STORAGE, else the keychain store.
std::unique_ptr<RefreshTokenStore> codexRefreshTokenStore();

// The Codex sign-in file: <Codex home>/auth.json.
Expected<std::string> codexAuthFilePath(std::string_view codex_home);

// Writes renewed tokens into the sign-in file, keeping its other members.
Status persistCodexCredentialFile(const CodexCredential& credential);

}  // namespace lumetto::vesk::auth
