/*
 * Turns a JSON body into an HTTP POST, sends it, and reports failures as ProviderErrors whose
 * operation names the step that failed. A streamed chat goes from streamJSONChatRequest into
 * readStreamLines, which calls back into executeJSONChatRequest to build, send and check the
 * request while body chunks flow through a LineReader to the caller's on_line. Payloads and deltas
 * pass through secrets::RedactForLog before they are logged. The only state kept between calls is
 * a client without time-out and the per-thread log heads.
 */
#include "vesk/request.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "vesk/log.h"
#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

// Status 0 and an empty body mark a failure that has no HTTP reply to quote; the cause carries the
// explanation.
Error provider_error(std::string_view provider, const char* operation, Error cause) {
  return make_provider_error(ProviderError{std::string(provider), operation, 0, "", std::move(cause)});
}

// The first raw JSON piece of the value that is not valid JSON, described.
Status check_raw_json(const Json& value) {
  // A binary node is taken as JSON text. The parse is only a check: its result is dropped and the
  // value stays as it was.
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) return errorf("invalid raw JSON: %w", parsed.error());
    return {};
  }
  // Arrays and objects are searched depth first, and the first bad piece ends the search; an empty
  // one passes.
  if (value.is_structured()) {
    for (const Json& item : value) {
      if (Status bad = check_raw_json(item)) return bad;
    }
  }
  return {};
}

// The error that says why the transfer broke off, under the request path's wrappers.
Error transport_cause(const Error& error) {
  // Searches from the outermost error inwards. readStreamLines adds a "read stream response"
  // wrapper of its own, so without this the text would also carry the "request <provider>" one. A
  // chain with no TransportFailure is returned whole.
  for (Error e = error; e; e = e.cause()) {
    if (e.payload<http::TransportFailure>()) return e;
  }
  return error;
}

constexpr std::size_t kMaxDeltaLogged = 4000;

// The head of a call site's stream entries (the message as given, the provider
// trimmed), kept per thread and made again when the message or provider changes.
class KeptHead {
 public:
  // The returned head belongs to this object and is replaced by the next call with another message
  // or provider. The provider is compared untrimmed, so "x" and " x" count as different although
  // their heads show the same name.
  log::Head& get(std::string_view message, std::string_view provider) {
    if (!head_ || !same(message, message_) || !same(provider, provider_)) remake(message, provider);
    return *head_;
  }

 private:
  // Out of line, so that the usual call (head unchanged) stays short.
  [[gnu::noinline]] void remake(std::string_view message, std::string_view provider) {
    // Copied, because the caller's views may be gone by the next comparison.
    message_ = message;
    provider_ = provider;
    head_ = log::Head("DEBUG", message, {{"provider", trim(provider)}});
  }
  // Equal texts, those of 8 to 32 bytes (messages and providers) compared a word
  // at a time, the last word overlapping, rather than through a memcmp call.
  static bool same(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    // The lower bound also guards the word reads below: with fewer than 8 bytes, n - 8 would wrap
    // around.
    if (n < 8 || n > 32) return a == b;
    const auto word = [](std::string_view t, std::size_t at) {
      std::uint64_t w;
      // memcpy, since the text need not be aligned for a 64-bit read.
      std::memcpy(&w, t.data() + at, 8);
      return w;
    };
    // For 19 bytes this covers bytes 11 to 18, and the loop adds 0 to 7 and 8 to 15. For exactly 8
    // bytes the loop does not run.
    std::uint64_t differ = word(a, n - 8) ^ word(b, n - 8);
    for (std::size_t at = 0; at + 8 < n; at += 8) differ |= word(a, at) ^ word(b, at);
    return differ == 0;
  }
  std::string message_, provider_;
  std::optional<log::Head> head_;
};

// A payload entry, its message trimmed already; a blank payload is not written.
void write_payload_entry(std::string_view provider, std::string_view message, std::string_view payload,
                         bool blank_payload) {
  // Separate from the head in logStreamDelta, so alternating payload and delta entries do not make
  // each other's heads again.
  thread_local KeptHead head;
  log::Entry entry(head.get(message, provider));
  // The length before redaction and cutting, so it may differ from that of the logged text.
  entry.number("payload_len", static_cast<std::int64_t>(payload.size()));
  // RedactForLog may return a view into this string, so it has to outlive the text() call.
  std::string storage;
  if (!blank_payload) entry.text("payload", secrets::RedactForLog(payload, storage));
  entry.write();
}

}  // namespace

