// The conversation records that cross between the engine and the clients, and
// the client interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/json.h"

namespace lumetto::vesk::toolschema {

struct FunctionSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON of a JSON Schema object, or empty
};

struct Schema {
  std::string Type;  // "function"
  FunctionSchema Function;
};

Json to_json(const Schema& schema);

}  // namespace lumetto::vesk::toolschema

namespace lumetto::vesk::llm {

struct ContentBlock {
  std::string Type;  // "text", "image", "document"
  std::string Text;
  std::string MediaType;
  std::string Data;  // standard Base64
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct ReasoningBlock {
  std::string Type;  // "thinking", "redacted_thinking"
  std::string Text;
  std::string Signature;
  std::string Data;
  friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON object text
  std::string ThoughtSignature;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  std::string Role;  // "system", "user", "assistant", "tool"
  std::string Content;
  std::vector<ContentBlock> ContentBlocks;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::vector<ReasoningBlock> ReasoningBlocks;
  std::string ReasoningContent;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ProviderToolEvent {
  ToolCall Call;
  bool Finished = false;
  std::string Result;
  bool IsError = false;
};

enum class ToolChoiceMode { Auto, None, Required, Specific };

struct ToolChoice {
  ToolChoiceMode Mode = ToolChoiceMode::Auto;
  std::string Name;
};
// "auto", "none", "required", "specific:<name>"; empty for an absent choice.
std::string to_string(const std::optional<ToolChoice>& choice);
std::string to_string(ToolChoiceMode mode);

enum class ResponseFormatType { Text, JsonObject, JsonSchema };
std::string to_string(ResponseFormatType type);  // "text", "json_object", "json_schema"

struct ResponseFormat {
  ResponseFormatType Type = ResponseFormatType::Text;
  std::string Name;
  std::string Schema;  // raw JSON
  bool Strict = false;
};

struct ClaudeCodeMCPServer {
  std::string Name;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

struct ClaudeCodeSkill {
  std::string Name;
  std::string Description;
  std::string Content;
};

struct ClaudeCodeHarnessOptions {
  bool SafeMode = false;
  bool Restricted = false;
  bool StrictMCP = false;
  bool DisableChrome = false;
  bool IsolateEnvironment = false;
  std::optional<std::vector<std::string>> Tools;  // present and empty: no built-in tools
  std::vector<std::string> AllowedTools;
  std::int64_t MaxTurns = 0;
  double MaxBudgetUSD = 0;
};

struct ClaudeCodePermissionRequest {
  std::string ToolName;
  std::string ToolUseID;
  std::string Input;  // raw JSON
  std::string Title;
  std::string DisplayName;
  std::string Description;
  std::string DecisionReason;
  std::string DecisionReasonType;
  std::string BlockedPath;
  std::string AgentID;
  std::vector<std::string> Suggestions;  // raw JSON each
};

struct ClaudeCodePermissionDecision {
  bool Allow = false;
  std::string UpdatedInput;                     // raw JSON
  std::vector<std::string> UpdatedPermissions;  // raw JSON each
  std::string Message;
  bool Interrupt = false;
};

using ClaudeCodePermissionHandler = std::function<Expected<ClaudeCodePermissionDecision>(
    const Context&, const ClaudeCodePermissionRequest&)>;

struct ChatOptions {
  std::function<void(const std::string&)> OnDelta;
  std::function<void(const std::string&)> OnReasoningDelta;
  std::function<void(const ProviderToolEvent&)> OnProviderTool;
  std::function<void(const std::string&)> OnToolCallStart;
  std::vector<toolschema::Schema> Tools;
  std::optional<llm::ToolChoice> ToolChoice;
  std::optional<llm::ResponseFormat> ResponseFormat;
  std::string ReasoningEffort;
  std::int64_t ThinkingBudget = 0;
  std::string ServiceTier;
  std::string CacheKey;
  std::string ResumeSessionID;
  bool PersistSession = false;
  std::string WorkDir;
  std::vector<std::string> AddDirs;
  std::vector<ClaudeCodeMCPServer> ClaudeCodeMCPServers;
  std::string ClaudeCodePermissionMode;
  std::vector<ClaudeCodeSkill> ClaudeCodeSkills;
  std::vector<std::string> ClaudeCodePermissionDeny;
  std::optional<ClaudeCodeHarnessOptions> ClaudeCodeHarness;
  llm::ClaudeCodePermissionHandler ClaudeCodePermissionHandler;  // empty when not given
  std::vector<std::string> ClaudeCodePermissionAllow;
};

struct Usage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CachedTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
  double CostUSD = 0;
  // All six zero: no usage at all.
  bool empty() const {
    return InputTokens == 0 && OutputTokens == 0 && CachedTokens == 0 && CacheReadTokens == 0 &&
           CacheWriteTokens == 0 && CostUSD == 0;
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatResponse {
  ChatMessage Message;
  llm::Usage Usage;
  std::string StopReason;
  std::int64_t Turns = 0;
  std::string SessionID;
  std::vector<ToolCall> ProviderExecutedTools;
  // CLI clients: the counts split by model; reaches callers only through the
  // partial-usage error.
  std::map<std::string, llm::Usage> usage_by_model;
};

class Client {
 public:
  virtual ~Client() = default;
  // One prompt in, the answer text out: one Chat with a single user message.
  Expected<std::string> Ask(const Context& ctx, const std::string& prompt);
  virtual Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                      const ChatOptions& options) = 0;
};

}  // namespace lumetto::vesk::llm

namespace lumetto::vesk::auth {
struct ProviderAuthConfig {
  std::string Provider;
  std::string AuthMode;
  std::string OAuthProvider;
  std::string APIKey;
  std::string CodexHome;
};
}  // namespace lumetto::vesk::auth

namespace lumetto::vesk::llm {

struct ProviderOptions {
  std::string Provider;
  std::string AuthMode;
  std::string OAuthProvider;
  auth::ProviderAuthConfig AuthConfig;
  std::string BaseURL;
  std::string WorkDir;
  std::string Model;
  std::string APIKey;
  std::int64_t MaxTokens = 0;
  std::string ReasoningEffort;
  std::int64_t ThinkingBudget = 0;
  std::string ServiceTier;
  std::optional<std::vector<std::string>> BetaFeatures;  // absent stays absent
};

struct ClientConfig {
  std::chrono::nanoseconds HTTPTimeout{0};
  std::int64_t MaxTokens = 0;
  std::string ReasoningEffort;
  std::int64_t ThinkingBudget = 0;
  std::string ServiceTier;
  std::optional<std::vector<std::string>> BetaFeatures;
};

using Capability = std::string;

class ModelFetcher {
 public:
  virtual ~ModelFetcher() = default;
  virtual Expected<std::vector<std::string>> FetchModels(const Context& ctx,
                                                         const ProviderOptions& options) = 0;
};

// The records' JSON forms; members in field order, empty ones left out as marked.
Json to_json(const ContentBlock& block);
Json to_json(const ReasoningBlock& block);
Json to_json(const ToolCall& call);
Json to_json(const ChatMessage& message);
Json to_json(const Usage& usage);
// Reading them back: names without case, unknown members ignored, wrong types fail.
Expected<ChatMessage> chat_message_from_json(const JsonValue& value);
Expected<Usage> usage_from_json(const JsonValue& value);

}  // namespace lumetto::vesk::llm
