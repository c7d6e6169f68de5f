/*
 * Turns a provider configuration into a usable credential and renews Codex sign-ins over HTTP.
 * Both public entry points normalize the configuration first, then branch on the provider name:
 * Codex looks in the environment and then its sign-in file, other providers take an API key or
 * search for an OAuth token. A refresh re-reads the file under a per-path lock, posts the refresh
 * token, checks the reply and may write the new pair back. Write-back goes through a temporary
 * file and a rename, and the refresh token lives either in that file or in a separate store. A
 * Status is true when it holds a failure, whereas an Expected is true on success.
 */
#include "vesk/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/secrets/secrets.h"
#include "vesk/crypto.h"
#include "vesk/files.h"
#include "vesk/json.h"
#include "vesk/redact.h"
#include "vesk/settings.h"
#include "vesk/text.h"
#include "vesk/transport.h"

namespace lumetto::vesk::auth {
namespace {

// Order is priority in these tables: the search stops at the first name with a non-empty value.
constexpr const char* kCodexAccessEnv[] = {"OPENAI_CODEX_OAUTH_TOKEN", "VESK_OPENAI_CODEX_OAUTH_TOKEN",
                                           "OPENAI_CODEX_ACCESS_TOKEN",
                                           "VESK_OPENAI_CODEX_ACCESS_TOKEN"};
constexpr const char* kCodexRefreshEnv[] = {"OPENAI_CODEX_REFRESH_TOKEN",
                                            "VESK_OPENAI_CODEX_REFRESH_TOKEN"};
constexpr const char* kCodexAccountEnv[] = {"OPENAI_CODEX_ACCOUNT_ID", "VESK_OPENAI_CODEX_ACCOUNT_ID"};
constexpr const char* kClaudeCodeEnv[] = {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_CLAUDE_CODE_OAUTH_TOKEN"};
constexpr const char* kAntigravityEnv[] = {"GOOGLE_ANTIGRAVITY_OAUTH_TOKEN", "ANTIGRAVITY_OAUTH_TOKEN"};
// Paths are relative to the home folder and are tried from left to right.
constexpr const char* kClaudeCodeFiles[] = {".claude/oauth.json", ".claude-code/oauth.json",
                                            ".config/claude-code/oauth.json"};
constexpr const char* kAntigravityFiles[] = {".google-antigravity/oauth.json", ".antigravity/oauth.json",
                                             ".config/google-antigravity/oauth.json"};

// Taking the array by reference lets N be deduced, so no count or end marker is needed. A variable
// set to an empty value is passed over like an unset one.
template <std::size_t N>
std::string first_env(const char* const (&names)[N]) {
  for (const char* name : names) {
    if (std::string value = env(name); !value.empty()) return value;
  }
  return {};
}

// Also used for API keys and for OAuth tokens found in files by the generic path. With Source set
// to Env and SourcePath left empty, a later refresh writes nothing back for them.
CodexCredential env_credential(std::string access_token) {
  CodexCredential credential;
  credential.AccessToken = std::move(access_token);
  credential.Source = CodexCredentialSource::Env;
  return credential;
}

// Every secret the library holds is masked in its logs.
void register_secrets(const CodexCredential& credential) {
  secrets::process_registry().Add(credential.AccessToken);
  secrets::process_registry().Add(credential.RefreshToken);
}

// The first token found in a decoded sign-in file.
std::string token_in(const JsonValue& value) {
  if (value.is_object()) {
    // Named keys at this level are tried before going deeper, in this order. A blank or non-text
    // value doesn't end the search: {"token":"  ","list":[1,{"id_token":"t"}]} skips "token",
    // walks into "list", gets nothing from 1 and returns "t".
    for (const char* key : {"access_token", "oauth_token", "token", "id_token"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string() && !blank(it->get_ref<const std::string&>())) {
        return std::string(trim(it->get_ref<const std::string&>()));
      }
    }
    for (const auto& item : value) {
      if (std::string token = token_in(item); !token.empty()) return token;
    }
  } else if (value.is_array()) {
    // Strings directly inside an array are not taken as tokens; one counts only as the value of a
    // named key in an object.
    for (const auto& item : value) {
      if (std::string token = token_in(item); !token.empty()) return token;
    }
  }
  return {};
}

// Accepts two formats: a bare token or a JSON object. An unreadable file, a blank one and broken
// JSON all give an empty string, so the caller moves on to its next candidate instead of failing.
std::string token_in_file(const std::string& path) {
  auto content = read_file(path);
  if (!content) return {};
  const std::string_view text = trim(*content);
  if (text.empty()) return {};
  // Text that doesn't begin with a brace is the token itself, whole and trimmed.
  if (text[0] != '{') return std::string(text);
  auto value = parse_json(text);
  return value ? token_in(*value) : std::string();
}

// The environment is searched before the home folder is even looked up, so a token set there works
// without a home folder. Empty means nothing was found; the caller turns that into an error.
template <std::size_t E, std::size_t F>
std::string find_oauth_token(const char* const (&vars)[E], const char* const (&files)[F]) {
  if (std::string token = first_env(vars); !token.empty()) return token;
  auto home = home_dir();
  if (!home) return {};
  for (const char* file : files) {
    if (std::string token = token_in_file(*home + "/" + file); !token.empty()) return token;
  }
  return {};
}

// Expects a normalized configuration, since modes and provider names are compared exactly in lower
// case. An empty mode means "api-key" here, while resolve_codex defaults to "oauth".
Expected<CodexCredential> resolve_generic(const ProviderAuthConfig& config) {
  const std::string mode = config.AuthMode.empty() ? "api-key" : config.AuthMode;
  if (mode == "api-key") {
    if (config.APIKey.empty()) return fail(Error::make("api key is required for auth mode api-key"));
    return env_credential(config.APIKey);
  }
  if (mode != "oauth") return fail(errorf("unsupported auth mode: %s", mode));
  // The OAuth provider may be left out, in which case the provider's own name picks the search:
  // "anthropic" alone leads to the claude-code variables and files.
  const std::string source = trim_lower(config.OAuthProvider.empty() ? config.Provider : config.OAuthProvider);
  std::string token;
  std::string_view name;
  if (source == "anthropic" || source == "claude-code" || source == "anthropic-claude-code") {
    name = "claude-code";
    token = find_oauth_token(kClaudeCodeEnv, kClaudeCodeFiles);
  } else if (source == "gemini" || source == "gemini-native" || source == "antigravity" ||
             source == "google-antigravity") {
    name = "google-antigravity";
    token = find_oauth_token(kAntigravityEnv, kAntigravityFiles);
  } else {
    return fail(errorf("unsupported oauth provider: %s", source));
  }
  if (token.empty()) return fail(errorf("oauth token not found for %s", name));
  return env_credential(std::move(token));
}

// The sign-in file as an object; null decodes to an empty one.
Expected<JsonValue> decode_auth_object(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(std::move(value).error());
  if (value->is_null()) return JsonValue::object();
  if (!value->is_object()) {
    return fail(errorf("json: cannot unmarshal %s into an object", std::string(value->type_name())));
  }
  return std::move(*value);
}

// A missing member and one of another type both read as empty, so {"refresh_token":7} counts as
// having no refresh token rather than as a broken file.
std::string text_member(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Needs an access token in the file but tolerates a missing refresh token or account id.
// SourcePath records the path that was read, because the lock, the store and the write-back all
// use it as their key.
Expected<CodexCredential> resolve_codex_file(const ProviderAuthConfig& config) {
  auto path = codexAuthFilePath(config.CodexHome);
  if (!path) return fail(std::move(path).error());
  auto content = read_file(*path);
  if (!content) return fail(errorf("openai-codex auth file not found: %w", content.error()));
  auto object = decode_auth_object(*content);
  if (!object) return fail(errorf("openai-codex parse auth file %q: %w", *path, object.error()));
  auto tokens = object->find("tokens");
  if (tokens == object->end() || !tokens->is_object()) {
    return fail(errorf("openai-codex auth file %q missing tokens", *path));
  }
  CodexCredential credential;
  credential.AccessToken = std::string(trim(text_member(*tokens, "access_token")));
  if (credential.AccessToken.empty()) {
    return fail(errorf("openai-codex auth file %q missing tokens.access_token", *path));
  }
  credential.RefreshToken = std::string(trim(text_member(*tokens, "refresh_token")));
  // A non-blank token in the store overrides the one in the file. A failed lookup is not an error
  // here: the file's value, possibly empty, stays in place.
  if (auto store = codexRefreshTokenStore()) {
    if (auto kept = store->Load(*path); kept && !blank(*kept)) {
      credential.RefreshToken = std::string(trim(*kept));
    }
  }
  credential.AccountID = std::string(trim(text_member(*tokens, "account_id")));
  if (credential.AccountID.empty()) credential.AccountID = ParseCodexAccountIDFromJWT(credential.AccessToken);
  credential.Source = CodexCredentialSource::File;
  credential.SourcePath = *path;
  return credential;
}

// An access token from the environment shuts out the file completely. Its refresh token and
// account id then come from the environment too, so values of two different sign-ins are not
// mixed.
Expected<CodexCredential> resolve_codex(const ProviderAuthConfig& config) {
  const std::string mode = config.AuthMode.empty() ? "oauth" : config.AuthMode;
  if (mode == "api-key") {
    if (config.APIKey.empty()) {
      return fail(Error::make("openai-codex api key is required for auth mode api-key"));
    }
    CodexCredential credential = env_credential(config.APIKey);
    // Stays empty when the key has no readable claims part, which doesn't make the call fail.
    credential.AccountID = ParseCodexAccountIDFromJWT(config.APIKey);
    return credential;
  }
  if (mode != "oauth") return fail(errorf("openai-codex unsupported auth mode: %s", mode));
  if (std::string access = first_env(kCodexAccessEnv); !access.empty()) {
    CodexCredential credential = env_credential(access);
    credential.RefreshToken = first_env(kCodexRefreshEnv);
    credential.AccountID = first_env(kCodexAccountEnv);
    if (credential.AccountID.empty()) credential.AccountID = ParseCodexAccountIDFromJWT(access);
    return credential;
  }
  return resolve_codex_file(config);
}

// With a four-digit year the text has 20 characters, well inside the buffer. gmtime_r fills a
// local struct, so concurrent calls don't share a result.
std::string utc_now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The code is a parameter rather than read from errno here, so make_dirs can report ENOTDIR after
// a stat that succeeded.
Error system_error(std::string_view op, const std::string& path, int code) {
  return Error::make(format("%s %s: %s", op, path, errno_text(code)));
}

// Writes `bytes` to a new private file in `dir` and renames it over `path`; the
// temporary file never outlives the call.
Status replace_file(const std::string& dir, const std::string& path, const std::string& bytes) {
  // The 36 characters match the modulus below: a byte of 200 gives 200 % 36 = 20, the letter "u".
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string temp;
  int fd = -1;
  // O_EXCL makes open fail if the name is taken, and only that case is worth a new suffix. Other
  // errors, such as a missing folder, would repeat, so they end the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string suffix;
    for (unsigned char c : random_bytes(12)) suffix += kChars[c % 36];
    // The temporary file sits in the target's own folder because rename can't move a file between
    // file systems.
    temp = dir + "/.vesk-codex-auth-" + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errorf("openai-codex create temp auth file: %w", system_error("open", temp, errno));
  // Runs on each return below, closing the descriptor and removing the temporary file. The success
  // path disarms it in two steps: fd before the explicit close, path after the rename.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{temp, fd};
  // write may take fewer bytes than offered, so the loop goes on from where it stopped: after
  // 12000 of 20000 bytes, the next call offers the last 8000. An interrupted call is simply
  // repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("openai-codex write temp auth file: %w", system_error("write", temp, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd) != 0) {
    return errorf("openai-codex write temp auth file: %w", system_error("sync", temp, errno));
  }
  // Created 0600 already; this only undoes a umask that took more.
  if (::fchmod(fd, 0600) != 0 && errno != EPERM) {
    return errorf("openai-codex chmod temp auth file: %w", system_error("chmod", temp, errno));
  }
  // Disarmed before the call, because a descriptor may already be released when close reports an
  // error. A second close could then hit a file just opened by another thread.
  cleanup.fd = -1;
  if (::close(fd) != 0) {
    return errorf("openai-codex close temp auth file: %w", system_error("close", temp, errno));
  }
  // rename swaps the name in one step, so a reader opens either the complete old file or the
  // complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return errorf("openai-codex replace auth file %q: %w", path,
                  Error::make(format("rename %s %s: %s", temp, path, errno_text(errno))));
  }
  cleanup.path.clear();
  return {};
}

// The folder and its missing parents, each created 0755.
Status make_dirs(const std::string& dir) {
  // Works from the deepest folder up and creates on the way back: for /h/new/dir with only /h
  // present, it recurses to /h, then makes /h/new and finally /h/new/dir.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return system_error("mkdir", dir, ENOTDIR);
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  // The root is its own parent, and a relative path ends in an empty one; both stop the recursion.
  if (!parent.empty() && parent != dir) {
    if (Status made = make_dirs(parent)) return made;
  }
  // EEXIST is accepted because another thread or process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return system_error("mkdir", dir, errno);
  return {};
}

}  // namespace

