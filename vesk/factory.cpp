/*
 * Turns provider options into a ready client, with helpers that normalise settings, find
 * executables and clean tool arguments. NewProvider lower-cases the kind, merges the sign-in
 * settings and checks the auth mode before it branches on the kind. The CLI and Codex kinds leave
 * early, because their clients deal with credentials themselves; the others need a resolved
 * credential first. Blank options fall back to defaults, and failures come back as errors rather
 * than exceptions of this code's own. No state is kept here, but API keys are added to a
 * process-wide registry.
 */
#include "vesk/factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "vesk/anthropic.h"
#include "vesk/auth.h"
#include "vesk/codex.h"
#include "vesk/crypto.h"
#include "vesk/defaults.h"
#include "vesk/files.h"
#include "vesk/gemini.h"
#include "vesk/antigravity_cli.h"
#include "vesk/claude_code_cli.h"
#include "vesk/log.h"
#include "vesk/openai.h"
#include "vesk/redact.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  // Directories usually carry the execute bit too, so the regular-file test is needed; stat
  // follows symbolic links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Expected<std::string> look_path(std::string_view name) {
  const std::string file(name);
  auto not_found = [&](std::string_view why) {
    return fail(Error::make(format("exec: %q: %s", file, why)));
  };
  // A name with a slash is a path already and is not searched for in PATH.
  if (file.find('/') != std::string::npos) {
    if (executable_file(file)) return file;
    return not_found("no such executable file");
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, as in "/usr/bin::/bin", stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (executable_file(candidate)) return candidate;
    // Tested after the candidate, so the last entry, which has no colon behind it, is still tried.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return not_found("executable file not found in $PATH");
}

// An empty kind stays empty here; NewProvider puts in its default itself.
std::string normalizeProviderKind(std::string_view kind) { return trim_lower(kind); }

// Folds spellings into five words. An unknown word gives an empty text, which callers treat as not
// set, whereas "none" is a real choice.
std::string normalizeReasoningEffort(std::string_view effort) {
  const std::string word = trim_lower(effort);
  if (word == "minimal" || word == "min") return "minimal";
  if (word == "low") return "low";
  if (word == "medium" || word == "med") return "medium";
  if (word == "high" || word == "xhigh" || word == "veryhigh" || word == "very-high" ||
      word == "very_high") {
    return "high";
  }
  if (word == "none" || word == "off" || word == "disabled") return "none";
  return {};
}

std::string normalizeServiceTier(std::string_view tier) {
  std::string word = trim_lower(tier);
  if (word == "auto" || word == "flex" || word == "default" || word == "priority") return word;
  return {};
}

// The call's setting wins over the client's, but just when it is a known word. With "high"
// configured, a call's "off" gives "none", while a call's "turbo" is unknown and leaves "high".
std::string effectiveReasoningEffort(const ClientConfig& config, const ChatOptions& options) {
  std::string call = normalizeReasoningEffort(options.ReasoningEffort);
  return call.empty() ? normalizeReasoningEffort(config.ReasoningEffort) : call;
}

// Same precedence as for the reasoning effort: an unknown tier in the call falls back to the
// configured one.
std::string effectiveServiceTier(const ClientConfig& config, const ChatOptions& options) {
  std::string call = normalizeServiceTier(options.ServiceTier);
  return call.empty() ? normalizeServiceTier(config.ServiceTier) : call;
}

ClientConfig providerClientConfig(const ProviderOptions& options) {
  ClientConfig config;
  config.HTTPTimeout = std::chrono::seconds(30);
  // Zero means not set, so negative limits are folded into it.
  config.MaxTokens = options.MaxTokens > 0 ? options.MaxTokens : 0;
  config.ReasoningEffort = normalizeReasoningEffort(options.ReasoningEffort);
  config.ThinkingBudget = options.ThinkingBudget > 0 ? options.ThinkingBudget : 0;
  config.ServiceTier = normalizeServiceTier(options.ServiceTier);
  config.BetaFeatures = options.BetaFeatures;
  return config;
}

// Fills each blank field from the next source: the caller's AuthConfig, then the plain options,
// then the defaults table. The order matters, as the provider must be settled before its row is
// looked up, and the auth mode before the OAuth provider is considered.
auth::ProviderAuthConfig providerAuthConfig(const ProviderOptions& options) {
  auth::ProviderAuthConfig config = options.AuthConfig;
  if (blank(config.Provider)) config.Provider = trim_lower(options.Provider);
  if (blank(config.AuthMode)) config.AuthMode = trim_lower(options.AuthMode);
  if (blank(config.OAuthProvider)) config.OAuthProvider = trim_lower(options.OAuthProvider);
  if (blank(config.APIKey)) config.APIKey = std::string(trim(options.APIKey));
  if (auto row = llmdefaults::DefaultsFor(trim_lower(config.Provider))) {
    if (blank(config.AuthMode)) config.AuthMode = row->AuthMode;
    // The table's OAuth provider is taken for OAuth sign-in alone, so an API-key configuration
    // doesn't pick one up.
    if (trim_lower(config.AuthMode) == "oauth" && blank(config.OAuthProvider)) {
      config.OAuthProvider = row->OAuthProvider;
    }
  }
  return auth::normalizeProviderAuthConfig(std::move(config));
}

