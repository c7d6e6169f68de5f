/*
 * Takes a redraw from the request to the finished look, with the user's consent in the middle. The
 * words, the service key and the kind of asset are checked first; then the app is asked to show
 * the request, and the coroutine waits for an answer. Only a yes starts the job that calls the
 * service and saves the result as a new version. Keychain, library and service work runs in
 * blocking jobs, and each problem found on the way is returned as text.
 */
#include "mcp/tools/redraw.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/edit/names.h"
#include "core/library/assets.h"
#include "core/media/apply_ops.h"
#include "core/library/text_util.h"
#include "core/library/uuid.h"
#include "core/library/versions.h"
#include "core/redraw/providers.h"
#include "core/redraw/redraw.h"
#include "core/sources/ai_settings.h"
#include "mcp/approvals.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/notifier.h"
#include "mcp/tools/erase.h"
#include "mcp/tools/looks.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;
using redraw_providers::ImageServiceStatus;

constexpr std::string_view kNoteMissing =
    "note is required: say what was changed and why for a beginner";
constexpr std::string_view kPromptMissing =
    "prompt is required: the user's words for what to change";
// Begins with a space because no_key_text puts the service's name directly in front of it.
constexpr std::string_view kAddKey =
    " key. Ask them to add one in the app: AI 서비스 at the top of the window. Nothing was sent.";
constexpr std::string_view kOnlyPhotos = "only photos can be redrawn";
constexpr std::string_view kDeclined =
    "the user chose not to send the photo. Nothing was sent; do not ask again unless they do.";
// The two minutes are fixed words here, while the wait takes its length from
// handles.answer_timeout, so the two have to change together.
constexpr std::string_view kUnanswered =
    "the user did not answer in the app within 2 minutes. Nothing was sent.";
constexpr std::string_view kKeepFaces =
    "Keep every person's face exactly as it is, and change nothing that was not asked for.";
constexpr std::string_view kSofter =
    "the service's picture was smaller than the photo, so the redrawn part is softer; saving "
    "bigger (upscale) can help";

std::string no_key_text(std::optional<edit::Provider> provider) {
  std::string text = "the user has not given Lumetto a ";
  text += provider ? ai_settings::provider_label(*provider) : "Gemini or OpenAI";
  text += kAddKey;
  return text;
}

// The named service, else the first of the list (Gemini, then OpenAI), if it has a key.
std::optional<ImageServiceStatus> chosen_service(std::vector<ImageServiceStatus> services,
                                                 std::optional<edit::Provider> provider) {
  // The list's order is the preference. With no provider named and only OpenAI connected, OpenAI
  // is chosen; with Gemini named and no Gemini key, nothing is, so the call does not slip over to
  // another service.
  for (ImageServiceStatus& service : services) {
    if ((!provider || service.provider == *provider) && service.connected) {
      return std::move(service);
    }
  }
  return std::nullopt;
}

// What the user agreed to send.
struct Order {
  std::string asset_id;
  std::string prompt;
  std::string note;
  std::string model;
  edit::Provider provider = edit::Provider::Gemini;
  // Empty means the whole photo, which the summary reports as whole_photo.
  std::optional<edit::Target> target;
};

struct Redrawn {
  std::uint32_t version = 0;
  std::uint32_t width = 0;  // the service's picture
  std::uint32_t height = 0;
  bool smaller = false;
};

// Runs after the user's yes, and reads the key, asset and recipe afresh because any of them may
// have changed during the wait. A failure before the save returns its error and adds no version.
CoreResult<Redrawn> redraw_spot(library::Library& library,
                                const ai_settings::RedrawSettingsStore& settings,
                                const Order& order) {
  // A key removed while the user answered goes on as empty, so redraw names the missing key.
  auto key = settings.secrets().get(ai_settings::provider_account(order.provider));
  // A failed read of the secret store ends the job here; a key that is merely absent is a
  // successful read with an empty value.
  if (!key) return fail(std::move(key).error());
  auto asset = library::asset_where(library, order.asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  // This recipe only feeds the drawing. The save further down works from whichever recipe is
  // current at that moment.
  auto recipe = library::latest_recipe(library, asset->id);
  if (!recipe) return fail(std::move(recipe).error());
  const redraw::RedrawRequest request{order.prompt, std::string(kKeepFaces), order.model,
                                      key->value_or(std::string()), order.target,
                                      order.provider};
  auto drawn = redraw::redraw(library, asset->id, recipe->ops, request);
  if (!drawn) return fail(std::move(drawn).error());
  // Built from the recipe as read under the edit lock, so a spot saved meanwhile stays.
  auto saved = library::apply_ops_from(
      library, asset->id,
      [&](const edit::Recipe& current) { return with_spot(current, drawn->patch); }, order.note);
  if (!saved) return fail(std::move(saved).error());
  return Redrawn{saved->version, drawn->result_width, drawn->result_height, drawn->smaller};
}

// The size given is that of the service's picture, not of the photo, and the note on softness
// appears only when that picture was the smaller one.
std::string summary(const Redrawn& drawn, const Order& order) {
  json out = json::object();
  out["answer_size"] = json::array({drawn.width, drawn.height});
  out["model"] = order.model;
  out["provider"] = edit::name_of(order.provider);
  if (drawn.smaller) out["smaller_than_photo"] = kSofter;
  out["whole_photo"] = !order.target;
  return mcp_encode::reply_text(out);
}

}  // namespace

