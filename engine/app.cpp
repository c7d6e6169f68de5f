/*
 * Turns one JSON-RPC request text into one reply text through a table of handlers, and holds the
 * process's engine slot and host callback. A request enters App::Handle, which looks up the
 * handler by method name; handlers that take parameters decode them through with_params before
 * calling the agent service or the provider source. Notifications run the other way: a closure
 * given to the service calls notify_with, which calls the notifier, here emit_notify, and so the
 * host callback. The Shared record, under its own mutex, links configuration, notifier and runs.
 * The handler table has no lock, so it must be complete before an App is handed out.
 */
#include "engine/app.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/lumetto_engine.h"
#include "engine/request.h"
#include "vesk/redact.h"
#include "vesk/settings.h"
#include "vesk/text.h"

namespace lumetto::engine::engineapp {
using vesk::Error;
using vesk::Json;
using vesk::JsonValue;

namespace {

// --- The methods. ---

Error bad_parameters(const Error& fault) { return vesk::errorf("bad parameters: %w", fault); }

// Absent, empty or null params are the empty record.
vesk::Expected<JsonValue> params_record(const JsonValue& params) {
  if (params.is_null()) return JsonValue::object();
  if (!params.is_object()) {
    return fail(bad_parameters(Error::make("json: cannot unmarshal " + std::string(params.type_name()) +
                                           " into the parameters object")));
  }
  return params;
}

// Decodes the named members with `read`, then answers with `answer`.
template <class Read, class Answer>
vesk::Expected<Json> with_params(const JsonValue& params, Read read, Answer answer) {
  auto record = params_record(params);
  if (!record) return fail(std::move(record).error());
  // The decoder holds its error until it is asked, so `read` may take several members in a row and
  // one check afterwards covers them. `answer` runs only when that check passes, and never sees
  // half-decoded values.
  vesk::Decoder d;
  auto decoded = read(d, *record);
  if (d.error()) return fail(bad_parameters(d.error()));
  return answer(std::move(decoded));
}

Json ok() { return Json{{"ok", true}}; }

agent::RunRequest read_run_request(vesk::Decoder& d, const JsonValue& record) {
  agent::RunRequest request{.Text = d.text(record, "text"), .Viewing = d.text(record, "viewing"), .Picked = {},
                            .Provider = {}};
  if (const JsonValue* picked = d.array(record, "picked")) {
    // Each id is wrapped in a one-member object so that the text decoder can read it: ["a","b"]
    // fills Picked with a, then b.
    for (const JsonValue& id : *picked) {
      // A wrong type fails the decoder as a wrong member would.
      const JsonValue one{{"picked", id}};
      request.Picked.push_back(d.text(one, "picked"));
    }
  }
  if (const JsonValue* provider = d.object(record, "provider"); provider && provider->is_object()) {
    request.Provider.Kind = d.text(*provider, "kind");
    request.Provider.Model = d.text(*provider, "model");
    request.Provider.Key = d.text(*provider, "key");
    // A key must never reach a log or an error text in the clear.
    vesk::secrets::process_registry().Add(request.Provider.Key);
  }
  return request;
}

std::pair<std::string, std::string> tool_server_of(const App::Shared& shared) {
  std::shared_lock lock(shared.mutex);
  return {shared.mcp_url, shared.mcp_token};
}

void notify_with(const App::Shared& shared, const std::string& method, const Json& payload) {
  NotifyFn notify;
  {
    std::shared_lock lock(shared.mutex);
    // The notifier is copied and then called without the lock, so a slow one does not hold up
    // engine.configure, and one that calls SetNotifier does not deadlock.
    notify = shared.notify;
  }
  if (notify) notify(method, vesk::encode_json(payload));
}

// --- The process's slots. ---

std::shared_mutex engine_mutex;
// Guarded by engine_mutex; null means no engine is running.
std::shared_ptr<App> engine_slot;
std::mutex callback_mutex;
LumettoNotifyCallback callback_slot = nullptr;

// The view need not end in a zero byte, so one is added: "abc" takes four bytes. The caller owns
// the result and releases it with std::free; it is never null, as a failed allocation aborts.
char* c_copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) std::abort();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void emit_notify(const std::string& method, const std::string& json) {
  LumettoNotifyCallback callback;
  {
    std::lock_guard lock(callback_mutex);
    callback = callback_slot;
  }
  if (!callback) return;
  char* name = c_copy(method);
  char* params = c_copy(json.empty() ? std::string_view("null") : std::string_view(json));
  // Both strings are freed as soon as the callback returns, so a host that needs them longer must
  // copy them during the call.
  callback(name, params);
  std::free(name);
  std::free(params);
}

// The services' origins, so that runs reach the fakes of tests and development.
void point_at_services() {
  vesk::Settings s = vesk::settings();
  // An unset or empty variable leaves the current setting alone. The suffix is added only to a
  // value that was given, so a base X becomes X/oauth/token for the token endpoint.
  const auto take = [](const char* name, std::string& out, std::string_view suffix = {}) {
    const char* value = std::getenv(name);
    if (value && *value) out = std::string(value) + std::string(suffix);
  };
  take("LUMETTO_ANTHROPIC_BASE", s.anthropic_origin);
  take("LUMETTO_OPENAI_BASE", s.openai_origin);
  take("LUMETTO_GEMINI_BASE", s.gemini_origin);
  take("LUMETTO_CHATGPT_BASE", s.chatgpt_origin);
  take("LUMETTO_OPENAI_AUTH_BASE", s.token_endpoint, "/oauth/token");
  vesk::set_settings(std::move(s));
}

}  // namespace

