/*
 * Answers the redraw commands: it names the image services, shows the picture that would be sent,
 * makes one redraw and passes a yes or no to a waiting tool. The coroutine handlers first decode
 * their arguments, so a bad one is refused before any work starts, and then hand a job with its
 * own copies of the values to the pool. Errors from the library, the key store and the redraw go
 * back to the caller as they are. Only answer_redraw does its work inline.
 */
#include "app/commands/redraw.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/ai_settings.h"
#include "app/commands/json_job.h"
#include "app/encode.h"
#include "base/json/write.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/library/versions.h"
#include "core/redraw/providers.h"
#include "core/redraw/redraw.h"
#include "core/sources/ai_settings.h"

namespace lumetto::commands {
namespace {

using edit::EditOp;
using edit::Provider;

constexpr std::uint32_t kPreviewSide = 640;
constexpr int kPreviewQuality = 80;

// An optional argument read by a decoder of its own; missing and null alike are none.
template <class T, class Read>
ArgResult<std::optional<T>> optional_arg(Call& call, std::string_view key, Read read) {
  // The body is searched here first because a missing key must count as none and not as an error.
  // A body that is not a JSON object is left to json_arg to judge.
  auto* args = std::get_if<nlohmann::json>(&call.body);
  if (args != nullptr && args->is_object()) {
    auto found = args->find(key);
    if (found == args->end() || found->is_null()) return std::optional<T>();
  }
  auto value = json_arg(call, key);
  if (!value) return fail(std::move(value).error());
  auto decoded = read(std::move(*value));
  // The decoder knows neither the command nor the argument, so both are added here, as in "invalid
  // args `recipe` for command `redraw_plan`: ...".
  if (!decoded) return fail(invalid_args(call.name, key, decoded.error().message));
  return std::optional<T>(std::move(*decoded));
}

CoreResult<std::string> services_json(const ai_settings::RedrawSettingsStore& store) {
  auto services = redraw_providers::image_services(store);
  if (!services) return fail(std::move(services).error());
  std::string out = "[";
  for (const auto& service : *services) {
    // More than the opening bracket means that a service is already written and a comma is due;
    // with no services the result is "[]".
    if (out.size() > 1) out += ',';
    redraw_providers::write_image_service(out, service);
  }
  out += ']';
  return out;
}

// Builds the picture from the draft's operations when there is a draft, else from the latest saved
// recipe. A draft with no operations is still a draft: it shows the photo unedited and does not
// fall back to the saved recipe.
CoreResult<std::string> plan_job(library::Library& library, const std::string& id,
                                 const std::optional<std::vector<EditOp>>& draft) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  std::vector<EditOp> ops;
  if (draft) {
    ops = *draft;
  } else {
    auto current = library::latest_recipe(library, id);
    if (!current) return fail(std::move(current).error());
    ops = std::move(current->ops);
  }
  auto picture = redraw::source_image(library, *asset, ops);
  if (!picture) return fail(std::move(picture).error());
  // Only the preview is resized. The width and height in the answer stay those of the picture to
  // be sent, so a 4000 x 3000 photo reports 2048 x 1536 beside a 640 x 480 preview.
  const auto [width, height] = redraw_preview_size(picture->width, picture->height);
  auto jpeg = library::encode_jpeg(render::resize(*picture, width, height, render::Filter::triangle),
                                   kPreviewQuality);
  if (!jpeg) return fail(std::move(jpeg).error());
  std::string out = "{\"width\":";
  json::write_uint(out, picture->width);
  out += ",\"height\":";
  json::write_uint(out, picture->height);
  out += ",\"preview\":\"data:image/jpeg;base64,";
  out += redraw_providers::base64_encode(*jpeg);
  out += "\"}";
  return out;
}

// Owns its values, since the job runs on the pool after the handler has given up its arguments.
// The provider set here is only a start value, which redraw_patch overwrites.
struct PatchArgs {
  std::string id;
  std::vector<EditOp> ops;
  std::string prompt;
  std::optional<edit::Target> target;
  Provider provider = Provider::Gemini;
};

CoreResult<std::string> patch_job(library::Library& library, const ai_settings::RedrawSettingsStore& store,
                                  PatchArgs args) {
  // No key is sent on as empty: the redraw itself refuses it with its own text.
  auto key = store.secrets().get(ai_settings::provider_account(args.provider));
  // Only a failed read of the store ends the job here; a key that is not there is no error yet and
  // becomes an empty string below.
  if (!key) return fail(std::move(key).error());
  redraw::RedrawRequest request{
      .prompt = std::move(args.prompt),
      .extra = {},
      .model = redraw_providers::image_model(store.path(), args.provider),
      .key = key->value_or(std::string()),
      .target = std::move(args.target),
      .provider = args.provider,
  };
  // The request has taken the prompt and the target out of args by now; the id and the operations
  // were left in place for this call.
  auto result = redraw::redraw(library, args.id, args.ops, request);
  if (!result) return fail(std::move(result).error());
  std::string out = "{\"patch\":";
  app_encode::write_erase_patch_json(result->patch, out);
  out += ",\"result_width\":";
  json::write_uint(out, result->result_width);
  out += ",\"result_height\":";
  json::write_uint(out, result->result_height);
  out += ",\"smaller\":";
  out += result->smaller ? "true" : "false";
  out += '}';
  return out;
}

boost::asio::awaitable<Answer> image_services(Call call) {
  auto job = [store = call.state->redraw_settings] { return services_json(*store); };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> redraw_plan(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = optional_arg<edit::Recipe>(call, "recipe", app_decode::recipe_from_value);
  if (!recipe) co_return fail(std::move(recipe).error());
  std::optional<std::vector<EditOp>> ops;
  // An absent recipe stays nullopt and is not turned into an empty list, because plan_job treats
  // the two differently.
  if (*recipe) ops = std::move((*recipe)->ops);
  auto job = [library = call.state->library, id = std::move(*id), ops = std::move(ops)] {
    return plan_job(*library, id, ops);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

// Unlike in redraw_plan the recipe is required. The arguments are read one after another, so with
// several bad ones the first in this order is reported.
boost::asio::awaitable<Answer> redraw_patch(Call call) {
  PatchArgs args;
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto prompt = string_arg(call, "prompt");
  if (!prompt) co_return fail(std::move(prompt).error());
  auto target = optional_arg<edit::Target>(call, "target", app_decode::target_from_value);
  if (!target) co_return fail(std::move(target).error());
  auto provider = provider_arg(call, "provider");
  if (!provider) co_return fail(std::move(provider).error());
  args = {std::move(*id), std::move(recipe->ops), std::move(*prompt), std::move(*target), *provider};
  // The lambda is mutable because it moves args out, which leaves it good for a single run.
  auto job = [library = call.state->library, store = call.state->redraw_settings,
              args = std::move(args)]() mutable { return patch_job(*library, *store, std::move(args)); };
  co_return co_await json_job(*call.pool, std::move(job));
}

// Inline: the waiting tool is woken through its channel, never waited for.
Answer answer_redraw(Call& call) {
  auto request_id = string_arg(call, "requestId");
  if (!request_id) return fail(std::move(request_id).error());
  auto yes = bool_arg(call, "yes");
  if (!yes) return fail(std::move(yes).error());
  // False means that no tool was waiting under this id, for instance after an earlier answer or a
  // timeout. That is a normal reply and not an error.
  const bool delivered = call.state->approvals->answer(*request_id, *yes);
  return json_reply(std::string(delivered ? "true" : "false"));
}

}  // namespace

// Scales by the longer side: 300 x 200 gives 640 / 300, so 200 becomes 426.67 and rounds to 427.
// The 1u keeps an empty picture from dividing by zero, and the lower limit of 1 keeps a thin one
// visible: 5000 x 1 would round to a height of 0.
std::pair<std::uint32_t, std::uint32_t> redraw_preview_size(std::uint32_t width, std::uint32_t height) {
  const double scale = double(kPreviewSide) / double(std::max({width, height, 1u}));
  const auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * scale)));
  };
  return {side(width), side(height)};
}

void register_redraw(Registry& registry) {
  (void)registry.add("image_services", &image_services);
  (void)registry.add("redraw_plan", &redraw_plan);
  (void)registry.add("redraw_patch", &redraw_patch);
  (void)registry.add("answer_redraw", &answer_redraw);
}

}  // namespace lumetto::commands
