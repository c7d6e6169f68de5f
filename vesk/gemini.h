// The client of the Gemini API's own generate-content methods (kind
// "gemini-native").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/json.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

struct GeminiEndpoint {
  std::string APIBase;  // the base URL without its version, query and fragment
  std::string Version;  // its last path segment when that is an API version, else "v1beta"
};
Expected<GeminiEndpoint> splitGeminiNativeEndpoint(std::string_view base_url);
// "v1", "v1beta", "v2alpha3": a "v", letters or digits, at least one digit.
bool isGeminiAPIVersion(std::string_view segment);

class GeminiNativeClient final : public Client {
 public:
  GeminiNativeClient(GeminiEndpoint endpoint, std::string api_key, std::string model, ClientConfig config);

  // Asks once whether the model generates content; the answer holds for the
  // client's life.
  Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) override;

  // The request body of one call.
  Json buildRequestBody(const std::vector<ChatMessage>& messages, const ChatOptions& options) const;
  std::string requestURL(bool streaming) const;

 private:
  Status ensureModelSupportsGenerateContent(const Context& ctx);
  Expected<ChatResponse> chatNonStreamingResponse(const Context& ctx, const std::string& url, const Json& body) const;
  Expected<ChatResponse> chatStreamingResponse(const Context& ctx, const std::string& url, const Json& body,
                                               const ChatOptions& options) const;

  GeminiEndpoint endpoint_;
  std::string apiKey_;
  std::string model_;
  ClientConfig config_;
  http::Client httpClient_;
  std::mutex preflightMu_;  // never held during a request
  bool preflightChecked_ = false;
  Error preflightErr_;
};

// Checks that base URL, API key and model are given and splits the base URL.
Expected<std::unique_ptr<Client>> newGeminiNativeClientWithConfig(std::string_view base_url, std::string_view api_key,
                                                                  std::string_view model, ClientConfig config);

}  // namespace lumetto::vesk::llm