std::string to_string(CodexCredentialSource source) {
  return source == CodexCredentialSource::File ? "file" : "env";
}

// Takes its argument by value and returns the changed copy, leaving the caller's configuration as
// it was. The exact string comparisons further on depend on this step.
ProviderAuthConfig normalizeProviderAuthConfig(ProviderAuthConfig config) {
  config.Provider = trim_lower(config.Provider);
  config.AuthMode = trim_lower(config.AuthMode);
  config.OAuthProvider = trim_lower(config.OAuthProvider);
  config.APIKey = std::string(trim(config.APIKey));
  config.CodexHome = std::string(trim(config.CodexHome));
  return config;
}

Expected<CodexCredential> ResolveProviderCredential(const ProviderAuthConfig& given) {
  const ProviderAuthConfig config = normalizeProviderAuthConfig(given);
  // Registered before resolving, so the key is already masked if resolving fails and the error
  // gets logged.
  secrets::process_registry().Add(config.APIKey);
  auto credential = config.Provider == "openai-codex" ? resolve_codex(config) : resolve_generic(config);
  if (credential) register_secrets(*credential);
  return credential;
}

// Reads the middle part of a header.claims.signature token. Each obstacle, from a missing dot to a
// claim of the wrong type, gives an empty string, so callers can try it on arbitrary keys.
std::string ParseCodexAccountIDFromJWT(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return {};
  std::string_view claims = token.substr(first + 1);
  // Without a second dot, find returns npos and the rest of the text is taken as the claims.
  // Trailing padding is then dropped before decoding.
  claims = claims.substr(0, claims.find('.'));
  while (!claims.empty() && claims.back() == '=') claims.remove_suffix(1);
  auto decoded = base64url_decode(claims);
  if (!decoded) return {};
  auto object = parse_json(*decoded);
  if (!object || !object->is_object()) return {};
  auto ns = object->find(settings().claim_namespace);
  if (ns == object->end() || !ns->is_object()) return {};
  auto id = ns->find("chatgpt_account_id");
  if (id == ns->end() || !id->is_string()) return {};
  return std::string(trim(id->get_ref<const std::string&>()));
}

