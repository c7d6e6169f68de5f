// The shared JSON-over-HTTP request path of the clients and its debug logging.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct jsonRequestSpec {
  std::string Provider;
  std::string URL;
  Headers Header;  // pairs with a blank name or value are not sent
  Json Body;

  // A POST of the encoded body; failures are ProviderErrors ("parse", "request").
  Expected<http::Request> buildRequest() const;
};

// No error for 200..299; otherwise the body is logged and becomes a ProviderError
// {provider, "request", status, trimmed body}.
Status checkHTTPStatus(const http::Response& response, std::string_view provider);

// Sends with the client (a client without time-out when none is given); a
// transport failure becomes ProviderError {provider, "request", 0, "", "request %s: %w"}.
// `on_body` set: the request streams, and a 2xx body goes to it.
Expected<http::Response> doRawPreparedRequest(const Context& ctx, const http::Request& request,
                                              std::string_view provider, const http::Client* client,
                                              const http::BodyChunk* on_body = nullptr);
// doRawPreparedRequest, then checkHTTPStatus.
Expected<http::Response> doPreparedRequest(const Context& ctx, const http::Request& request,
                                           std::string_view provider, const http::Client* client,
                                           const http::BodyChunk* on_body = nullptr);
// Builds and sends a chat request. Streaming (`on_body` set) uses the client's
// connections without its overall time-out.
Expected<http::Response> executeJSONChatRequest(const Context& ctx, std::string_view provider,
                                                std::string_view url, const Headers& headers,
                                                const Json& body, const http::Client* client,
                                                const http::BodyChunk* on_body = nullptr);

// Reads a streamed reply line by line. `send` makes the request and hands the
// body's pieces to the callback it is given. A stop asked by `on_line` is no
// failure; a failure once the body began (a line over `max_line` included) is
// ProviderError {provider, "stream", 0, "", "read stream response: %w"};
// anything else is what `send` gives.
using StreamSend = std::function<Expected<http::Response>(const http::BodyChunk& on_body)>;
Expected<http::Response> readStreamLines(std::string_view provider, std::size_t start_buffer,
                                         std::size_t max_line, const http::LineReader::OnLine& on_line,
                                         const StreamSend& send);

// The most one streamed reply may carry, far above what max_tokens lets any real model
// write: a service that goes past it is broken or hostile.
inline constexpr std::size_t kMaxReplyText = 1u << 20;       // answer and reasoning together
inline constexpr std::size_t kMaxReplyArguments = 1u << 20;  // all tool calls' arguments together
// ProviderError {provider, "stream", 0, "", "read stream response: ..."} once a reply has
// passed either limit.
Status checkReplySize(std::string_view provider, std::size_t text_bytes, std::size_t argument_bytes);
// The bytes of the calls' arguments, in a list of calls or a map to them.
template <class Calls>
std::size_t argumentBytes(const Calls& calls) {
  std::size_t bytes = 0;
  for (const auto& entry : calls) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, ToolCall>) {
      bytes += entry.Arguments.size();
    } else {
      bytes += entry.second.Arguments.size();
    }
  }
  return bytes;
}

// executeJSONChatRequest for a stream read by readStreamLines (1 MiB lines).
Status streamJSONChatRequest(const Context& ctx, std::string_view provider, std::string_view url,
                             const Headers& headers, const Json& body, const http::Client* client,
                             std::size_t start_buffer, const http::LineReader::OnLine& on_line);

// A streamed piece of text or reasoning at debug level ("delta_len", "delta"),
// redacted and cut to 4000 bytes.
void logStreamDelta(std::string_view provider, std::string_view message, std::string_view delta);

void logChatRequestStart(std::string_view provider, std::string_view model, std::string_view url,
                         std::size_t message_count, bool stream, std::size_t tool_count,
                         std::string_view tool_choice);
void logLLMResponsePayload(std::string_view provider, int status, std::string_view payload);
void logLLMPayload(std::string_view provider, std::string_view message, std::string_view payload);
void logLLMStreamPayload(std::string_view provider, std::string_view payload);

}  // namespace lumetto::vesk::llm
