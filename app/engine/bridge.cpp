/*
 * Carries JSON-RPC requests to the chat engine and its notifications back to the window. start
 * stores the app handle, registers on_notify and then starts the engine. call builds the request
 * text, passes it over the C interface, frees the reply and lets read_reply sort it into a result
 * or an error text. on_notify turns the method into an event name and emits the payload on the
 * stored handle. That handle is set once, so a later start with another app keeps the first.
 */
#include "app/engine/bridge.h"

#include <atomic>
#include <mutex>

#include "app/engine/reply.h"
#include "base/error/core_error.h"
#include "engine/lumetto_engine.h"

namespace lumetto::engine {
using nlohmann::json;

namespace {

// Shared by all calls and atomic, so requests made on different threads get different ids.
std::atomic<std::uint64_t> next_id{1};

// The window side, filled once and kept for the life of the process: notifications of
// a run may arrive until the very end.
std::mutex slot_mutex;
// A heap copy that is never deleted, so static destruction at exit cannot release the handle under
// a late notification.
std::shared_ptr<shell::AppHandle>* slot_owner = nullptr;
// Lets on_notify read the handle without the mutex. The release store in fill_slot pairs with its
// acquire load, so a pointer that is not null leads to a finished object.
std::atomic<shell::AppHandle*> slot{nullptr};

void fill_slot(std::shared_ptr<shell::AppHandle> app) {
  std::lock_guard lock(slot_mutex);
  if (slot_owner) return;
  slot_owner = new std::shared_ptr<shell::AppHandle>(std::move(app));
  slot.store(slot_owner->get(), std::memory_order_release);
}

// Bytes that are not valid UTF-8 are replaced; the default handler would throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<json> parse(std::string_view text, std::string* why) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    if (why) {
      *why = e.what();
      // "[json.exception.parse_error.101] parse error at ...": the reason only.
      if (auto p = why->find("] "); p != std::string::npos) why->erase(0, p + 2);
    }
    return std::nullopt;
  }
}

// Takes {"ready":...,"path":...} or [ready, path]. What is left out keeps its default, so [true]
// sets only ready. A null path counts as left out, but a null ready is refused because it is not a
// boolean.
std::optional<ai_settings::LocalService> service_from_json(const json& value) {
  ai_settings::LocalService out;
  const auto take = [&](const json* ready, const json* path) {
    if (ready) {
      if (!ready->is_boolean()) return false;
      out.ready = ready->get<bool>();
    }
    if (path && !path->is_null()) {
      if (!path->is_string()) return false;
      out.path = path->get<std::string>();
    }
    return true;
  };
  bool ok = false;
  if (value.is_object()) {
    auto ready = value.find("ready");
    auto path = value.find("path");
    ok = take(ready == value.end() ? nullptr : &*ready, path == value.end() ? nullptr : &*path);
  } else if (value.is_array() && value.size() <= 2) {
    ok = take(value.size() > 0 ? &value[0] : nullptr, value.size() > 1 ? &value[1] : nullptr);
  }
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::string request_text(std::string_view method, json params) {
  const std::uint64_t id = next_id.fetch_add(1);
  // nlohmann's objects keep their members sorted at every level.
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  return dump(request);
}

Result<json, std::string> read_reply(std::string_view reply) {
  std::string why;
  auto parsed = parse(reply, &why);
  if (!parsed) return fail("the chat engine answered badly: " + why);
  // A reply that is no object, or has neither error nor result, counts as success with null.
  if (!parsed->is_object()) return json();
  // Looked up before result, so it wins when both are there. Even "error":null is a failure;
  // without a message string it gets the fixed text.
  if (auto error = parsed->find("error"); error != parsed->end()) {
    if (error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        return fail(message->get<std::string>());
      }
    }
    return fail(std::string("the chat engine failed"));
  }
  if (auto result = parsed->find("result"); result != parsed->end()) return std::move(*result);
  return json();
}

std::optional<ai_settings::Local> local_from_json(const json& value) {
  ai_settings::Local out;
  // Both start present with defaults, so nullopt further down means a service was given but
  // malformed. One bad service refuses the whole value: {"codex":5} gives nullopt, {} gives two
  // defaults.
  std::optional<ai_settings::LocalService> claude_code = ai_settings::LocalService{};
  std::optional<ai_settings::LocalService> codex = ai_settings::LocalService{};
  if (value.is_object()) {
    if (auto it = value.find("claude_code"); it != value.end()) claude_code = service_from_json(*it);
    if (auto it = value.find("codex"); it != value.end()) codex = service_from_json(*it);
  } else if (value.is_array() && value.size() <= 2) {
    if (value.size() > 0) claude_code = service_from_json(value[0]);
    if (value.size() > 1) codex = service_from_json(value[1]);
  } else {
    return std::nullopt;
  }
  if (!claude_code || !codex) return std::nullopt;
  out.claude_code = std::move(*claude_code);
  out.codex = std::move(*codex);
  return out;
}

std::string event_name(std::string_view method) {
  std::string out(method);
  // "provider.local" becomes "provider-local"; names that differ only in '.' and '_' end up the
  // same.
  for (char& c : out) {
    if (c == '.' || c == '_') c = '-';
  }
  return out;
}

EngineHandle::~EngineHandle() { LumettoEngineStop(); }

Result<void, std::string> start(std::shared_ptr<shell::AppHandle> app, const std::filesystem::path& data_dir) {
  if (app) {
    // The slot is filled before the callback is registered, so the first notification already
    // finds the window.
    fill_slot(std::move(app));
    LumettoEngineSetNotifyCallback(on_notify);
  }
  const std::string folder = error::lossy_utf8(data_dir.native());
  // c_str() would end at the NUL and the engine would be given a shortened folder.
  if (folder.find('\0') != std::string::npos) return fail(std::string("the data folder's name has a NUL character"));
  const int code = LumettoEngineStart(folder.c_str());
  if (code != 0) return fail("the chat engine did not start (code " + std::to_string(code) + ")");
  return {};
}

Result<json, std::string> call(std::string_view method, json params) {
  const std::string request = request_text(method, std::move(params));
  if (request.find('\0') != std::string::npos) return fail(std::string("the request has a NUL character"));
  char* reply = LumettoEngineCall(request.c_str());
  if (!reply) return fail(std::string("the chat engine gave no answer"));
  // Copied before the free. The reply was allocated by the engine and must go back through its own
  // function.
  const std::string text = error::lossy_utf8(reply);
  LumettoEngineFreeCString(reply);
  return read_reply(text);
}

ai_settings::Local local_providers(bool again) {
  // A failed call and an unreadable answer both give the default Local instead of an error.
  auto result = call("provider.local", json{{"again", again}});
  if (!result) return {};
  return local_from_json(*result).value_or(ai_settings::Local{});
}

void on_notify(const char* method, const char* params) {
  if (!method) return;
  const std::string name = event_name(error::lossy_utf8(method));
  json payload;
  // Missing or unreadable params still raise the event, with null as its payload.
  if (params) payload = parse(error::lossy_utf8(params), nullptr).value_or(json());
  shell::AppHandle* app = slot.load(std::memory_order_acquire);
  if (!app) return;
  app->emit(name, dump(payload));
}

}  // namespace lumetto::engine
