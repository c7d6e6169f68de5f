// The client of the Anthropic Messages service (kind "anthropic").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

class AnthropicClient final : public Client {
 public:
  AnthropicClient(std::string_view base_url, std::string api_key, std::string model, ClientConfig config);

  Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) override;

  // The request body of one call.
  Json buildChatRequest(const std::vector<ChatMessage>& messages, const ChatOptions& options, bool stream) const;

 private:
  Expected<ChatResponse> chatNonStreamingResponse(const http::Response& response) const;

  std::string baseURL_;
  std::string apiKey_;
  std::string model_;
  ClientConfig config_;
  http::Client httpClient_;
};

// The configured value when above 0, else the model's output ceiling capped at
// 16000, else 4096.
std::int64_t resolveAnthropicMaxTokens(std::string_view model, std::int64_t configured);
// Trimmed features without empty ones, joined by ",".
std::string anthropicBetaHeader(const std::optional<std::vector<std::string>>& features);

std::unique_ptr<Client> newAnthropicClientWithConfig(std::string_view base_url, std::string api_key,
                                                     std::string model, ClientConfig config);

}  // namespace lumetto::vesk::llm
