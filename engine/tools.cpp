#include "engine/tools.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "engine/text.h"
#include "vesk/crypto.h"
#include "vesk/text.h"
#include "vesk/transport.h"

namespace lumetto::engine::tools {
using vesk::Error;
using vesk::Json;
using vesk::JsonValue;

namespace {

constexpr std::string_view kProtocolVersion = "2025-11-25";

std::string method_of(const Json& message) {
  auto it = message.find("method");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reply to request `id` among the events of an event stream.
std::optional<JsonValue> reply_in_events(std::string_view body, const JsonValue& id) {
  std::string data;
  std::optional<JsonValue> found;
  const auto dispatch = [&] {
    if (data.empty()) return;
    auto message = vesk::parse_json(data);
    data.clear();
    if (message && message->is_object() && message->value("id", JsonValue()) == id &&
        (message->contains("result") || message->contains("error"))) {
      found = std::move(*message);
    }
  };
  while (!body.empty() && !found) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      dispatch();
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data.append(line);
    }
  }
  if (!found) dispatch();
  return found;
}

class HTTPTransport : public Transport {
 public:
  HTTPTransport(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  vesk::Expected<JsonValue> Send(const vesk::Context& ctx, const Json& message) override {
    const std::string method = method_of(message);
    const bool is_request = message.contains("id");
    vesk::http::Request request{.Method = "POST", .URL = url_, .Header = headers(), .Body = vesk::encode_json(message)};
    request.Header.emplace_back("Content-Type", "application/json");
    request.Header.emplace_back("Accept", "application/json, text/event-stream");
    auto response = client_.Do(ctx, request, kMaxReply);
    const std::string_view verb = is_request ? "calling" : "sending";
    if (!response) return fail(vesk::errorf("%s %q: %w", verb, method, response.error()));
    if (response->StatusCode < 200 || response->StatusCode > 299) {
      return fail(vesk::errorf("%s %q: the server answered with status %d", verb, method, response->StatusCode));
    }
    if (auto id = response->header("Mcp-Session-Id")) {
      std::lock_guard lock(mutex_);
      session_id_ = std::string(*id);
    }
    if (!is_request) return JsonValue();
    const JsonValue id = vesk::parse_json(vesk::encode_json(message.at("id"))).value();
    std::optional<JsonValue> reply;
    const std::string type = vesk::lower(response->header("Content-Type").value_or(""));
    if (type.starts_with("text/event-stream")) {
      reply = reply_in_events(response->Body, id);
    } else if (auto parsed = vesk::parse_json(response->Body)) {
      reply = std::move(*parsed);
    } else {
      return fail(vesk::errorf("calling %q: the reply is not JSON: %w", method, parsed.error()));
    }
    if (!reply || !reply->is_object()) return fail(vesk::errorf("calling %q: the server gave no reply", method));
    if (method == "initialize") {
      // Later requests name the version the handshake settled on.
      const JsonValue* result = vesk::member(*reply, "result");
      const JsonValue* version = result ? vesk::member(*result, "protocolVersion") : nullptr;
      if (version && version->is_string()) {
        std::lock_guard lock(mutex_);
        protocol_version_ = version->get<std::string>();
      }
    }
    return std::move(*reply);
  }

  vesk::Status Close() override {
    std::vector<std::pair<std::string, std::string>> header = headers();
    if (std::none_of(header.begin(), header.end(), [](const auto& h) { return h.first == "Mcp-Session-Id"; })) {
      return {};
    }
    vesk::http::Request request{.Method = "DELETE", .URL = url_, .Header = std::move(header), .Body = {}};
    auto response = client_.Do(vesk::Context().with_timeout(std::chrono::seconds(5)), request, 1 << 16);
    if (!response) return response.error();
    return {};
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers() {
    std::vector<std::pair<std::string, std::string>> out{{"Authorization", "Bearer " + token_}};
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) out.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) out.emplace_back("MCP-Protocol-Version", protocol_version_);
    return out;
  }