Expected<http::Request> jsonRequestSpec::buildRequest() const {
  const std::string provider(trim(Provider));
  // Checked before encoding, so a malformed raw piece neither reaches the log nor the service.
  if (Status bad = check_raw_json(Body)) {
    return fail(provider_error(provider, "parse", errorf("marshal request: %w", bad)));
  }
  const std::string encoded = encode_json(Body);
  // Logged before the URL is checked, so a request refused for an empty URL still leaves its
  // payload in the log.
  if (!encoded.empty()) logLLMPayload(provider, "llm request payload", encoded);
  http::Request request;
  request.Method = "POST";
  request.URL = std::string(trim(URL));
  // Only emptiness is tested here; any other URL goes on to the client as it stands.
  if (request.URL.empty()) {
    return fail(provider_error(provider, "request", errorf("create request: %w",
                                                           Error::make("parse \"\": empty url"))));
  }
  for (const auto& [name, value] : Header) {
    if (blank(name) || blank(value)) continue;
    // The value is sent untrimmed, and a repeated name is kept as a further header in the given
    // order.
    request.Header.emplace_back(http::CanonicalHeaderKey(name), value);
  }
  request.Body = encoded;
  return request;
}

Status checkHTTPStatus(const http::Response& response, std::string_view provider) {
  // Redirects count as failures too: a 304 that gets this far becomes a ProviderError.
  if (response.StatusCode >= 200 && response.StatusCode <= 299) return {};
  logLLMResponsePayload(provider, response.StatusCode, response.Body);
  return make_provider_error(ProviderError{std::string(provider), "request", response.StatusCode,
                                           std::string(trim(response.Body)), {}});
}

Expected<http::Response> doRawPreparedRequest(const Context& ctx, const http::Request& request,
                                              std::string_view provider, const http::Client* client,
                                              const http::BodyChunk* on_body) {
  // Made once and shared by the calls that bring no client.
  static const http::Client plain;  // no time-out
  const http::Client& use = client ? *client : plain;
  auto response = on_body ? use.Stream(ctx, request, *on_body) : use.Do(ctx, request);
  if (!response) {
    return fail(provider_error(provider, "request", errorf("request %s: %w", provider, response.error())));
  }
  return response;
}

Expected<http::Response> doPreparedRequest(const Context& ctx, const http::Request& request,
                                           std::string_view provider, const http::Client* client,
                                           const http::BodyChunk* on_body) {
  auto response = doRawPreparedRequest(ctx, request, provider, client, on_body);
  // A transport failure is already wrapped and has no status to check.
  if (!response) return response;
  if (Status failed = checkHTTPStatus(*response, provider)) return fail(failed);
  return response;
}

Expected<http::Response> executeJSONChatRequest(const Context& ctx, std::string_view provider,
                                                std::string_view url, const Headers& headers,
                                                const Json& body, const http::Client* client,
                                                const http::BodyChunk* on_body) {
  auto request = jsonRequestSpec{std::string(provider), std::string(url), headers, body}.buildRequest();
  // A bad body or an empty URL ends here, before anything is sent.
  if (!request) return fail(std::move(request).error());
  // A long stream must not be cut by the client's overall time-out.
  std::optional<http::Client> streaming;
  // Held in the function's scope because the call below takes a pointer to it. Without on_body it
  // stays empty and the caller's client, possibly null, is passed on.
  if (on_body) streaming = client ? client->WithoutTimeout() : http::Client();
  auto response = doPreparedRequest(ctx, *request, provider, streaming ? &*streaming : client, on_body);
  if (!response) return response;
  // Reached only for 2xx, since doPreparedRequest has turned other statuses into errors.
  log::debug("llm response received", {{"provider", provider}, {"status", response->StatusCode}});
  return response;
}

