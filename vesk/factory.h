// The factory that turns the engine's options into a client, and the small
// helpers every client shares.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

Expected<std::unique_ptr<Client>> NewProvider(const ProviderOptions& options);

// "%s unsupported auth mode: %s" unless the mode suits the kind.
Status ValidateProviderAuthMode(std::string_view kind, std::string_view auth_mode);

// Trimmed and lowered, like llmdefaults::NormalizeKind.
std::string normalizeProviderKind(std::string_view kind);
// "minimal", "low", "medium", "high", "none", or empty.
std::string normalizeReasoningEffort(std::string_view effort);
// "auto", "flex", "default", "priority", or empty.
std::string normalizeServiceTier(std::string_view tier);
std::string effectiveReasoningEffort(const ClientConfig& config, const ChatOptions& options);
std::string effectiveServiceTier(const ClientConfig& config, const ChatOptions& options);

ClientConfig providerClientConfig(const ProviderOptions& options);
auth::ProviderAuthConfig providerAuthConfig(const ProviderOptions& options);

// "vesk-" and 32 hex digits of the key's SHA-256; empty for a blank key.
std::string promptCacheKey(std::string_view key);
// The trimmed text when it is valid JSON, else "{}".
std::string sanitizeToolArgumentsJSON(std::string_view text);
std::string normalizeJSONRaw(std::string_view bytes);
// The arguments as a map; empty unless they are a JSON object.
std::map<std::string, JsonValue> parseToolArgumentsObject(std::string_view text);
// The trimmed value, or "%s %s is required".
Expected<std::string> requireConfiguredValue(std::string_view kind, std::string_view what,
                                             std::string_view value);
// A name with a slash is the file itself, else it is searched in PATH.
Expected<std::string> look_path(std::string_view name);
// The program on the search path, else an executable ~/.local/bin/<name>, else
// the search-path lookup's error.
Expected<std::string> lookPathOrUserBin(std::string_view name);
// A CLI program: the path in the environment variable `setting` when set, else `program`
// through lookPathOrUserBin; the failures name `kind`, and `product` as what to install.
Expected<std::string> findCLIPath(std::string_view kind, const char* setting, std::string_view program,
                                  std::string_view product);

}  // namespace lumetto::vesk::llm
