/*
 * Connects the app to a Google account through OAuth with PKCE and a redirect to a local port,
 * then keeps the connection usable. start_sign_in opens the listener and builds the browser
 * address; finish_sign_in waits for the redirect, trades its code for tokens and stores the
 * secrets, then the settings. Later send_authorized gets its bearer token from access_token, out
 * of the cache or through a refresh. forget_grant and remove_grant_items undo the connection in
 * two steps linked by a generation number. The keychain lock guards changes to the secrets, the
 * settings lock changes to the file.
 */
#include "core/sources/google_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <thread>

#include "base/error/utf8.h"
#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/library/text_util.h"
#include "core/library/uuid.h"
#include "core/publish/destination.h"
#include "core/sources/build_settings.h"
#include "core/sources/google_json.h"
#include "core/sources/settings_file.h"

namespace lumetto::google_account {

// Hands the free functions below references to the listener's fields, so what start_sign_in writes
// through them is what finish_sign_in reads later.
struct SignInAccess {
  static SignInListener make() { return SignInListener(); }
  static std::string& client_id(SignInListener& l) { return l.client_id_; }
  static std::string& client_secret(SignInListener& l) { return l.client_secret_; }
  static std::string& token_url(SignInListener& l) { return l.token_url_; }
  static std::string& redirect_uri(SignInListener& l) { return l.redirect_uri_; }
  static std::string& verifier(SignInListener& l) { return l.code_verifier_; }
  static std::string& state(SignInListener& l) { return l.state_; }
  static int& socket(SignInListener& l) { return l.socket_; }
};

namespace {

namespace fs = std::filesystem;
using json::BufferedValue;
using json::Status;
using namespace std::chrono_literals;

constexpr std::size_t kTokenReplyCap = 1 << 20;
constexpr std::size_t kRequestLineCap = 8 * 1024;
constexpr auto kTokenTimeout = 30s;
// A token is given up this long before its stated end, so that a request started with it does not
// outlive it on the way.
constexpr auto kRenewalMargin = 60s;
// Far beyond any lifetime Google gives, and well inside the monotonic clock's range.
constexpr std::chrono::seconds kLongestLifetime{1'000'000'000};

// Code 0 stands for a failure with no errno behind it.
CoreError io_failure(std::string message) { return IoError{0, std::move(message)}; }

// Owns an accepted connection, so that each continue or return in the accept loop closes it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Changes the one flag and keeps the others. On false, errno still holds the reason for the caller
// to report.
bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// The 36 characters of a UUID less its four hyphens leave 32 hex digits.
std::string uuid_hex() {
  std::string id = library::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// OAuth takes several scopes as one text separated by spaces.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

// Empty pieces are skipped, so a;;b; gives a and b. The first min turns "not found" into the end
// of the list, and the second keeps remove_prefix inside it when no semicolon is left.
std::vector<std::string> split_origins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto end = std::min(list.find(';'), list.size());
    if (end > 0) out.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return out;
}

// The words of a line split at Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  // npos means that no word is open at the moment.
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size();) {
    const utf8::Decoded d = utf8::decode_at(line, at);
    const bool blank = utf8::is_white_space(d.scalar);
    if (blank && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
    at += d.length;
  }
  // A word that runs up to the end of the line has no blank after it to close it.
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Gives -1 for anything but a hex digit, which query_param relies on to leave broken escapes as
// they are.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- google.json

constexpr json::Field kSettingsFields[] = {
    {"client_id", false}, {"scopes", false}, {"upload_album_id", false}};
// The positions in the field list are the indexes load_settings switches on: 0 client_id, 1
// scopes, 2 upload_album_id. Reorder both together.
constexpr json::RecordShape kSettings{"struct GoogleSettings", kSettingsFields};

// Writes all three fields whether set or not, absent texts as null and an empty list as [], so the
// file keeps one shape.
void write_settings(std::string& out, const GoogleSettings& s) {
  auto optional = [&](const std::optional<std::string>& text) {
    if (text) {
      json::write_string(out, *text);
    } else {
      out += "null";
    }
  };
  out += "{\n  \"client_id\": ";
  optional(s.client_id);
  out += ",\n  \"scopes\": ";
  if (s.scopes.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < s.scopes.size(); ++i) {
      out += "    ";
      json::write_string(out, s.scopes[i]);
      out += i + 1 < s.scopes.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"upload_album_id\": ";
  optional(s.upload_album_id);
  out += "\n}";
}

// Takes no lock itself. Both callers, save_settings and update_settings, already hold the settings
// lock.
CoreResult<void> write_settings_file(const GoogleAccountStore& store, const GoogleSettings& s) {
  std::string out;
  write_settings(out, s);
  return sources::replace_file(store.settings_path(), out);
}

// ---- token endpoint

constexpr json::Field kTokenFields[] = {{"access_token", false},
                                        {"refresh_token", false},
                                        {"expires_in", false},
                                        {"error", false},
                                        {"error_description", false}};
// As with the settings, the order of the fields gives the indexes used in read_token_response,
// from 0 for access_token to 4 for error_description.
constexpr json::RecordShape kTokenResponse{"struct TokenResponse", kTokenFields};

// Holds a success and an error reply alike, which is why each field is optional. token_request
// decides which of the two it got.
struct TokenResponse {
  std::optional<std::string> access_token, refresh_token, error, error_description;
  std::optional<std::uint64_t> expires_in;
};

Result<TokenResponse, json::Error> read_token_response(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(std::move(value).error());
  TokenResponse r;
  LUMETTO_TRY(json::read_record(std::move(*value), kTokenResponse, detail::kWording,
                                [&](std::size_t index, BufferedValue&& v) -> Status {
    switch (index) {
      case 0: return detail::read_optional_text(std::move(v), r.access_token);
      case 1: return detail::read_optional_text(std::move(v), r.refresh_token);
      case 2: {
        // A null lifetime counts as absent and is no error.
        if (v.is_unit()) return {};
        // A value not held as an unsigned number, such as the text "3600", fails the whole reply.
        auto* n = std::get_if<std::uint64_t>(&v.data);
        if (n == nullptr) return fail(json::invalid_type(json::describe(v, detail::kWording), "u64"));
        r.expires_in = *n;
        return {};
      }
      case 3: return detail::read_optional_text(std::move(v), r.error);
      default: return detail::read_optional_text(std::move(v), r.error_description);
    }
  }));
  return r;
}

// ---- the loopback listener

enum class LineRead { Line, Silent };

// The request's first line: up to and including the first line feed, the end of the
// stream, or 8 KiB, whichever comes first, waiting at most `wait` for it.
Result<LineRead, int> read_request_line(int fd, std::chrono::milliseconds wait, std::string& line) {
  // The end is fixed on entry, so a client that sends one byte at a time cannot stretch the wait.
  const auto until = Clock::now() + wait;
  char buffer[kRequestLineCap];
  while (line.size() < kRequestLineCap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return LineRead::Silent;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(errno);
    if (ready == 0) return LineRead::Silent;
    // Asks for no more than the room left, so the line cannot grow past the cap.
    const ssize_t n = ::recv(fd, buffer, kRequestLineCap - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // A client that closes early still yields a line, possibly an empty one. It has no query, so
    // finish_sign_in goes on waiting.
    if (n == 0) break;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
      // Headers that came in the same read are dropped here; nothing later needs them.
      line.append(got.substr(0, lf + 1));
      break;
    }
    line.append(got);
  }
  return LineRead::Line;
}

// Sends the page, then reads what the browser still sends until it closes (briefly), so
// closing with unread bytes does not reset the connection before the page arrives.
void answer_and_close(int fd) {
  std::string_view page = landing_page();
  while (!page.empty()) {
    // Without MSG_NOSIGNAL, a browser that has already closed the connection would raise SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A page that cannot be sent is given up quietly, because the sign-in depends on the request
    // and not on the answer.
    if (n <= 0) return;
    page.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  // One limit for the whole drain, so a client that keeps sending holds up the sign-in for about
  // 200 ms at worst.
  const auto until = Clock::now() + 200ms;
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

constexpr std::string_view kPageBody =
    "<!doctype html><meta charset=utf-8><title>Lumetto</title>"
    "<body style=\"font-family:system-ui;text-align:center;padding-top:20vh\">"
    "<h2>Lumetto</h2><p>연결이 끝났어요. 이 창을 닫고 Lumetto로 돌아가세요.</p>";

// Called for statuses outside 200 to 299. A 401 means the token was turned down and asks for a new
// sign-in, while other statuses are passed on as numbers, clamped so that the cast to 16 bits
// cannot wrap.
CoreError status_error(int status) {
  if (status == 401) return error::Reconnect{};
  return error::Refused{static_cast<std::uint16_t>(std::clamp(status, 0, 65535))};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// ---- store

std::optional<CachedToken> GoogleAccountStore::cached_token() const {
  // The token is copied out under the lock, so the caller's copy stays whole when another thread
  // replaces or drops the cached one.
  std::lock_guard lock(token_mutex_);
  return token_;
}

void GoogleAccountStore::put_token(CachedToken token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

void GoogleAccountStore::forget_token() {
  std::lock_guard lock(token_mutex_);
  token_.reset();
}

// Three answers in one atomic: a negative value means nobody has looked yet, 0 that the refresh
// token was absent, 1 that it was present.
std::optional<bool> GoogleAccountStore::refresh_token_seen() const {
  const int seen = refresh_token_seen_.load();
  if (seen < 0) return std::nullopt;
  return seen == 1;
}

// Const because is_connected and other readers hold the store as const and still note what they
// saw.
void GoogleAccountStore::saw_refresh_token(bool present) const { refresh_token_seen_.store(present ? 1 : 0); }

// The media origins come as one text separated by semicolons and are split here; the other four
// are single addresses.
GoogleEndpoints builtin_endpoints() {
  return {sources::address_setting("LUMETTO_GOOGLE_AUTHORIZATION_URL", build::kAuthorizationUrl),
          sources::address_setting("LUMETTO_GOOGLE_TOKEN_URL", build::kTokenUrl),
          sources::address_setting("LUMETTO_GOOGLE_PICKER_BASE", build::kPickerBase),
          sources::address_setting("LUMETTO_GOOGLE_LIBRARY_BASE", build::kLibraryBase),
          split_origins(sources::address_setting("LUMETTO_GOOGLE_MEDIA_ORIGINS", build::kMediaOrigins))};
}

std::string picker_scope() {
  return std::string(build::kScopeBase) + "/photospicker.mediaitems.readonly";
}
std::string upload_scope() { return std::string(build::kScopeBase) + "/photoslibrary.appendonly"; }

// ---- settings and client

GoogleSettings load_settings(const fs::path& path) {
  // No bytes, broken JSON and a wrong field type all end in empty settings, so callers see such a
  // file as one with nothing set.
  const auto bytes = sources::read_file(path);
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value) return {};
  GoogleSettings s;
  const Status read = json::read_record(std::move(*value), kSettings, detail::kWording,
                                        [&](std::size_t index, BufferedValue&& v) -> Status {
    switch (index) {
      case 0: return detail::read_optional_text(std::move(v), s.client_id);
      case 1:
        return json::read_list(std::move(v), detail::kWording, s.scopes,
                               [](BufferedValue&& item, std::string& scope) {
                                 return detail::read_text(std::move(item), scope);
                               });
      default: return detail::read_optional_text(std::move(v), s.upload_album_id);
    }
  });
  // A failure halfway may have filled some fields already, so the partly read settings are thrown
  // away whole.
  return read ? s : GoogleSettings{};
}

// Replaces the whole file. To change one field and keep the rest, use update_settings.
CoreResult<void> save_settings(const GoogleAccountStore& store, const GoogleSettings& settings) {
  std::lock_guard lock(store.settings_lock());
  return write_settings_file(store, settings);
}

// Reads, edits and writes under one hold of the lock, so two edits cannot undo each other. The
// edit runs with the lock held and should do no more than change the settings it is given.
CoreResult<void> update_settings(const GoogleAccountStore& store,
                                 const std::function<void(GoogleSettings&)>& edit) {
  std::lock_guard lock(store.settings_lock());
  GoogleSettings settings = load_settings(store.settings_path());
  edit(settings);
  return write_settings_file(store, settings);
}

std::optional<OAuthClient> builtin_client() {
  const char* id_setting = std::getenv("LUMETTO_GOOGLE_CLIENT_ID");
  const char* secret_setting = std::getenv("LUMETTO_GOOGLE_CLIENT_SECRET");
  // The environment counts only when both variables are set, so an ID from there is not paired
  // with the built-in secret. Two variables that are set but blank give no client at all, not the
  // built-in one.
  const bool from_environment = id_setting != nullptr && secret_setting != nullptr;
  const std::string_view id = library::trim_white_space(from_environment ? id_setting : build::kClientId);
  const std::string_view secret =
      library::trim_white_space(from_environment ? secret_setting : build::kClientSecret);
  if (id.empty() || secret.empty()) return {};
  return OAuthClient{std::string(id), std::string(secret)};
}

// Half an entered client is treated as none, and the built-in one, which may itself be absent, is
// used in its place.
std::optional<OAuthClient> client_credentials(const std::optional<OAuthClient>& entered,
                                              const std::optional<OAuthClient>& builtin) {
  if (entered && !entered->client_id.empty() && !entered->client_secret.empty()) return entered;
  return builtin;
}

// Puts the client together from two places, the ID from the settings file and the secret from the
// secret store. If either is missing the answer is Reconnect, while a failing store reports its
// own error. The forgotten check comes first because after forget_grant the secrets stay in the
// store until remove_grant_items has run.
CoreResult<OAuthClient> client_secret(const GoogleAccountStore& store) {
  if (store.grant_forgotten()) return fail(error::Reconnect{});
  const GoogleSettings settings = load_settings(store.settings_path());
  auto secret = store.secrets().get(sources::account::kGoogleClientSecret);
  if (!secret) return fail(std::move(secret).error());
  if (!settings.client_id || !*secret) return fail(error::Reconnect{});
  return OAuthClient{*settings.client_id, std::move(**secret)};
}

// ---- sign-in

SignInListener::SignInListener(SignInListener&& other) noexcept
    : client_id_(std::move(other.client_id_)),
      client_secret_(std::move(other.client_secret_)),
      token_url_(std::move(other.token_url_)),
      redirect_uri_(std::move(other.redirect_uri_)),
      code_verifier_(std::move(other.code_verifier_)),
      state_(std::move(other.state_)),
      socket_(std::exchange(other.socket_, -1)) {}

// Closes the socket held so far before taking the other's. The exchange leaves -1 behind, so one
// descriptor is not closed twice, and the self check keeps an object from closing the socket it is
// about to keep.
SignInListener& SignInListener::operator=(SignInListener&& other) noexcept {
  if (this != &other) {
    if (socket_ >= 0) ::close(socket_);
    client_id_ = std::move(other.client_id_);
    client_secret_ = std::move(other.client_secret_);
    token_url_ = std::move(other.token_url_);
    redirect_uri_ = std::move(other.redirect_uri_);
    code_verifier_ = std::move(other.code_verifier_);
    state_ = std::move(other.state_);
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

// A sign-in dropped halfway frees its port here.
SignInListener::~SignInListener() {
  if (socket_ >= 0) ::close(socket_);
}

// Built once and kept for the life of the process, which is what lets the function return a view.
// Content-Length counts the UTF-8 bytes of the body, not its characters.
std::string_view landing_page() {
  static const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                  "Content-Length: " + std::to_string(kPageBody.size()) +
                                  "\r\nConnection: close\r\n\r\n" + std::string(kPageBody);
  return page;
}

// The S256 form of PKCE: SHA-256 of the verifier in base64url without padding. The 32 digest bytes
// encode to 44 characters, the last of them an equals sign, which leaves 43.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    std::abort();  // SHA-256 is always there; without it no sign-in could be trusted
  }
  // Four characters for every three bytes, rounded up, and one more for the zero byte that
  // EVP_EncodeBlock puts at the end.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(size));
  std::string out(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

CoreResult<SignInStart> start_sign_in(const GoogleAccountStore& store, const OAuthClient& client,
                                      std::string_view scope) {
  std::vector<std::string> scopes = load_settings(store.settings_path()).scopes;
  // Asks again for the scopes already listed along with the new one, because the new refresh token
  // replaces the stored one and must still cover the earlier uses.
  if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.emplace_back(scope);

  SignInListener listener = SignInAccess::make();
  // A reference into the listener, so each early return below closes the socket through the
  // listener's destructor.
  int& fd = SignInAccess::socket(listener);
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error::io_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Listens on the loopback address alone, so other machines cannot connect. Port 0 lets the
  // system choose a free port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    return fail(error::io_error(errno));
  }
  socklen_t length = sizeof address;
  // Reads back the port the system chose, which the redirect address has to name.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(error::io_error(errno));
  }
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Two times 32 hex digits make 64 characters, within the 43 to 128 that PKCE allows. The state
  // is drawn separately because it travels in the address, while the verifier stays here until the
  // token request.
  const std::string verifier = uuid_hex() + uuid_hex();
  const std::string state = uuid_hex() + uuid_hex();

  std::string url = store.endpoints().authorization_url;
  url += "?client_id=" + publish::percent_encode(client.client_id);
  url += "&redirect_uri=" + publish::percent_encode(redirect);
  url += "&response_type=code&scope=" + publish::percent_encode(join_scopes(scopes));
  url += "&code_challenge=" + code_challenge(verifier);
  // The state is plain hex and the challenge is base64url, so neither needs percent-encoding.
  url += "&code_challenge_method=S256&state=" + state;
  // Offline access with a forced consent asks Google for a refresh token even when the user agreed
  // before. finish_sign_in fails without one.
  url += "&access_type=offline&prompt=consent";

  // The listener carries its own copy of what the token request needs, so the exchange uses the
  // same client and redirect address as the browser did.
  SignInAccess::client_id(listener) = client.client_id;
  SignInAccess::client_secret(listener) = client.client_secret;
  SignInAccess::token_url(listener) = store.endpoints().token_url;
  SignInAccess::redirect_uri(listener) = redirect;
  SignInAccess::verifier(listener) = verifier;
  SignInAccess::state(listener) = state;
  // Nothing is saved yet. The scopes go back to the caller, who passes them to finish_sign_in to
  // be stored once the grant has arrived.
  return SignInStart{std::move(url), std::move(listener), std::move(scopes)};
}

// Blocks the calling thread until the browser comes back, the wait runs out or waits are stopped.
// It takes the listener by value, so the port is freed however it ends.
CoreResult<void> finish_sign_in(GoogleAccountStore& store, const OAuthClient& client,
                                SignInListener listener, std::vector<std::string> scopes) {
  const int fd = SignInAccess::socket(listener);
  // With a blocking accept the loop could not look at the stop flag or the deadline while no
  // browser connects.
  if (!set_blocking(fd, false)) return fail(error::io_error(errno));
  const Timings& timings = store.timings();
  const auto deadline = store.now() + timings.sign_in_wait;

  std::string code;
  for (;;) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      // An interrupted call, or a client that gave up before it was accepted, says nothing about
      // the listener itself.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(error::io_error(errno));
      if (store.waits_stopped()) return fail(error::Cloud{std::string(kClosing)});
      if (store.now() > deadline) {
        return fail(error::Cloud{"로그인을 기다리다 시간이 지났어요. 다시 시도해 주세요."});
      }
      std::this_thread::sleep_for(timings.accept_poll);
      continue;
    }
    Fd connection(accepted);
    // answer_and_close takes EAGAIN as the end, so on a non-blocking socket the page could be cut
    // short.
    if (!set_blocking(accepted, true)) return fail(error::io_error(errno));
    // A local client that sends nothing is dropped after a short wait, never past the
    // deadline by more than one poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - store.now());
    // Past the deadline the time left is negative, and max lifts it to one accept_poll, so a
    // client that is already connected still gets a short chance.
    const auto wait = std::min(timings.request_line_wait, std::max(left, timings.accept_poll));
    std::string line;
    auto read = read_request_line(accepted, wait, line);
    if (!read) return fail(error::io_error(read.error()));
    if (*read == LineRead::Silent) continue;
    // The conversion changes nothing but invalid bytes, so a difference means that the line was
    // not UTF-8.
    if (error::lossy_utf8(line) != line) return fail(io_failure("the request line is not valid UTF-8"));
    // Answered before the query is checked, so the browser does not wait for the token request.
    // Stray requests, such as one for an icon, get the page too.
    answer_and_close(accepted);

    // The second word of the request line is its target: GET /?state=s&code=c HTTP/1.1 gives the
    // query state=s&code=c.
    const auto parts = words(line);
    std::string_view query;
    if (parts.size() >= 2) {
      const auto mark = parts[1].find('?');
      if (mark != std::string_view::npos) query = parts[1].substr(mark + 1);
    }
    const auto state = query_param(query, "state");
    // Checked ahead of error and code, so a request that does not carry this sign-in's state can
    // neither cancel it nor supply a code. The loop just waits for the next one.
    if (!state || *state != SignInAccess::state(listener)) continue;
    if (auto refused = query_param(query, "error")) {
      return fail(error::Cloud{"Google 로그인이 취소됐어요 (" + *refused + ")"});
    }
    if (auto given = query_param(query, "code")) {
      code = std::move(*given);
      break;
    }
  }

  auto grant = token_request(SignInAccess::token_url(listener),
                             {{"grant_type", "authorization_code"},
                              {"code", code},
                              {"redirect_uri", SignInAccess::redirect_uri(listener)},
                              {"client_id", SignInAccess::client_id(listener)},
                              {"client_secret", SignInAccess::client_secret(listener)},
                              {"code_verifier", SignInAccess::verifier(listener)}});
  { SignInListener closed = std::move(listener); }
  if (!grant) return fail(std::move(grant).error());
  // Without a refresh token the connection would end with the first access token, so this fails
  // before anything is stored.
  if (!grant->refresh_token) {
    return fail(error::Cloud{"Google이 연결 정보를 주지 않았어요. 다시 시도해 주세요."});
  }
  {
    std::lock_guard keychain(store.keychain_lock());
    // Noted under the same lock as the writes, so a removal still pending from an earlier
    // forget_grant finds a newer generation and leaves these secrets alone.
    store.stored_grant();
    LUMETTO_TRY(store.secrets().set(sources::account::kGoogleClientSecret, client.client_secret));
    LUMETTO_TRY(store.secrets().set(sources::account::kGoogleRefreshToken, *grant->refresh_token));
    // Reached only after both secrets are stored, so a failed write does not make the account look
    // connected.
    store.saw_refresh_token(true);
  }
  // The settings come after the secrets because is_connected needs the scope listed there, so a
  // scope is not listed before its token is in place. The edit leaves the upload album as it was.
  LUMETTO_TRY(update_settings(store, [&](GoogleSettings& s) {
    s.client_id = client.client_id;
    s.scopes = std::move(scopes);
  }));
  cache_token(store, *grant);
  return {};
}

// Serves both the code exchange and the refresh. The HTTP status is not looked at, because OAuth
// describes its errors in a JSON body, and the fields found there decide the outcome.
CoreResult<TokenGrant> token_request(
    const std::string& token_url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  http::Request request;
  request.method = "POST";
  request.url = token_url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  for (const auto& [name, value] : pairs) {
    if (!request.body.empty()) request.body += '&';
    // Values are percent-encoded but names are written as given, so callers must pass names that
    // need no encoding.
    request.body += name + "=" + publish::percent_encode(value);
  }
  request.timeout = kTokenTimeout;
  request.max_body = kTokenReplyCap;

  auto client = http::Client::create();
  if (!client) return fail(connect_error(client.error()));
  auto reply = client->send(request);
  if (!reply) return fail(connect_error(reply.error()));
  auto response = read_token_response(reply->body);
  if (!response) {
    return fail(connect_error(
        {http::FailureKind::Read, "error decoding response body: " + response.error().text()}));
  }
  if (response->access_token) {
    TokenGrant grant;
    grant.access_token = std::move(*response->access_token);
    grant.refresh_token = std::move(response->refresh_token);
    if (response->expires_in) {
      // Capped while still unsigned, so a huge number neither turns negative in the cast nor
      // overflows when it is added to the clock.
      grant.lifetime = std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(*response->expires_in, kLongestLifetime.count())));
    }
    return grant;
  }
  // The code or refresh token is no longer accepted and trying again would not help, so the user
  // is sent to sign in anew.
  if (response->error == "invalid_grant") return fail(error::Reconnect{});
  const std::string reason = response->error_description ? *response->error_description
                             : response->error           ? *response->error
                                                         : "no reason given";
  return fail(error::Cloud{"Google이 로그인을 받아들이지 않았어요 (" + reason + ")"});
}

// Shows the text up to its first colon, so the message for an unreadable reply says "error
// decoding response body" without the parser's detail. Text without a colon is shown whole.
CoreError connect_error(const http::Failure& failure) {
  const std::string_view text = failure.message;
  return error::Cloud{"Google에 연결하지 못했어요 (" + std::string(text.substr(0, text.find(':'))) + ")"};
}

// Returns the first pair with that name, its value decoded. A name with nothing after the equals
// sign gives an empty text, while a name with no equals sign is passed over as if absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      const std::string_view raw = pair.substr(eq + 1);
      std::string bytes;
      bytes.reserve(raw.size());
      // A plus becomes a space and an escape one byte, while a broken escape stays as it is:
      // a+b%2Fc%zz gives a b/c%zz.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          bytes += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
                   hex_digit(raw[i + 2]) >= 0) {
          bytes += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
          i += 2;
        } else {
          bytes += raw[i];
        }
      }
      // Converted after the whole value is decoded, since one character may be spread over several
      // escapes.
      return error::lossy_utf8(bytes);
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

// ---- tokens

CoreResult<std::string> access_token(GoogleAccountStore& store) {
  // The renewal margin is already taken off expires_at, so a plain comparison is enough.
  if (auto cached = store.cached_token(); cached && store.now() < cached->expires_at) {
    return std::move(cached->access_token);
  }
  auto refresh = store.secrets().get(sources::account::kGoogleRefreshToken);
  if (!refresh) return fail(std::move(refresh).error());
  // Noted only after a successful read. When the store fails, the last known answer stands.
  store.saw_refresh_token(refresh->has_value());
  if (!*refresh) return fail(error::Reconnect{});
  // This also turns away a forgotten grant whose refresh token is still in the store, before any
  // request is sent.
  auto client = client_secret(store);
  if (!client) return fail(std::move(client).error());
  auto grant = token_request(store.endpoints().token_url, {{"grant_type", "refresh_token"},
                                                           {"refresh_token", **refresh},
                                                           {"client_id", client->client_id},
                                                           {"client_secret", client->client_secret}});
  if (!grant) return fail(std::move(grant).error());
  return cache_token(store, *grant);
}

// A lifetime of 3600 s is cached for 3540 s. One of 60 s or less expires at once, so the token
// serves the caller it is returned to and the next call fetches a new one.
std::string cache_token(GoogleAccountStore& store, const TokenGrant& grant) {
  const auto now = store.now();
  const auto expires = grant.lifetime > kRenewalMargin ? now + (grant.lifetime - kRenewalMargin) : now;
  store.put_token({grant.access_token, expires});
  return grant.access_token;
}

// Streams the reply into the caller's sink with a bearer token added. There is no second try: a
// 401 comes back as Reconnect.
CoreResult<http::Head> send_authorized(GoogleAccountStore& store, http::Client& client,
                                       http::Request request, const http::BodySink& sink) {
  auto token = access_token(store);
  if (!token) return fail(std::move(token).error());
  request.headers.push_back({"Authorization", "Bearer " + *token, true});
  std::optional<int> refused;
  // Keeps the body of an error reply away from the caller's sink. Returning false asks the client
  // to stop at the first such chunk.
  auto head = client.stream(request, [&](const http::Head& h, std::string_view chunk) {
    if (!is_success(h.status)) {
      refused = h.status;
      return false;
    }
    return sink(h, chunk);
  });
  // Looked at before head, because a stream stopped by the sink may come back as a failure, and
  // the status tells more than that.
  if (refused) return fail(status_error(*refused));
  if (!head) return fail(connect_error(head.error()));
  // An error reply without a body does not reach the sink, so its status is caught here.
  if (!is_success(head->status)) return fail(status_error(head->status));
  return std::move(*head);
}

// Collects the body in memory for callers that want it whole. The streaming form above has already
// turned error statuses into failures.
CoreResult<http::Reply> send_authorized(GoogleAccountStore& store, http::Client& client,
                                        http::Request request) {
  std::string body;
  auto head = send_authorized(store, client, std::move(request),
                              [&](const http::Head&, std::string_view chunk) {
                                body.append(chunk);
                                return true;
                              });
  if (!head) return fail(std::move(head).error());
  return http::Reply{std::move(*head), std::move(body)};
}

namespace {

bool lists_scope(const GoogleAccountStore& store, std::string_view scope) {
  const auto scopes = load_settings(store.settings_path()).scopes;
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Empties what belongs to the grant and keeps the client ID.
CoreResult<void> clear_grant_settings(GoogleAccountStore& store) {
  return update_settings(store, [](GoogleSettings& s) {
    s.scopes.clear();
    s.upload_album_id.reset();
  });
}

}  // namespace

// The settings are checked first, so the secret store is not asked about a scope that is not
// listed. A store that fails counts as not connected.
bool is_connected(const GoogleAccountStore& store, std::string_view scope) {
  if (!lists_scope(store, scope)) return false;
  auto token = store.secrets().get(sources::account::kGoogleRefreshToken);
  if (!token) return false;
  store.saw_refresh_token(token->has_value());
  return token->has_value();
}

// Answers without asking the secret store. Until something has looked there the seen value is
// empty, which does not equal true, so the answer is no.
bool connected_as_seen(const GoogleAccountStore& store, std::string_view scope) {
  return store.refresh_token_seen() == true && lists_scope(store, scope);
}

// The first step of disconnecting: drops the cached token, marks the grant forgotten and clears
// its settings, but leaves the secrets in the store. The returned generation is meant for
// remove_grant_items.
CoreResult<std::uint64_t> forget_grant(GoogleAccountStore& store) {
  store.forget_token();
  std::lock_guard keychain(store.keychain_lock());
  const std::uint64_t generation = store.grant_generation();
  store.forgot_grant();
  store.saw_refresh_token(false);
  // Takes the settings lock while the keychain lock is held. Code that needs both must take them
  // in this order, or two threads could block each other.
  LUMETTO_TRY(clear_grant_settings(store));
  return generation;
}

// The second step, which may run later. If a sign-in has stored new secrets in between, the
// generations differ and nothing is removed. The refresh token goes first, and if that fails the
// client secret stays as well.
CoreResult<void> remove_grant_items(GoogleAccountStore& store, std::uint64_t generation) {
  std::lock_guard keychain(store.keychain_lock());
  if (store.grant_generation() != generation) return {};  // a newer sign-in holds them now
  LUMETTO_TRY(store.secrets().remove(sources::account::kGoogleRefreshToken));
  return store.secrets().remove(sources::account::kGoogleClientSecret);
}

}  // namespace lumetto::google_account
