/*
 * Answers two window commands by running calls into the agent engine as jobs on the call's pool.
 * chat_send takes a snapshot of the selection first; its job, send_job, then checks the service
 * choice, the sign-in or key, the consent and the model, in that order, before it builds the run's
 * parameters. engine_call forwards a method and parameters picked by the window once the method is
 * found in a fixed list. Both paths end in engine_answer, which gives back the engine's JSON as
 * text or its failure.
 */
#include "app/commands/chat.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/json_job.h"
#include "app/engine/bridge.h"
#include "core/sources/ai_services.h"
#include "core/sources/ai_settings.h"
#include "mcp/selection.h"
#include "vesk/redact.h"

namespace lumetto::commands {
namespace {

using ai_settings::ChatService;

// agent.run is not in this list, so engine_call cannot start a run around the checks in send_job.
// A method added here is passed on with whatever parameters the window sends.
constexpr std::array<std::string_view, 5> kWindowMethods = {"agent.cancel", "agent.history", "agent.new",
                                                            "agent.status", "engine.ping"};

CoreError refused(std::string text) { return error::Cloud{std::move(text)}; }

// The engine's result as the window gets it, or its failure text unchanged.
CoreResult<std::string> engine_answer(std::string_view method, nlohmann::json params) {
  auto result = engine::call(method, std::move(params));
  if (!result) return fail(refused(std::move(result).error()));
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default strict handler would
  // throw out of the job.
  return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every refusal comes before agent.run, so a refused message reaches no service.
CoreResult<std::string> send_job(const ai_settings::ChatSettingsStore& store, const std::string& text,
                                 const selection::Picked& picked) {
  const ai_settings::Local local = engine::local_providers(false);
  const ai_settings::Choices choices = ai_settings::load_choices(store.path());
  if (!choices.provider) return fail(refused("대화에 쓸 AI 서비스를 먼저 골라 주세요."));
  const ChatService service = *choices.provider;
  const std::string label(ai_settings::service_label(service));
  // Consent is looked up by service name, so agreeing to one service does not cover another.
  const bool consented = choices.consent.contains(std::string(ai_settings::service_name(service)));
  std::string key;
  // A subscription service is checked by its sign-in, and key stays an empty string in the
  // parameters.
  if (ai_settings::is_subscription(service)) {
    const bool claude = service == ChatService::ClaudeCode;
    if (!(claude ? local.claude_code : local.codex).ready) {
      return fail(refused(label + "에 먼저 로그인해 주세요. 터미널에서 " +
                          (claude ? "claude auth login" : "codex login") + "을(를) 실행하면 돼요."));
    }
  } else {
    // Two layers: a failure of the secret store is passed on as it is, while an empty optional
    // means that no key is stored.
    auto stored = store.secrets().get(*ai_settings::service_account(service));
    if (!stored) return fail(std::move(stored).error());
    if (!*stored) return fail(refused(label + " 키를 먼저 넣어 주세요."));
    key = std::move(**stored);
  }
  if (!consented) return fail(refused(label + "에 보내는 것에 먼저 동의해 주세요."));
  auto model = ai_settings::chat_model(store.path(), service);
  if (!model) return fail(refused(label + "에서 쓸 모델을 먼저 골라 주세요."));

  // Known to the redaction before the engine can log anything of the run.
  if (!key.empty()) vesk::secrets::process_registry().Add(key);
  // viewing is sent as JSON null when no picture is being viewed.
  nlohmann::json params = {
      {"text", text},
      {"viewing", picked.viewing ? nlohmann::json(*picked.viewing) : nlohmann::json()},
      {"picked", picked.picked},
      {"provider", {{"kind", std::string(ai_settings::engine_kind(service))}, {"model", *model}, {"key", key}}},
  };
  return engine_answer("agent.run", std::move(params));
}

boost::asio::awaitable<Answer> chat_send(Call call) {
  auto text = string_arg(call, "text");
  if (!text) co_return fail(std::move(text).error());
  // The selection as it is now; a change made while the job runs does not reach this run.
  selection::Picked picked = selection::snapshot(*call.state->selection);
  auto job = [store = call.state->chat_settings, engine = call.state->engine, text = std::move(*text),
              picked = std::move(picked)] { return send_job(*store, text, picked); };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> engine_call(Call call) {
  auto method = string_arg(call, "method");
  if (!method) co_return fail(std::move(method).error());
  nlohmann::json params;
  // A body that is no object, or one without params, leaves params as JSON null.
  if (auto* args = std::get_if<nlohmann::json>(&call.body); args && args->is_object()) {
    if (auto found = args->find("params"); found != args->end()) params = std::move(*found);
  }
  if (std::find(kWindowMethods.begin(), kWindowMethods.end(), *method) == kWindowMethods.end()) {
    co_return fail(*method + " cannot be called from the window");
  }
  // mutable lets the job move params out; in a const closure std::move would only copy.
  auto job = [engine = call.state->engine, method = std::move(*method), params = std::move(params)]() mutable {
    return engine_answer(method, std::move(params));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

}  // namespace

void register_chat(Registry& registry) {
  (void)registry.add("chat_send", &chat_send);
  (void)registry.add("engine_call", &engine_call);
}

}  // namespace lumetto::commands