Status ValidateProviderAuthMode(std::string_view kind_text, std::string_view auth_mode) {
  const std::string kind = trim_lower(kind_text);
  // These kinds sign in by themselves, so whatever mode is given doesn't matter.
  if (kind == "claude-code-cli" || kind == "antigravity-cli") return {};
  std::string mode = trim_lower(auth_mode);
  if (mode.empty()) {
    auto row = llmdefaults::DefaultsFor(kind);
    // A blank mode is judged as the kind's default, or as "api-key" when the table has none.
    mode = row && !row->AuthMode.empty() ? row->AuthMode : "api-key";
  }
  if (mode == "oauth" || mode == "api-key") return {};
  return errorf("%s unsupported auth mode: %s", kind, mode);
}

std::string promptCacheKey(std::string_view key) {
  const std::string_view trimmed = trim(key);
  if (trimmed.empty()) return {};
  // Gives "vesk-" and the first 32 digits of the hash, 37 characters however long the key is.
  // Equal keys, apart from outer spaces, give equal results, and the key's text itself doesn't
  // appear.
  return "vesk-" + sha256_hex(trimmed).substr(0, 32);
}

// The result is always valid JSON: blank or malformed text becomes "{}". Valid text that is no
// object, such as "[1]", passes unchanged, so callers that need an object must check.
std::string sanitizeToolArgumentsJSON(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || !valid_json(trimmed)) return "{}";
  return std::string(trimmed);
}

std::string normalizeJSONRaw(std::string_view bytes) { return sanitizeToolArgumentsJSON(bytes); }