vesk::Expected<std::shared_ptr<App>> App::Open(std::string home) {
  if (home.empty()) return fail(Error::make("the app's data folder is required"));
  std::shared_ptr<App> app(new App(std::move(home)));
  app->withAgent(std::make_shared<provider::Source>(provider::New()));
  return app;
}

// Rebuilds the service and the handlers together. The handlers capture the service, the providers
// and the Shared record, never `this`, so they hold no pointer back to the App.
void App::withAgent(std::shared_ptr<provider::Source> providers) {
  if (agent_) agent_->Close();
  providers_ = providers;
  const std::string dir = (std::filesystem::path(home_) / "chat").string();
  std::shared_ptr<Shared> shared = shared_;
  agent::Deps deps{
      .Providers = providers,
      .Connect = [shared](const vesk::Context& ctx) {
        // Read at each connect, not when the service is built, so a later engine.configure takes
        // effect on the next connection.
        auto [url, token] = tool_server_of(*shared);
        return tools::Connect(ctx, url, token);
      },
      .ToolServer = [shared] { return tool_server_of(*shared); },
      .Notify = [shared](const std::string& method, const Json& payload) { notify_with(*shared, method, payload); },
      .Dir = dir,
      .MaxToolCalls = 40,
  };
  agent_ = std::make_shared<agent::Service>(std::move(deps), std::make_shared<agent::Transcript>(dir));
  std::shared_ptr<agent::Service> service = agent_;

  handlers_.clear();
  handlers_["engine.ping"] = [](const vesk::Context&, const JsonValue&) -> vesk::Expected<Json> {
    return Json{{"pong", true}, {"version", "0.1.0"}};
  };
  handlers_["engine.configure"] = [shared](const vesk::Context&, const JsonValue& params) {
    return with_params(
        params,
        [](vesk::Decoder& d, const JsonValue& record) {
          return std::pair{d.text(record, "mcp_url"), d.text(record, "mcp_token")};
        },
        [&](std::pair<std::string, std::string> server) -> vesk::Expected<Json> {
          // The token must never reach a log or an error text in the clear.
          vesk::secrets::process_registry().Add(server.second);
          // Taken after the token is registered for redaction, so no reader can get the token
          // before the registry knows it.
          std::unique_lock lock(shared->mutex);
          shared->mcp_url = std::move(server.first);
          shared->mcp_token = std::move(server.second);
          return ok();
        });
  };
  handlers_["agent.run"] = [service](const vesk::Context& ctx, const JsonValue& params) {
    return with_params(params, read_run_request, [&](agent::RunRequest request) -> vesk::Expected<Json> {
      auto id = service->Run(ctx, std::move(request));
      if (!id) return fail(std::move(id).error());
      return Json{{"run_id", *id}};
    });
  };
  handlers_["agent.cancel"] = [service](const vesk::Context&, const JsonValue& params) {
    return with_params(
        params, [](vesk::Decoder& d, const JsonValue& record) { return d.text(record, "run_id"); },
        [&](const std::string& id) -> vesk::Expected<Json> { return Json{{"cancelled", service->Cancel(id)}}; });
  };
  handlers_["agent.status"] = [service](const vesk::Context&, const JsonValue&) -> vesk::Expected<Json> {
    return agent::to_json(service->Status());
  };
  handlers_["provider.local"] = [providers](const vesk::Context&, const JsonValue& params) {
    return with_params(
        params, [](vesk::Decoder& d, const JsonValue& record) { return d.flag(record, "again"); },
        [&](bool again) -> vesk::Expected<Json> { return provider::to_json(providers->Local(again)); });
  };
  handlers_["provider.models"] = [providers](const vesk::Context& ctx, const JsonValue& params) {
    return with_params(
        params, [](vesk::Decoder& d, const JsonValue& record) { return d.text(record, "kind"); },
        [&](const std::string& kind) -> vesk::Expected<Json> {
          auto models = providers->Models(ctx, kind);
          // The error is passed on unwrapped, and Handle can look for a provider::Failure in it.
          if (!models) return fail(std::move(models).error());
          Json list = Json::array();
          for (const std::string& model : *models) list.push_back(model);
          return Json{{"models", std::move(list)}};
        });
  };
  handlers_["agent.history"] = [service](const vesk::Context&, const JsonValue&) -> vesk::Expected<Json> {
    auto read = service->transcript()->read();
    // A read error fails the whole call, even if some entries were read.
    if (read.error) return fail(read.error);
    Json entries = Json::array();
    for (const agent::Entry& entry : read.entries) entries.push_back(agent::to_json(entry));
    return Json{{"entries", std::move(entries)}};
  };
  handlers_["agent.new"] = [service](const vesk::Context&, const JsonValue&) -> vesk::Expected<Json> {
    // A Status that tests true is a failure.
    if (vesk::Status failed = service->Fresh()) return fail(failed);
    return ok();
  };
}