// The argument wins over CODEX_HOME, which wins over .codex in the home folder. The home folder is
// looked up only when needed, so an absolute path works without one.
Expected<std::string> codexAuthFilePath(std::string_view codex_home) {
  std::string home_folder(trim(codex_home));
  if (home_folder.empty()) home_folder = env("CODEX_HOME");
  if (home_folder.empty() || home_folder.starts_with("~/")) {
    auto home = home_dir();
    if (!home) return fail(errorf("resolve home dir: %w", home.error()));
    // substr(1) drops the tilde but keeps the slash: "~/elsewhere" with home /h becomes
    // /h/elsewhere.
    home_folder = home_folder.empty() ? *home + "/.codex" : *home + home_folder.substr(1);
  }
  return home_folder + "/auth.json";
}

// Merges into what the file holds now rather than writing the credential alone. A missing or blank
// file starts from an empty object, but content that can't be decoded stops the call before
// anything is written.
Status persistCodexCredentialFile(const CodexCredential& credential) {
  const std::string& path = credential.SourcePath;
  JsonValue object = JsonValue::object();
  if (auto content = read_file(path)) {
    if (!blank(*content)) {
      auto decoded = decode_auth_object(*content);
      if (!decoded) return errorf("openai-codex parse auth file %q: %w", path, decoded.error());
      object = std::move(*decoded);
    }
  } else if (!is_not_found(content.error())) {
    // Rewriting a file we cannot read would lose what it holds.
    return errorf("openai-codex read auth file %q: %w", path, content.error());
  }
  JsonValue tokens = JsonValue::object();
  // Copying the old object keeps members this code doesn't set, such as an id_token. A "tokens"
  // value of another type is replaced.
  if (auto it = object.find("tokens"); it != object.end() && it->is_object()) tokens = *it;
  tokens["access_token"] = credential.AccessToken;
  auto store = codexRefreshTokenStore();
  if (store && !blank(credential.RefreshToken)) {
    // The token is removed from the file only after the store has accepted it. If saving fails, it
    // goes into the file instead, so a single-use token just received isn't lost. The
    // "refresh_token_store" member is kept in step, present only when the store holds the token.
    if (Status failed = store->Save(path, credential.RefreshToken); !failed) {
      tokens.erase("refresh_token");
      object["refresh_token_store"] = store->Name();
    } else {
      tokens["refresh_token"] = credential.RefreshToken;
      object.erase("refresh_token_store");
    }
  } else {
    tokens["refresh_token"] = credential.RefreshToken;
    object.erase("refresh_token_store");
  }
  // A blank id leaves the one already in the file untouched.
  if (!blank(credential.AccountID)) tokens["account_id"] = credential.AccountID;
  object["tokens"] = std::move(tokens);
  object["last_refresh"] = utc_now_rfc3339();
  const std::string bytes = encode_json_indented(object);

  // A bare file name has an empty parent; "." keeps the temporary path relative instead of placing
  // it in the root.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (Status made = make_dirs(dir)) return errorf("openai-codex create auth dir %q: %w", dir, made);
  return replace_file(dir, path, bytes);
}