std::map<std::string, JsonValue> parseToolArgumentsObject(std::string_view text) {
  std::map<std::string, JsonValue> out;
  auto value = parse_json(sanitizeToolArgumentsJSON(text));
  // Valid JSON of another type, such as "[1]", gives an empty map.
  if (!value || !value->is_object()) return out;
  for (auto it = value->begin(); it != value->end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

Expected<std::string> requireConfiguredValue(std::string_view kind, std::string_view what,
                                             std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return fail(errorf("%s %s is required", kind, what));
  return std::string(trimmed);
}

Expected<std::string> lookPathOrUserBin(std::string_view name) {
  auto found = look_path(name);
  if (found) return found;
  if (auto home = home_dir()) {
    const std::string candidate = *home + "/.local/bin/" + std::string(name);
    if (executable_file(candidate)) return candidate;
  }
  // Returns the failure of the PATH search, not one about the fallback directory.
  return found;
}

Expected<std::string> findCLIPath(std::string_view kind, const char* setting, std::string_view program,
                                  std::string_view product) {
  const std::string configured = env(setting);
  // An explicit setting is final: when it can't be resolved the call fails, rather than quietly
  // running another installed program. It may be a path or a bare name, as look_path takes both.
  if (!configured.empty()) {
    auto found = look_path(configured);
    if (!found) return fail(errorf("%s executable not found: %s", kind, configured));
    return found;
  }
  auto found = lookPathOrUserBin(program);
  if (!found) {
    return fail(errorf("%s executable not found in PATH or ~/.local/bin; install %s or set %s", kind, product,
                       std::string_view(setting)));
  }
  return found;
}

Expected<std::unique_ptr<Client>> NewProvider(const ProviderOptions& options) {
  std::string kind = trim_lower(options.Provider);
  if (kind.empty()) kind = "anthropic";
  // Both places a key can come from are registered before the first log line and before any
  // return.
  secrets::process_registry().Add(options.APIKey);
  secrets::process_registry().Add(options.AuthConfig.APIKey);
  const auth::ProviderAuthConfig auth_config = providerAuthConfig(options);
  // Checked after merging, so a mode from AuthConfig or the defaults table is judged as well as
  // one given in the options.
  if (Status invalid = ValidateProviderAuthMode(kind, auth_config.AuthMode)) return fail(invalid);

  // Logs the settings as the caller gave them, before defaults, and leaves the keys out.
  log::debug("llm new provider request", {{"provider", kind},
                                          {"auth_mode", std::string(trim(options.AuthMode))},
                                          {"model", std::string(trim(options.Model))},
                                          {"base_url", std::string(trim(options.BaseURL))}});
  const std::string model(trim(options.Model));
  // Only warns; the client is still built.
  auto warn_unsupported = [&](const char* capability) {
    if (llmdefaults::Supports(kind, capability)) return;
    log::warn("requested setting is not supported by this provider and will be ignored",
              {{"provider", kind}, {"capability", capability}, {"model", model}});
  };
  // Tests the normalised word, so an unrecognised setting counts as absent and brings no warning.
  if (!normalizeReasoningEffort(options.ReasoningEffort).empty()) warn_unsupported("reasoning_effort");
  if (!normalizeServiceTier(options.ServiceTier).empty()) warn_unsupported("service_tier");

  // The CLI clients find their own credentials.
  if (kind == "claude-code-cli") {
    // Returns before any credential is resolved, so a missing API key can't stop a CLI kind.
    auto client = NewClaudeCodeCLIClient(options.WorkDir, options.Model);
    if (!client) return fail(std::move(client).error());
    log::debug("llm provider ready", {{"provider", kind}});
    return std::unique_ptr<Client>(std::move(*client));
  }
  if (kind == "antigravity-cli") {
    auto client = NewAntigravityCLIClient(options.WorkDir, options.Model);
    if (!client) return fail(std::move(client).error());
    log::debug("llm provider ready", {{"provider", kind}});
    return std::unique_ptr<Client>(std::move(*client));
  }
  if (kind == "openai-codex") {
    // The Codex client resolves (and later renews) its own sign-in.
    const auto defaults = llmdefaults::DefaultsFor(kind);
    const std::string_view base = trim(options.BaseURL);
    // Carries just the timeout: token limits, effort and tier from the options are not copied for
    // this kind.
    ClientConfig config;
    config.HTTPTimeout = std::chrono::seconds(30);
    // Gets the merged sign-in fields rather than a resolved token, so it must be given auth_config
    // and not the raw options.
    auto client = newOpenAICodexClientWithAuthConfig(
        base.empty() ? defaults->BaseURL : base, model.empty() ? defaults->Model : model, auth_config.Provider,
        auth_config.AuthMode, auth_config.OAuthProvider, auth_config.APIKey, auth_config.CodexHome, {}, {},
        std::move(config));
    if (!client) return fail(std::move(client).error());
    log::debug("llm provider ready", {{"provider", kind}});
    return std::unique_ptr<Client>(std::move(*client));
  }
  // From here on a credential is required. A failure is returned before the kind is matched, so an
  // unknown kind without one reports the credential problem first.
  auto credential = auth::ResolveProviderCredential(auth_config);
  if (!credential) return fail(std::move(credential).error());
  const std::string key(trim(credential->AccessToken));
  // The branches below dereference this without a test, so a kind added to them needs a row in the
  // defaults table.
  auto defaults = llmdefaults::DefaultsFor(kind);
  // Returns an owned string, so the result doesn't depend on the views passed in. An option of
  // spaces alone counts as blank.
  auto option_or = [](std::string_view option, std::string_view fallback) {
    const std::string_view value = trim(option);
    return std::string(value.empty() ? fallback : value);
  };
  if (kind == "kimi" || kind == "openai" || kind == "gemini") {
    log::debug("llm provider ready", {{"provider", kind}});
    // One client type serves these kinds, told apart by the kind and base URL it receives. The
    // fallback model is named here, not read from the defaults row.
    return newOpenAICompatibleClientWithConfig(kind, option_or(options.BaseURL, defaults->BaseURL), key,
                                               option_or(options.Model, kind == "gemini" ? "gemini-3.8-flash"
                                                                                         : "gpt-4o-mini"),
                                               providerClientConfig(options));
  }
  if (kind == "gemini-native") {
    log::debug("llm provider ready", {{"provider", kind}});
    return newGeminiNativeClientWithConfig(option_or(options.BaseURL, defaults->BaseURL), key,
                                           option_or(options.Model, defaults->Model), providerClientConfig(options));
  }
  if (kind == "anthropic") {
    log::debug("llm provider ready", {{"provider", kind}});
    const std::string chosen = option_or(options.Model, defaults->Model);
    ClientConfig config = providerClientConfig(options);
    // The limit depends on the model, so the model has to be chosen first. MaxTokens is 0 here
    // when the caller gave none or a negative one.
    config.MaxTokens = resolveAnthropicMaxTokens(chosen, config.MaxTokens);
    return newAnthropicClientWithConfig(option_or(options.BaseURL, defaults->BaseURL), key, chosen,
                                        std::move(config));
  }
  // Reached by an unknown kind only once its auth mode was accepted and its credential resolved.
  return fail(errorf("unsupported llm provider: %s", kind));
}

}  // namespace lumetto::vesk::llm
