// Per-kind defaults, the per-model behaviour table and the capability table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetto::vesk::llmdefaults {

struct KindDefaults {
  std::string AuthMode;
  std::string OAuthProvider;
  std::string BaseURL;  // from the origin settings
  std::string Model;
  std::vector<std::string> APIKeyEnv;
  std::string AuthModeWhenAPIKeyAbsent;
};

// Trimmed and lowered; an empty kind is "anthropic".
std::string NormalizeKind(std::string_view kind);
// The row of a normalised kind, or none for a kind not in the table.
std::optional<KindDefaults> DefaultsFor(std::string_view kind);

enum class ThinkingMode : int { Budget = 0, Adaptive = 1 };

struct ModelBehavior {
  std::int64_t ContextWindow = 0;
  std::int64_t MaxOutputTokens = 0;
  ThinkingMode Thinking = ThinkingMode::Budget;
  bool CanDisableThinking = false;
  friend bool operator==(const ModelBehavior&, const ModelBehavior&) = default;
};

// The row of the longest table prefix of the trimmed, lowered name; found false
// (and all zero) when none is a prefix.
std::pair<ModelBehavior, bool> ModelBehaviorFor(std::string_view model);

// Whether the normalised kind offers the capability ("tool_calling", ...).
bool Supports(std::string_view kind, std::string_view capability);

}  // namespace lumetto::vesk::llmdefaults