  std::string url_;
  std::string token_;
  vesk::http::Client client_;  // no overall limit: each request's context bounds it
  std::mutex mutex_;
  std::string session_id_;
  std::string protocol_version_;
};

std::string cut_text(std::string text) {
  const std::string_view kept = first_code_points(text, kMaxResultText);
  if (kept.size() == text.size()) return text;
  std::string out(kept);
  out += "\n[the rest was cut]";
  return out;
}

class McpSession : public Session {
 public:
  explicit McpSession(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // The handshake and the tool list.
  vesk::Status open(const vesk::Context& ctx) {
    Json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "lumetto-chat"}, {"version", "1"}}}};
    auto hello = request(ctx, "initialize", std::move(params));
    if (!hello) return hello.error();
    vesk::Decoder d;
    instructions_ = d.text(*hello, "instructions");
    Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
    if (auto sent = transport_->Send(ctx, initialized); !sent) return sent.error();
    auto listed = request(ctx, "tools/list", Json::object());
    if (!listed) return listed.error();
    const JsonValue* tools = vesk::member(*listed, "tools");
    if (!tools || !tools->is_array()) return vesk::errorf("calling %q: the reply has no tool list", "tools/list");
    for (const JsonValue& tool : *tools) {
      vesk::Decoder t;
      Tool entry{.Name = t.text(tool, "name"), .Description = t.text(tool, "description"), .Parameters = {}};
      const JsonValue* schema = vesk::member(tool, "inputSchema");
      entry.Parameters = schema && !schema->is_null() ? vesk::encode_json(*schema)
                                                      : std::string(R"({"type":"object","properties":{}})");
      tools_.push_back(std::move(entry));
    }
    return {};
  }

  vesk::Expected<Result> Call(const vesk::Context& ctx, const std::string& name,
                              const std::string& arguments) override {
    Json params = {{"name", name}};
    if (!arguments.empty() && arguments != "null") {
      auto parsed = vesk::parse_json(arguments);
      if (!parsed || !parsed->is_object()) {
        const std::string why = parsed ? "json: cannot unmarshal " + std::string(parsed->type_name()) +
                                             " into an object of arguments"
                                       : parsed.error().text();
        return Result{.Text = "the arguments are not a JSON object: " + why, .Images = {}, .IsError = true};
      }
      params["arguments"] = vesk::raw_json(vesk::encode_json(*parsed));
    }
    auto reply = request(ctx, "tools/call", std::move(params));
    if (!reply) return fail(std::move(reply).error());
    Result out;
    std::string text;
    bool first = true;
    if (const JsonValue* content = vesk::member(*reply, "content"); content && content->is_array()) {
      for (const JsonValue& item : *content) {
        vesk::Decoder d;
        const std::string type = d.text(item, "type");
        if (type == "text") {
          if (!first) text += '\n';
          text += d.text(item, "text");
          first = false;
        } else if (type == "image") {
          auto bytes = vesk::base64_decode(d.text(item, "data"));
          if (!bytes) return fail(vesk::errorf("calling %q: a picture of the reply is not Base64", "tools/call"));
          out.Images.push_back({.MediaType = d.text(item, "mimeType"), .Data = std::move(*bytes)});
        }
      }
    }
    vesk::Decoder d;
    out.IsError = d.flag(*reply, "isError");
    out.Text = cut_text(std::move(text));
    return out;
  }

  vesk::Status Close() override { return transport_->Close(); }
  const std::string& Instructions() const override { return instructions_; }
  const std::vector<Tool>& Tools() const override { return tools_; }

 private:
  // One request; the `result` object of its reply, or the server's error.
  vesk::Expected<JsonValue> request(const vesk::Context& ctx, std::string_view method, Json params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", std::move(params)}};
    auto reply = transport_->Send(ctx, message);
    if (!reply) return fail(std::move(reply).error());
    if (const JsonValue* error = vesk::member(*reply, "error"); error && !error->is_null()) {
      vesk::Decoder d;
      return fail(vesk::errorf("calling %q: %s", method, d.text(*error, "message")));
    }
    const JsonValue* result = vesk::member(*reply, "result");
    if (!result || !result->is_object()) return fail(vesk::errorf("calling %q: the reply has no result", method));
    return *result;
  }

  std::unique_ptr<Transport> transport_;
  std::atomic<std::int64_t> next_id_{1};
  std::string instructions_;
  std::vector<Tool> tools_;
};

}  // namespace

std::unique_ptr<Transport> StreamableHTTP(std::string url, std::string token) {
  return std::make_unique<HTTPTransport>(std::move(url), std::move(token));
}

vesk::Expected<std::shared_ptr<Session>> Connect(const vesk::Context& ctx, const std::string& url,
                                                 const std::string& token) {
  if (url.empty() || token.empty()) return fail(Error::make("the app's photo tools are not ready"));
  return ConnectTransport(ctx, StreamableHTTP(url, token));
}

vesk::Expected<std::shared_ptr<Session>> ConnectTransport(const vesk::Context& ctx,
                                                          std::unique_ptr<Transport> transport) {
  auto session = std::make_shared<McpSession>(std::move(transport));
  if (vesk::Status failed = session->open(ctx)) {
    session->Close();
    return fail(failed);
  }
  return std::shared_ptr<Session>(std::move(session));
}

}  // namespace lumetto::engine::tools