std::string App::Handle(std::string_view text) const {
  auto request = decode_request(text);
  if (!request) return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the request is not JSON"}})";
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  // The id goes in as the JSON text it came with, so 7 stays a number and "7" a string; a request
  // without an id is answered with null.
  response["id"] = vesk::raw_json(request->id.value_or("null"));
  const auto handler = handlers_.find(request->method);
  if (handler == handlers_.end()) {
    response["error"] = Json{{"code", -32601}, {"message", vesk::format("no method %q", request->method)}};
  } else if (auto result = handler->second(vesk::Context(), request->params)) {
    response["result"] = std::move(*result);
  } else {
    // Handler failures share this code, bad parameters included; only a provider::Failure adds
    // data.reason for the host to tell them apart.
    Json error{{"code", -32000}, {"message", result.error().text()}};
    if (const auto* failure = result.error().find<provider::Failure>()) error["data"] = Json{{"reason", failure->Reason}};
    response["error"] = std::move(error);
  }
  return vesk::encode_json(response);
}

void App::Notify(const std::string& method, const Json& payload) const { notify_with(*shared_, method, payload); }

// A notification that has already copied the old notifier may still call it after this returns.
void App::SetNotifier(NotifyFn notify) {
  std::unique_lock lock(shared_->mutex);
  shared_->notify = std::move(notify);
}

std::pair<std::string, std::string> App::ToolServer() const { return tool_server_of(*shared_); }

// Built by hand to fix the member order. Id 7 and message busy give
// {"error":{"code":-32603,"message":"busy"},"id":7,"jsonrpc":"2.0"}; a request that cannot be
// decoded gets a null id.
std::string error_envelope(std::string_view request, std::string_view message) {
  std::optional<std::string> id;
  if (auto decoded = decode_request(request)) id = decoded->id;
  std::string out = R"({"error":{"code":-32603,"message":)";
  vesk::append_json_string(out, message);
  out += R"(},"id":)";
  out += id.value_or("null");
  out += R"(,"jsonrpc":"2.0"})";
  return out;
}

int start_engine(const char* data_dir) {
  // Held to the end, so two starts at once create one App. The later one returns 0 and its folder
  // is ignored.
  std::unique_lock lock(engine_mutex);
  if (engine_slot) return 0;
  auto app = App::Open(data_dir ? data_dir : "");
  if (!app) return 1;
  point_at_services();
  (*app)->SetNotifier(emit_notify);
  // Filled last, so started() never returns an App that lacks its notifier.
  engine_slot = std::move(*app);
  return 0;
}

void stop_engine() {
  std::shared_ptr<App> app;
  {
    std::unique_lock lock(engine_mutex);
    // The move leaves the slot null, so a second stop does nothing and a new start is possible.
    app = std::move(engine_slot);
  }
  // Outside the lock: closing the session may wait on the tool server.
  if (app) app->agent()->Close();
}

// The returned copy keeps the App alive through the caller's use even if stop_engine runs
// meanwhile, though its agent is then closed. Null when no engine is started.
std::shared_ptr<App> started() {
  std::shared_lock lock(engine_mutex);
  return engine_slot;
}

// Kept apart from the engine slot, so a callback may be set before the start and outlasts a stop.
// Null drops later notifications.
void set_callback(LumettoNotifyCallback callback) {
  std::lock_guard lock(callback_mutex);
  callback_slot = callback;
}

}  // namespace lumetto::engine::engineapp