boost::asio::awaitable<CallAnswer> redraw(ToolCall call, RedrawArgs args) {
  const server::Handles& handles = call.server.handles();
  // Trimming comes before the test, so a note of nothing but spaces is refused too, and the
  // trimmed text is what gets saved.
  std::string note(library::trim_white_space(args.note));
  if (note.empty()) co_return text_result(std::string(kNoteMissing));
  std::string prompt(library::trim_white_space(args.prompt));
  if (prompt.empty()) co_return text_result(std::string(kPromptMissing));
  // Without these handles there is no key to read or no way to ask the user, so the answer is the
  // same as for a missing key.
  if (!handles.redraw_settings || !handles.approvals) co_return text_result(no_key_text(args.provider));

  // The keychain can block or prompt, so the status is read off the run time's threads.
  // Jobs are named: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto status_job = [settings = handles.redraw_settings] {
    return redraw_providers::image_services(*settings);
  };
  auto services = co_await run_blocking(*handles.blocking, std::move(status_job));
  if (!services) co_return text_result(std::move(services).error());
  std::optional<ImageServiceStatus> service = chosen_service(std::move(*services), args.provider);
  if (!service) co_return text_result(no_key_text(args.provider));

  // Checked before the user is asked, so an unknown id or a video ends the call without a request
  // in the app.
  auto photo_job = [library = handles.library, id = args.asset_id] {
    return library::asset_where(*library, id, library::Where::live);
  };
  auto asset = co_await run_blocking(*handles.blocking, std::move(photo_job));
  if (!asset) co_return text_result(std::move(asset).error());
  if (asset->kind == library::Kind::video) co_return text_result(std::string(kOnlyPhotos));

  // If the chosen model is not in the service's list, the request shows its id as the label and an
  // estimate of 0.
  std::string label = service->model;
  float estimate = 0;
  for (const redraw_providers::ImageModel& model : service->models) {
    if (model.id == service->model) {
      label = model.label;
      estimate = model.estimate_usd;
      break;
    }
  }
  std::string request_id = library::new_uuid_v4();
  // Drops the four hyphens, leaving 32 hexadecimal digits as the id that ties the answer to this
  // request.
  std::erase(request_id, '-');

  // The entry is in place before the window can see the request, and it goes when the wait
  // ends or the call is dropped.
  approvals::Pending pending =
      handles.approvals->expect(request_id, co_await boost::asio::this_coro::executor);
  if (handles.notifier) {
    // The prompt, target and model are copied into the request, because the order below still
    // needs them after a yes.
    notifier::deliver(*handles.notifier,
                      notifier::RedrawRequest{request_id, args.asset_id, prompt, args.target,
                                              service->provider, service->model, label, estimate});
  }
  // Three outcomes: no value when the time runs out, false for a refusal, true to go on. Waiting
  // suspends the coroutine, so it holds no thread meanwhile.
  const std::optional<bool> answer = co_await pending.wait(handles.answer_timeout);
  if (!answer) co_return text_result(std::string(kUnanswered));
  if (!*answer) co_return text_result(std::string(kDeclined));

  // Uses the same prompt, target, provider and model that the user was shown. The settings are not
  // consulted again for the model, so a change made during the wait cannot swap in another one.
  Order order{args.asset_id,  std::move(prompt),         std::move(note),
              service->model, service->provider, std::move(args.target)};
  // The order is copied into the job because the look and the summary still use it afterwards.
  auto job = [library = handles.library, settings = handles.redraw_settings,
              notifier = handles.notifier, order] {
    auto drawn = redraw_spot(*library, *settings, order);
    // Told from inside the job and only once a version is saved, so listeners hear of it without
    // waiting for the look below.
    if (drawn) notifier::tell(notifier, notifier::AssetChanged{order.asset_id, drawn->version});
    return drawn;
  };
  auto drawn = co_await run_blocking(*handles.blocking, std::move(job));
  if (!drawn) co_return text_result(std::move(drawn).error());
  ToolResult look = co_await result_look(handles, order.asset_id);
  // The summary goes in front of whatever the look returned. By now the version is saved, so even
  // if the look is an error result the reply still tells what was drawn.
  look.content.insert(look.content.begin(), TextBlock{summary(*drawn, order)});
  co_return look;
}

}  // namespace lumetto::tools
