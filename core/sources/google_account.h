// The user's Google account: google.json, the OAuth client, the loopback sign-in with
// PKCE, access tokens and the one door every Google Photos request goes through.
// Refresh token and client secret live only in the secret store.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/core_error.h"
#include "core/http/client.h"
#include "core/sources/secret_store.h"

namespace lumetto::google_account {

using sources::SecretStore;
using Clock = std::chrono::steady_clock;

struct GoogleEndpoints {
  std::string authorization_url;  // .../o/oauth2/v2/auth
  std::string token_url;          // .../token
  std::string picker_base;        // Picker API, ending in /v1
  std::string library_base;       // Library API, ending in /v1
  // Origins ("https://host") whose media links may be fetched with the bearer token.
  std::vector<std::string> media_origins;
};
// The endpoints and media hosts of this build, each replaced by its variable when set:
// LUMETTO_GOOGLE_AUTHORIZATION_URL, _TOKEN_URL, _PICKER_BASE, _LIBRARY_BASE and
// _MEDIA_ORIGINS (';' between origins).
GoogleEndpoints builtin_endpoints();

// A sign-in's wait ended because the app is closing.
inline constexpr std::string_view kClosing = "the sign-in was stopped because Lumetto is closing";

// The scope identifiers of this build.
std::string picker_scope();  // .../auth/photospicker.mediaitems.readonly
std::string upload_scope();  // .../auth/photoslibrary.appendonly

// How long the account's waits last; tests shorten them.
struct Timings {
  std::chrono::milliseconds sign_in_wait = std::chrono::seconds(300);
  std::chrono::milliseconds accept_poll = std::chrono::milliseconds(100);
  // The longest a local client may take to send its request line.
  std::chrono::milliseconds request_line_wait = std::chrono::seconds(5);
  std::chrono::milliseconds pick_wait = std::chrono::minutes(30);
};

struct CachedToken {
  std::string access_token;
  Clock::time_point expires_at;
};

class GoogleAccountStore {
 public:
  GoogleAccountStore(std::filesystem::path settings_path, GoogleEndpoints endpoints,
                     std::unique_ptr<SecretStore> secrets)
      : settings_path_(std::move(settings_path)),
        endpoints_(std::move(endpoints)),
        secrets_(std::move(secrets)) {}

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const GoogleEndpoints& endpoints() const { return endpoints_; }
  const SecretStore& secrets() const { return *secrets_; }

  const Timings& timings() const { return timings_; }
  void set_timings(Timings timings) { timings_ = timings; }
  // The monotonic clock of the token cache and the waits; tests replace it.
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

  // Ends a waiting sign-in at its next poll, and every later one at once: the app is
  // closing and its blocking pool waits for the running jobs.
  void stop_waits() { waits_stopped_.store(true); }
  bool waits_stopped() const { return waits_stopped_.load(); }

  // The token cache; its lock is held only to copy or replace the entry.
  std::optional<CachedToken> cached_token() const;
  void put_token(CachedToken token);
  void forget_token();

  // Whether the keychain held a refresh token when this store last read or wrote it; none
  // before the first look. The window's status is answered from it, never from the keychain.
  std::optional<bool> refresh_token_seen() const;
  void saw_refresh_token(bool present) const;
  // Held across every write or removal of the keychain items; the generation counts the
  // grants stored, so a clean-up that runs late never removes a newer grant.
  std::mutex& keychain_lock() const { return keychain_mutex_; }
  std::uint64_t grant_generation() const { return grant_generation_.load(); }
  void stored_grant() {
    ++grant_generation_;
    grant_forgotten_ = false;
  }
  // From a disconnect until the next grant is stored: the keychain items the disconnect
  // leaves for the pool to remove are never used again.
  bool grant_forgotten() const { return grant_forgotten_.load(); }
  void forgot_grant() { grant_forgotten_ = true; }

  // Held by every writer of google.json across its read and write.
  std::mutex& settings_lock() const { return settings_mutex_; }
  // Held while the upload album is chosen or made, so two uploads make one album.
  std::mutex& album_lock() const { return album_mutex_; }