Expected<http::Response> readStreamLines(std::string_view provider, std::size_t start_buffer,
                                         std::size_t max_line, const http::LineReader::OnLine& on_line,
                                         const StreamSend& send) {
  http::LineReader reader(max_line, start_buffer);
  Status read_failed;
  // Tells a failure before the first body chunk, returned as `send` gave it, from one in
  // mid-stream, which is wrapped as "stream".
  bool began = false;
  const http::BodyChunk on_body = [&](std::string_view chunk) {
    began = true;
    read_failed = reader.Feed(chunk, on_line);
    // False asks the sender to break off, after a read failure or at on_line's own stop.
    return !read_failed && !reader.Stopped();
  };
  auto response = send(on_body);
  auto broken = [&](const Error& cause) {
    return fail(provider_error(provider, "stream", errorf("read stream response: %w", cause)));
  };
  // The reader's state is judged before the response, because breaking off may itself make `send`
  // report an error that would hide the real reason.
  if (read_failed) return broken(read_failed);
  if (reader.Stopped()) {
    // A wanted stop counts as success whatever `send` returned, so a bare 200 without headers or
    // body stands in for the response.
    http::Response stopped;
    stopped.StatusCode = 200;
    return stopped;
  }
  if (!response) return began ? broken(transport_cause(response.error())) : response;
  if (response->StatusCode >= 200 && response->StatusCode <= 299) {
    // Finish also takes on_line, so callers must expect lines after the last chunk.
    if (Status last = reader.Finish(on_line)) return broken(last);
  }
  return response;
}

Status checkReplySize(std::string_view provider, std::size_t text_bytes, std::size_t argument_bytes) {
  // The limits are inclusive: 1048576 bytes pass and 1048577 fail. When both are passed, the text
  // is the one reported, and the limit below is picked by the same test.
  const char* what = text_bytes > kMaxReplyText           ? "text"
                     : argument_bytes > kMaxReplyArguments ? "tool arguments"
                                                           : nullptr;
  if (what == nullptr) return {};
  const std::size_t limit = text_bytes > kMaxReplyText ? kMaxReplyText : kMaxReplyArguments;
  return provider_error(provider, "stream",
                        errorf("read stream response: %w",
                               Error::make(format("the reply's %s is longer than %d bytes", what, limit))));
}

Status streamJSONChatRequest(const Context& ctx, std::string_view provider, std::string_view url,
                             const Headers& headers, const Json& body, const http::Client* client,
                             std::size_t start_buffer, const http::LineReader::OnLine& on_line) {
  // The lambda may capture by reference because readStreamLines calls it before returning.
  auto response = readStreamLines(provider, start_buffer, 1 << 20, on_line, [&](const http::BodyChunk& on_body) {
    return executeJSONChatRequest(ctx, provider, url, headers, body, client, &on_body);
  });
  // The content has already gone to on_line, so only the error is of use.
  return response ? Status() : response.error();
}

void logStreamDelta(std::string_view provider, std::string_view message, std::string_view delta) {
  thread_local KeptHead head;
  std::string storage;
  // With nothing to mask, a 5000-byte delta logs delta_len 5000 and its first 4000 bytes followed
  // by the truncation mark.
  log::Entry(head.get(message, provider))
      .number("delta_len", static_cast<std::int64_t>(delta.size()))
      .text("delta", secrets::RedactForLog(delta, storage, kMaxDeltaLogged))
      .write();
}

void logChatRequestStart(std::string_view provider, std::string_view model, std::string_view url,
                         std::size_t message_count, bool stream, std::size_t tool_count,
                         std::string_view tool_choice) {
  // Messages and tools appear only as counts; their content is left to the payload entries.
  log::debug("llm request start", {{"provider", trim(provider)},
                                   {"model", trim(model)},
                                   {"url", trim(url)},
                                   {"message_count", message_count},
                                   {"stream", stream},
                                   {"tool_count", tool_count},
                                   {"tool_choice", trim(tool_choice)}});
}

void logLLMResponsePayload(std::string_view provider, int status, std::string_view payload) {
  log::Entry entry("DEBUG", "llm response payload");
  entry.text("provider", trim(provider)).number("status", status);
  entry.number("payload_len", static_cast<std::int64_t>(payload.size()));
  std::string storage;
  // A body of one line break gives payload_len 1 and no "payload" field, but the entry is still
  // written.
  if (!blank(payload)) entry.text("payload", secrets::RedactForLog(payload, storage));
  entry.write();
}

void logLLMPayload(std::string_view provider, std::string_view message, std::string_view payload) {
  write_payload_entry(provider, trim(message), payload, blank(payload));
}

void logLLMStreamPayload(std::string_view provider, std::string_view payload) {
  // Unlike logLLMPayload, a blank payload here writes no entry at all, hence the fixed false.
  if (!blank(payload)) write_payload_entry(provider, "llm stream payload", payload, false);
}

}  // namespace lumetto::vesk::llm
