// The client of chat-completions services (kinds "openai", "gemini" and "kimi"),
// and the two pieces other clients share: the tool-choice mapping and the order
// of streamed tool calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/json.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

class OpenAICompatibleClient final : public Client {
 public:
  // `label` is the kind: "openai", "gemini" or "kimi".
  OpenAICompatibleClient(std::string label, std::string_view base_url, std::string api_key, std::string model,
                         ClientConfig config);

  Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) override;

  // The request body of one call; a document block is refused.
  Expected<Json> buildChatRequest(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                                  bool stream) const;

 private:
  std::string label_;
  std::string baseURL_;
  std::string apiKey_;
  std::string model_;
  ClientConfig config_;
  http::Client httpClient_;
};

// Checks that base URL, API key and model are given ("%s %s is required").
Expected<std::unique_ptr<Client>> newOpenAICompatibleClientWithConfig(std::string label, std::string_view base_url,
                                                                      std::string_view api_key,
                                                                      std::string_view model, ClientConfig config);

// The "tool_choice" value for a chat-completions or Responses request, or none
// (the key is then left out). Kimi refuses "required": it gets the one tool by
// name, or "auto".
std::optional<Json> toOpenAICompatibleToolChoice(const std::optional<ToolChoice>& choice, std::string_view label,
                                                 const std::vector<toolschema::Schema>& tools);

// The calls in ascending stream index, without those whose trimmed name is empty.
std::vector<ToolCall> orderedToolCalls(std::map<std::int64_t, ToolCall> calls);

}  // namespace lumetto::vesk::llm