 private:
  std::filesystem::path settings_path_;
  GoogleEndpoints endpoints_;
  std::unique_ptr<SecretStore> secrets_;
  Timings timings_;
  std::function<Clock::time_point()> clock_;
  std::atomic<bool> waits_stopped_{false};
  mutable std::mutex token_mutex_;
  std::optional<CachedToken> token_;
  mutable std::mutex settings_mutex_;
  mutable std::mutex album_mutex_;
  mutable std::atomic<int> refresh_token_seen_{-1};  // -1 not looked yet, 0 absent, 1 present
  mutable std::mutex keychain_mutex_;
  std::atomic<std::uint64_t> grant_generation_{0};
  std::atomic<bool> grant_forgotten_{false};
};

// google.json.
struct GoogleSettings {
  std::optional<std::string> client_id;
  std::vector<std::string> scopes;
  std::optional<std::string> upload_album_id;
  friend bool operator==(const GoogleSettings&, const GoogleSettings&) = default;
};

struct OAuthClient {
  std::string client_id;
  std::string client_secret;
  friend bool operator==(const OAuthClient&, const OAuthClient&) = default;
};

// A missing or malformed file (scopes null, a key twice, a wrong type, text after the
// value) reads as the defaults; other keys are skipped.
GoogleSettings load_settings(const std::filesystem::path& path);
// The three keys in order, two-space indents, no line feed at the end; through a
// temporary file, one writer at a time.
CoreResult<void> save_settings(const GoogleAccountStore& store, const GoogleSettings& settings);
// Reads google.json, lets `edit` change it and writes it back, all under the settings lock.
CoreResult<void> update_settings(const GoogleAccountStore& store,
                                 const std::function<void(GoogleSettings&)>& edit);

// The client built into the app (build settings, trimmed), or the one the environment names
// (LUMETTO_GOOGLE_CLIENT_ID and LUMETTO_GOOGLE_CLIENT_SECRET, both set); none when either
// text is empty.
std::optional<OAuthClient> builtin_client();
// The entered client when both its texts are non-empty, else the built-in one.
std::optional<OAuthClient> client_credentials(const std::optional<OAuthClient>& entered,
                                              const std::optional<OAuthClient>& builtin);
// The client of the last sign-in: google.json's id and the stored secret, else Reconnect.
CoreResult<OAuthClient> client_secret(const GoogleAccountStore& store);

// One sign-in between its two calls; dropping it closes the loopback socket.
class SignInListener {
 public:
  SignInListener(SignInListener&& other) noexcept;
  SignInListener& operator=(SignInListener&& other) noexcept;
  SignInListener(const SignInListener&) = delete;
  SignInListener& operator=(const SignInListener&) = delete;
  ~SignInListener();

  const std::string& redirect_uri() const { return redirect_uri_; }

 private:
  friend struct SignInAccess;
  SignInListener() = default;
  std::string client_id_, client_secret_, token_url_, redirect_uri_, code_verifier_, state_;
  int socket_ = -1;
};

struct SignInStart {
  std::string authorization_url;
  SignInListener listener;
  std::vector<std::string> scopes;  // recorded scopes plus the new one
};

// Listens on 127.0.0.1 at a free port and builds the consent page's address.
CoreResult<SignInStart> start_sign_in(const GoogleAccountStore& store, const OAuthClient& client,
                                      std::string_view scope);
// Waits for the browser's redirect carrying this sign-in's state, exchanges the code and
// keeps the account. Every request gets the landing page; others are ignored.
CoreResult<void> finish_sign_in(GoogleAccountStore& store, const OAuthClient& client,
                                SignInListener listener, std::vector<std::string> scopes);

// The page every request to the loopback listener gets, head and body.
std::string_view landing_page();
// S256 of RFC 7636: base64url of the SHA-256 of the verifier, no padding.
std::string code_challenge(std::string_view verifier);

struct TokenGrant {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::chrono::seconds lifetime{3600};
};
// Posts the pairs form-encoded in their order (30 s in all); the status is not read.
CoreResult<TokenGrant> token_request(
    const std::string& token_url, const std::vector<std::pair<std::string, std::string>>& pairs);

// Cloud "Google에 연결하지 못했어요 ({reason})", the reason being the failure's text
// before its first ':'.
CoreError connect_error(const http::Failure& failure);
// The decoded value of the first parameter of that name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The cached token while it is valid, else one renewed from the refresh token.
CoreResult<std::string> access_token(GoogleAccountStore& store);
// Caches the grant's token until its lifetime less 60 s.
std::string cache_token(GoogleAccountStore& store, const TokenGrant& grant);
// Adds the bearer token and sends. 401: Reconnect (the cache is kept); other statuses
// outside 2xx: Refused. The body reaches `sink` only for a 2xx reply.
CoreResult<http::Head> send_authorized(GoogleAccountStore& store, http::Client& client,
                                       http::Request request, const http::BodySink& sink);
CoreResult<http::Reply> send_authorized(GoogleAccountStore& store, http::Client& client,
                                        http::Request request);
// The scope is recorded and a refresh token is stored; nothing is sent.
bool is_connected(const GoogleAccountStore& store, std::string_view scope);
// The same from google.json and what the store last saw of the keychain: no keychain call,
// so it may run on the window's thread. Not connected before the keychain was first read.
bool connected_as_seen(const GoogleAccountStore& store, std::string_view scope);
// Forgetting the account, in two halves so the caller need not wait on the keychain: the
// first empties the token cache and clears scopes and album in google.json (the client id
// kept), and gives the generation that the second, run later on a worker, removes from the
// keychain (both items) unless a newer sign-in stored one.
CoreResult<std::uint64_t> forget_grant(GoogleAccountStore& store);
CoreResult<void> remove_grant_items(GoogleAccountStore& store, std::uint64_t generation);

}  // namespace lumetto::google_account