namespace {

// Keeps the refresh token in the Secret Service, one item per sign-in file.
class KeychainStore final : public RefreshTokenStore {
 public:
  // A blank path gives an empty string while a missing item is an error. resolve_codex_file treats
  // both as "nothing kept" and uses the file's token.
  Expected<std::string> Load(std::string_view path) const override {
    const std::string account = account_of(path);
    if (account.empty()) return std::string();
    auto secret = lumetto::secrets::lookup(service(), account);
    if (!secret) return fail(errorf("keychain lookup: %s", secret.error().message));
    if (!*secret) return fail(Error::make("keychain lookup: the item could not be found"));
    return std::string(trim(**secret));
  }
  std::string Name() const override { return "secret-service"; }
  // A blank path or token is skipped and reported as success, so a stored item isn't overwritten
  // with nothing.
  Status Save(std::string_view path, std::string_view token) const override {
    const std::string account = account_of(path);
    const std::string_view value = trim(token);
    if (account.empty() || value.empty()) return {};
    auto stored = lumetto::secrets::store(service(), account, value);
    if (!stored) return errorf("keychain store: %s", stored.error().message);
    return {};
  }

 private:
  // The prefix comes from the settings, so items saved under one keychain_module_id are not found
  // under another.
  static std::string service() { return settings().keychain_module_id + "/openai-codex/refresh-token"; }
  // The path text is hashed as given, apart from trimming. Load and Save must therefore get the
  // same spelling; a relative and an absolute path to one file name two different items.
  static std::string account_of(std::string_view path) {
    const std::string_view trimmed = trim(path);
    return trimmed.empty() ? std::string() : sha256_hex(trimmed);
  }
};

// Encodes a form value byte by byte: "a b/c" becomes "a+b%2Fc", where the slash, 0x2F, splits into
// the digits 2 and F. The loop variable is unsigned so that bytes above 0x7F give valid indexes
// into kHex.
std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// One renewal at a time per sign-in file: a refresh token is good for one use.
std::shared_ptr<std::mutex> file_lock(const std::string& path) {
  // guard covers only the map and is released on return, before the caller locks the file's own
  // mutex. Waiting for one file thus doesn't hold up another. Entries stay in the map, so a path
  // keeps the same mutex for the life of the process.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// For a file credential the lock is held from the re-read to the write-back. Releasing it earlier
// would let a second caller read, and spend, a refresh token that is already used up.
Expected<CodexCredential> refresh_codex(const Context& ctx, const ProviderAuthConfig& config,
                                        CodexCredential current, const ProviderRefreshOptions& options) {
  const std::string mode = config.AuthMode.empty() ? "oauth" : config.AuthMode;
  if (mode != "oauth") {
    return fail(errorf("openai-codex auth mode %s does not support credential refresh", mode));
  }
  const bool from_file = current.Source == CodexCredentialSource::File && !blank(current.SourcePath);
  std::shared_ptr<std::mutex> lock = from_file ? file_lock(current.SourcePath) : nullptr;
  // Declared after the shared pointer, so it is destroyed first and unlocks while the mutex still
  // exists.
  std::unique_lock<std::mutex> held;
  if (lock) {
    held = std::unique_lock(*lock);
    // Another renewal may have rotated the tokens while we waited.
    ProviderAuthConfig file_config = config;
    // resolve_codex_file takes a folder, so the path is cut back to its parent and built again.
    // The comparison below ignores the result if that leads to another file, as when SourcePath
    // doesn't end in auth.json.
    file_config.CodexHome = std::filesystem::path(current.SourcePath).parent_path().string();
    if (auto latest = resolve_codex_file(file_config); latest && latest->SourcePath == current.SourcePath) {
      // Say two threads hold access token "old" and the first renews and writes "new". The second
      // then finds "new" in the file and returns it without a request.
      if (latest->AccessToken != current.AccessToken) {
        register_secrets(*latest);
        return std::move(*latest);
      }
      // The same access token can still come with a different refresh token, and the stored one is
      // preferred over the caller's copy.
      if (!latest->RefreshToken.empty()) current.RefreshToken = latest->RefreshToken;
    }
  }
  const std::string refresh_token(trim(current.RefreshToken));
  if (refresh_token.empty()) return fail(Error::make("openai-codex refresh token is required"));

  http::Request request;
  request.Method = "POST";
  request.URL = std::string(trim(options.TokenURL));
  if (request.URL.empty()) request.URL = settings().token_endpoint;
  if (!request.URL.starts_with("http://") && !request.URL.starts_with("https://")) {
    return fail(errorf("openai-codex create refresh request: %w",
                       Error::make(format("parse %q: unsupported protocol scheme", request.URL))));
  }
  request.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.Body = "client_id=" + query_escape(settings().codex_client_id) +
                 "&grant_type=refresh_token&refresh_token=" + query_escape(refresh_token);
  const http::Client fallback(std::chrono::seconds(15));
  // Both branches are const lvalues, so the reference binds to the chosen client without a copy.
  // The 15-second limit applies only to the fallback.
  const http::Client& client = options.HTTPClient ? *options.HTTPClient : fallback;
  auto response = client.Do(ctx, request);
  if (!response) {
    // Failing while the reply is being read gets a message of its own, to tell it from a request
    // that failed earlier.
    const auto* failure = response.error().find<http::TransportFailure>();
    if (failure && failure->kind == lumetto::http::FailureKind::Read) {
      return fail(errorf("openai-codex read refresh response: %w", response.error()));
    }
    return fail(errorf("openai-codex refresh request: %w", response.error()));
  }
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    return fail(errorf("openai-codex refresh status %d: %s", response->StatusCode, trim(response->Body)));
  }
  auto reply = parse_json(response->Body);
  std::string access, refresh;
  std::int64_t expires_in = 0;
  // The first failure is kept and the later steps are skipped, so the error names the earliest
  // problem. A null reply passes the type check and goes on to the member reads.
  Status bad = reply ? Status() : reply.error();
  if (!bad && !reply->is_object() && !reply->is_null()) {
    bad = errorf("json: cannot unmarshal %s into the refresh reply", std::string(reply->type_name()));
  }
  if (!bad) bad = read_member(*reply, "access_token", access);
  if (!bad) bad = read_member(*reply, "refresh_token", refresh);
  if (!bad) bad = read_member(*reply, "expires_in", expires_in);
  if (bad) return fail(errorf("openai-codex parse refresh response: %w", bad));
  // All three fields must be usable before the old pair is given up. expires_in is only checked to
  // be positive; the credential has no field for it.
  if (blank(access) || blank(refresh) || expires_in <= 0) {
    return fail(Error::make(
        "openai-codex refresh response missing required fields: access_token, refresh_token, expires_in"));
  }
  CodexCredential renewed;
  renewed.AccessToken = std::string(trim(access));
  renewed.RefreshToken = std::string(trim(refresh));
  // A known account id is carried over, and the new token is decoded only when there was none.
  renewed.AccountID = blank(current.AccountID) ? ParseCodexAccountIDFromJWT(renewed.AccessToken)
                                               : current.AccountID;
  renewed.Source = current.Source;
  renewed.SourcePath = current.SourcePath;
  // Comes before the write-back, so the new tokens are already masked if that step fails and is
  // logged.
  register_secrets(renewed);
  // A failed write-back fails the whole call. Environment credentials skip this step even when
  // PersistSource is set.
  if (options.PersistSource && from_file) {
    if (Status failed = persistCodexCredentialFile(renewed)) return fail(failed);
  }
  return renewed;
}

}  // namespace

// A null result is a valid answer, so callers must test the pointer. The variable is read on each
// call, and a change takes effect the next time.
std::unique_ptr<RefreshTokenStore> codexRefreshTokenStore() {
  // Only "file" keeps the token in auth.json; every other word, and none, means the keychain.
  if (trim_lower(env("VESK_OPENAI_CODEX_REFRESH_TOKEN_STORAGE")) == "file") return nullptr;
  return std::make_unique<KeychainStore>();
}

// Providers other than Codex are refused before any request, under their normalized name or as
// "provider" if it is empty.
Expected<CodexCredential> RefreshProviderCredential(const Context& ctx, const ProviderAuthConfig& given,
                                                    const CodexCredential& current,
                                                    const ProviderRefreshOptions& options) {
  const ProviderAuthConfig config = normalizeProviderAuthConfig(given);
  if (config.Provider == "openai-codex") return refresh_codex(ctx, config, current, options);
  return fail(errorf("%s does not support credential refresh",
                     config.Provider.empty() ? "provider" : config.Provider));
}

}  // namespace lumetto::vesk::auth
