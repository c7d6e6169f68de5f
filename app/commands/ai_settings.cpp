/*
 * Turns the settings view's requests about AI services into jobs that reply with JSON text. Each
 * handler decodes its arguments first and answers a bad one at once; the rest is captured by value
 * in a job that json_job runs on the call's pool. Commands that only change something reply null
 * by way of null_text. Chat and image services share the key check in connect_job, which image
 * providers reach through chat_service_of.
 */
#include "app/commands/ai_settings.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/json_job.h"
#include "app/engine/bridge.h"
#include "base/json/fields.h"
#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/library/text_util.h"
#include "core/redraw/providers.h"
#include "core/sources/ai_services.h"
#include "core/sources/ai_status.h"
#include "mcp/decode.h"

namespace lumetto::commands {
namespace {

using ai_settings::ChatService;
using edit::Provider;

// Built once, on first use, so that entry i names kChatServices[i]; chat_service_arg relies on
// this to turn a matched index back into a service. The array size must not exceed the length of
// kChatServices, and since the views are kept until the process ends, the text behind service_name
// has to live as long.
const std::array<std::string_view, 5>& service_names() {
  static const std::array<std::string_view, 5> names = [] {
    std::array<std::string_view, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ai_settings::service_name(ai_settings::kChatServices[i]);
    return out;
  }();
  return names;
}

CoreError cloud(std::string text) { return error::Cloud{std::move(text)}; }

// The reply of a command with nothing to show: JSON null on success, otherwise the store's error
// unchanged.
CoreResult<std::string> null_text(CoreResult<void> done) {
  if (!done) return fail(std::move(done).error());
  return std::string("null");
}

// Returns the position of the match in names, so the order of the caller's table decides what the
// result means. Failures of decoding and of matching are reworded through invalid_args, so that
// the message carries the command and the key.
ArgResult<std::size_t> name_arg(Call& call, std::string_view key,
                                std::span<const std::string_view> names) {
  auto value = json_arg(call, key);
  if (!value) return fail(std::move(value).error());
  auto content = mcp_decode::content_from_value(std::move(*value));
  if (!content) return fail(invalid_args(call.name, key, content.error().message));
  std::size_t index = 0;
  auto read = json::read_name(*content, names, json::kCommand, index);
  if (!read) return fail(invalid_args(call.name, key, read.error().message));
  return index;
}

// Missing and null alike are false.
ArgResult<bool> optional_bool_arg(Call& call, std::string_view key) {
  // Looks at the body before bool_arg does, since bool_arg treats a missing key as an error. {}
  // and {"recheck":null} end here as false, while {"recheck":"yes"} goes on to bool_arg and is
  // judged there, as is a body that is no JSON object.
  auto* args = std::get_if<nlohmann::json>(&call.body);
  if (args != nullptr && args->is_object()) {
    auto found = args->find(key);
    if (found == args->end() || found->is_null()) return false;
  }
  return bool_arg(call, key);
}

// Keeps the order of models; an empty vector gives [].
std::string model_list_json(const std::vector<ai_settings::ModelChoice>& models) {
  std::string out = "[";
  for (const auto& model : models) {
    // Before the first model out is just "[", size 1, so the comma starts with the second.
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::write_string(out, model.id);
    out += ",\"label\":";
    json::write_string(out, model.label);
    out += '}';
  }
  out += ']';
  return out;
}

// Joins the engine's local state, the saved choices and one status per chat service into a single
// object. A status that fails discards the text built so far, so the caller gets the error and
// never a partial list.
CoreResult<std::string> settings_json(const ai_settings::ChatSettingsStore& store, bool again) {
  // The engine is asked first, whatever else fails.
  const ai_settings::Local local = engine::local_providers(again);
  // Read once, so the chosen provider and the consent used for every status below come from the
  // same load.
  const ai_settings::Choices choices = ai_settings::load_choices(store.path());
  std::string out = "{\"provider\":";
  if (choices.provider) {
    json::write_string(out, ai_settings::service_name(*choices.provider));
  } else {
    out += "null";
  }
  out += ",\"services\":[";
  for (ChatService service : ai_settings::kChatServices) {
    // Carries the reason out of next_service_status; it is dereferenced when no status comes back,
    // so that function has to set it whenever it returns none.
    std::optional<CoreError> error;
    auto status = ai_settings::next_service_status(service, store, local, choices.consent, error);
    if (!status) return fail(std::move(*error));
    // The text ends in '[' only before the first service, which holds as long as nothing
    // write_service_status appends ends in that character.
    if (out.back() != '[') out += ',';
    ai_settings::write_service_status(out, *status);
  }
  out += "]}";
  return out;
}

// The engine's list of a subscription: each text its own id and label; anything else is no list.
CoreResult<std::string> subscription_models(ChatService service) {
  // A failed engine call is an error, but an unusable reply is an empty list: {"models":["a"]}
  // gives [{"id":"a","label":"a"}], and {"models":["a",3]} gives [].
  auto result = engine::call("provider.models",
                             nlohmann::json{{"kind", std::string(ai_settings::engine_kind(service))}});
  if (!result) return fail(cloud(std::move(result).error()));
  std::vector<ai_settings::ModelChoice> models;
  auto list = result->is_object() ? result->find("models") : result->end();
  // The type tests come before the iterator is dereferenced, and all entries are tested before one
  // is copied, so a single non-string empties the list instead of leaving part of it.
  if (result->is_object() && list != result->end() && list->is_array() &&
      std::all_of(list->begin(), list->end(), [](const nlohmann::json& v) { return v.is_string(); })) {
    for (const auto& name : *list) models.push_back({name.get<std::string>(), name.get<std::string>()});
  }
  return model_list_json(models);
}

// A key as the user pasted it, trimmed; none left is refused before any request.
CoreResult<std::string> trimmed_key(std::string_view key) {
  std::string trimmed(library::trim_white_space(key));
  if (trimmed.empty()) return fail(cloud("키를 넣어 주세요."));
  return trimmed;
}

// Checked with the service first; only an accepted key reaches the keychain.
CoreResult<std::string> connect_job(const sources::SecretStore& secrets, ChatService service,
                                    std::string_view key) {
  // Turned away before the key is looked at. The last line dereferences service_account untested,
  // so each service that gets past here needs an account.
  if (ai_settings::is_subscription(service)) {
    return fail(cloud(std::string(ai_settings::service_label(service)) + "은(는) 키 없이 로그인으로 연결해요."));
  }
  auto trimmed = trimmed_key(key);
  if (!trimmed) return fail(std::move(trimmed).error());
  // The outcome of the call is the key check; a model list that comes back is dropped.
  if (service == ChatService::Anthropic) {
    auto checked = ai_settings::check_anthropic_key(*trimmed);
    if (!checked) return fail(std::move(checked).error());
  } else {
    // Anything but OpenAi counts as Gemini here, so another service with a key needs its own
    // branch, or its key would be tried against Gemini.
    const Provider provider = service == ChatService::OpenAi ? Provider::Openai : Provider::Gemini;
    auto checked = ai_settings::list_service_models(provider, *trimmed);
    if (!checked) return fail(std::move(checked).error());
  }
  // Stores the trimmed text that was checked, not the key as it was passed in.
  return null_text(secrets.set(*ai_settings::service_account(service), *trimmed));
}

// Lets an image provider go through connect_job. The result is never Anthropic, so image keys are
// checked by listing models.
ChatService chat_service_of(Provider provider) {
  return provider == Provider::Openai ? ChatService::OpenAi : ChatService::Gemini;
}

boost::asio::awaitable<Answer> chat_settings(Call call) {
  auto recheck = optional_bool_arg(call, "recheck");
  if (!recheck) co_return fail(std::move(recheck).error());
  auto job = [store = call.state->chat_settings, engine = call.state->engine, again = *recheck] {
    return settings_json(*store, again);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

// Does not ask whether the service is connected or agreed to; the store's answer is the reply.
boost::asio::awaitable<Answer> choose_chat_service(Call call) {
  auto service = chat_service_arg(call, "provider");
  if (!service) co_return fail(std::move(service).error());
  auto job = [store = call.state->chat_settings, service = *service] {
    return null_text(store->choose_service(service));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> choose_chat_model(Call call) {
  auto service = chat_service_arg(call, "provider");
  if (!service) co_return fail(std::move(service).error());
  auto model = string_arg(call, "model");
  if (!model) co_return fail(std::move(model).error());
  // The form of the id is checked for every service, but membership only for Anthropic. For the
  // others a well-formed id that no service knows still reaches the store.
  if (!ai_settings::is_valid_model_id(*model)) co_return fail("모델 이름이 올바르지 않아요: " + *model);
  if (*service == ChatService::Anthropic) {
    const auto& known = ai_settings::anthropic_models();
    if (std::none_of(known.begin(), known.end(), [&](const auto& m) { return m.id == *model; })) {
      co_return fail("Claude에는 " + *model + " 모델이 없어요.");
    }
  }
  // mutable lets the job move its model into the store, so the job is good for one run.
  auto job = [store = call.state->chat_settings, service = *service, model = std::move(*model)]() mutable {
    return null_text(store->choose_model(service, std::move(model)));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> chat_models(Call call) {
  auto service = chat_service_arg(call, "provider");
  if (!service) co_return fail(std::move(service).error());
  auto job = [store = call.state->chat_settings, engine = call.state->engine,
              service = *service]() -> CoreResult<std::string> {
    // Subscriptions are listed by the engine, the others with the stored secrets; both replies
    // have the shape model_list_json gives them.
    if (ai_settings::is_subscription(service)) return subscription_models(service);
    auto models = ai_settings::chat_models(store->secrets(), service);
    if (!models) return fail(std::move(models).error());
    return model_list_json(*models);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> connect_chat_service(Call call) {
  auto service = chat_service_arg(call, "provider");
  if (!service) co_return fail(std::move(service).error());
  auto key = string_arg(call, "key");
  if (!key) co_return fail(std::move(key).error());
  // The job owns the key's text, because connect_job takes only a view of it.
  auto job = [store = call.state->chat_settings, service = *service, key = std::move(*key)] {
    return connect_job(store->secrets(), service, key);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> disconnect_chat_service(Call call) {
  auto service = chat_service_arg(call, "provider");
  if (!service) co_return fail(std::move(service).error());
  auto job = [store = call.state->chat_settings, service = *service]() -> CoreResult<std::string> {
    auto account = ai_settings::service_account(service);
    // No account means no key to remove, so this succeeds. Otherwise only the key goes: the chosen
    // service, model and consent are not changed here.
    if (!account) return std::string("null");
    return null_text(store->secrets().remove(*account));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> set_chat_consent(Call call) {
  auto service = chat_service_arg(call, "provider");
  if (!service) co_return fail(std::move(service).error());
  // Required, unlike recheck: a missing value is an error and is not taken as consent withdrawn.
  auto agreed = bool_arg(call, "agreed");
  if (!agreed) co_return fail(std::move(agreed).error());
  auto job = [store = call.state->chat_settings, service = *service, agreed = *agreed] {
    return null_text(store->set_consent(service, agreed));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> choose_image_model(Call call) {
  auto provider = provider_arg(call, "provider");
  if (!provider) co_return fail(std::move(provider).error());
  auto model = string_arg(call, "model");
  if (!model) co_return fail(std::move(model).error());
  // Checked before a job is made. The error is a CoreError, so it is turned into the text an
  // Answer carries.
  auto checked = redraw_providers::check_image_model(*provider, *model);
  if (!checked) co_return fail(error::core_error_text(checked.error()));
  auto job = [store = call.state->redraw_settings, provider = *provider, model = std::move(*model)]() mutable {
    return null_text(store->choose_model(provider, std::move(model)));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

// Files the key under service_account of the matching chat service. disconnect_image_service
// removes by provider_account, so both have to name the same account for the removal to find the
// key.
boost::asio::awaitable<Answer> connect_image_service(Call call) {
  auto provider = provider_arg(call, "provider");
  if (!provider) co_return fail(std::move(provider).error());
  auto key = string_arg(call, "key");
  if (!key) co_return fail(std::move(key).error());
  auto job = [store = call.state->redraw_settings, provider = *provider, key = std::move(*key)] {
    return connect_job(store->secrets(), chat_service_of(provider), key);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> disconnect_image_service(Call call) {
  auto provider = provider_arg(call, "provider");
  if (!provider) co_return fail(std::move(provider).error());
  auto job = [store = call.state->redraw_settings, provider = *provider] {
    return null_text(store->secrets().remove(ai_settings::provider_account(provider)));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

}  // namespace

ArgResult<ChatService> chat_service_arg(Call& call, std::string_view key) {
  auto index = name_arg(call, key, service_names());
  if (!index) return fail(std::move(index).error());
  return ai_settings::kChatServices[*index];
}

// The index is cast straight to Provider, so edit::provider_names must follow the enum's values
// from zero without gaps.
ArgResult<Provider> provider_arg(Call& call, std::string_view key) {
  auto index = name_arg(call, key, edit::provider_names);
  if (!index) return fail(std::move(index).error());
  return static_cast<Provider>(*index);
}

// The results of add are dropped because the registry keeps the first failure itself.
void register_ai_settings(Registry& registry) {
  (void)registry.add("chat_settings", &chat_settings);
  (void)registry.add("choose_chat_service", &choose_chat_service);
  (void)registry.add("choose_chat_model", &choose_chat_model);
  (void)registry.add("chat_models", &chat_models);
  (void)registry.add("connect_chat_service", &connect_chat_service);
  (void)registry.add("disconnect_chat_service", &disconnect_chat_service);
  (void)registry.add("set_chat_consent", &set_chat_consent);
  (void)registry.add("choose_image_model", &choose_image_model);
  (void)registry.add("connect_image_service", &connect_image_service);
  (void)registry.add("disconnect_image_service", &disconnect_image_service);
}

}  // namespace lumetto::commands
