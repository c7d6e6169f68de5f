/*
 * Answers the window's requests about post drafts: the specs, saving, listing, deleting, warnings
 * and the edited length of an asset. Each command that touches the library first checks its
 * arguments on the coroutine, then moves them with the library pointer into a job on the blocking
 * pool, and turns the result into JSON text. Saving and deleting also emit posts-changed, after
 * the job has succeeded, so listeners that read again find the new state. Drafts are written by
 * one hand-made writer, which both the save and the list replies use.
 */
#include "app/commands/posts.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/json_job.h"
#include "base/json/fields.h"
#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/library/assets.h"
#include "core/media/edited_video.h"
#include "core/publish/drafts/warnings.h"
#include "core/publish/specs.h"

namespace lumetto::commands {
namespace {

using publish::Placement;
using publish::Platform;

void write_f32s(std::string& out, std::span<const float> values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::write_f32(out, values[i]);
  }
  out += ']';
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

// The enumeration's value whose text the argument is, else the argument error listing them.
template <class E, std::size_t N>
ArgResult<E> name_arg(Call& call, std::string_view key,
                      const std::array<std::string_view, N>& names) {
  // A missing argument or one that is not text fails here, before any name is compared.
  auto text = string_arg(call, key);
  if (!text) return fail(std::move(text).error());
  std::size_t index = 0;
  if (auto matched = json::match_name(*text, names, index); !matched) {
    // The matcher's message knows nothing of the command, so it is wrapped with the command's name
    // and the argument's key.
    return fail(invalid_args(call.name, key, matched.error().message));
  }
  // The position in `names` becomes the enumerator's value: a match on the third name, index 2,
  // gives the enumerator of value 2. This holds only while the array follows the enumeration's
  // order from 0 without gaps.
  return static_cast<E>(index);
}

// Order matters, as name_arg casts the index. A new enumerator needs its entry at the position of
// its value, and until then its name is refused as an argument.
const std::array<std::string_view, 4> kPlatforms = {
    publish::platform_name(Platform::instagram), publish::platform_name(Platform::x),
    publish::platform_name(Platform::threads), publish::platform_name(Platform::youtube)};
// Bound to the order of Placement in the same way.
const std::array<std::string_view, 4> kPlacements = {
    publish::placement_name(Placement::feed), publish::placement_name(Placement::story),
    publish::placement_name(Placement::reel), publish::placement_name(Placement::short_)};

void announce_posts(const Call& call) { call.app->emit("posts-changed", "null"); }

// Needs no library, so it answers directly without going to the pool.
Answer publish_specs(Call&) { return json_reply(publish::specs_json()); }

// Arguments are read in a fixed order and the first bad one is the answer, so nothing is stored
// unless all four decode.
boost::asio::awaitable<Answer> save_post(Call call) {
  auto asset_id = string_arg(call, "assetId");
  if (!asset_id) co_return fail(std::move(asset_id).error());
  auto platform = name_arg<Platform>(call, "platform", kPlatforms);
  if (!platform) co_return fail(std::move(platform).error());
  auto placement = name_arg<Placement>(call, "placement", kPlacements);
  if (!placement) co_return fail(std::move(placement).error());
  auto words = app_decode::post_words_command_arg(call.name, "words", call.body);
  if (!words) co_return fail(std::move(words).error());
  // The job owns copies of all it uses, so the pool thread never reaches into the coroutine's
  // locals.
  auto job = [library = call.state->library, id = std::move(*asset_id), platform = *platform,
              placement = *placement, words = std::move(*words)]() -> CoreResult<std::string> {
    auto saved = publish::save_draft(*library, id, platform, placement, words);
    if (!saved) return fail(std::move(saved).error());
    // Answers with the draft as the library returned it, which carries the id and times the caller
    // did not send.
    return write_post_json(saved->draft);
  };
  auto text = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!text) co_return fail(std::move(text).error());
  // Every failure has returned by now, so a refused save announces nothing.
  announce_posts(call);
  co_return json_reply(std::move(*text));
}

// Without an assetId the library is asked with no filter value; with one, for that asset's drafts.
boost::asio::awaitable<Answer> list_posts(Call call) {
  auto asset_id = optional_string_arg(call, "assetId");
  if (!asset_id) co_return fail(std::move(asset_id).error());
  auto job = [library = call.state->library,
              id = std::move(*asset_id)]() -> CoreResult<std::string> {
    // The view points into the job's own `id`, which lives until the call has returned.
    auto drafts = publish::list_posts(*library, id ? std::optional<std::string_view>(*id)
                                                   : std::nullopt);
    if (!drafts) return fail(std::move(drafts).error());
    // No drafts give "[]", not null.
    std::string out = "[";
    for (std::size_t i = 0; i < drafts->size(); ++i) {
      if (i > 0) out += ',';
      out += write_post_json((*drafts)[i]);
    }
    out += ']';
    return out;
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> delete_post(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // A blocking job carries a value.
  auto job = [library = call.state->library, id = std::move(*id)]() -> CoreResult<bool> {
    LUMETTO_TRY(publish::delete_post(*library, id));
    return true;
  };
  auto deleted = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!deleted) co_return fail(std::move(deleted).error());
  // As with saving, only a delete that succeeded is announced.
  announce_posts(call);
  co_return null_reply();
}

boost::asio::awaitable<Answer> post_warnings(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)] {
    return publish::post_warnings(*library, id);
  };
  auto warnings = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!warnings) co_return fail(std::move(warnings).error());
  co_return json_reply(nlohmann::json(std::move(*warnings)));
}

// The library's length refuses photos; the window asks it of any asset and wants 0 then.
boost::asio::awaitable<Answer> edited_length(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)]() -> CoreResult<std::string> {
    // Looked up first for photos as well, so an unknown or no longer live asset is an error and
    // not a length of 0.
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    float seconds = 0;
    // For any other kind `seconds` keeps its 0 and the library's length is not asked.
    if (asset->kind == library::Kind::video) {
      auto length = library::edited_length(*library, id);
      if (!length) return fail(std::move(length).error());
      seconds = *length;
    }
    std::string out;
    json::write_f32(out, seconds);
    return out;
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

}  // namespace

// Every key is written for every draft, with null for an absent optional, except those that depend
// on the fit. Platform and placement use the same names name_arg accepts, so a client can send
// them back as they are.
std::string write_post_json(const publish::PostDraft& draft) {
  const publish::Body& body = draft.body;
  std::string out = "{\"id\":";
  json::write_string(out, draft.id);
  out += ",\"asset_id\":";
  json::write_string(out, draft.asset_id);
  out += ",\"platform\":";
  json::write_string(out, publish::platform_name(draft.platform));
  out += ",\"placement\":";
  json::write_string(out, publish::placement_name(draft.placement));
  out += ",\"aspect\":";
  json::write_string(out, edit::name_of(body.aspect));
  // The fit is flattened into the draft: "fit" names the kind and the key after it is that kind's
  // own value, so a centred crop gives "fit":"crop","focus":[0.5,0.5].
  if (const auto* crop = std::get_if<library::CropFit>(&body.fit)) {
    out += ",\"fit\":\"crop\",\"focus\":";
    write_f32s(out, crop->focus);
  } else if (const auto* pad = std::get_if<library::PadFit>(&body.fit)) {
    out += ",\"fit\":\"pad\",\"color\":[";
    for (std::size_t i = 0; i < pad->color.size(); ++i) {
      if (i > 0) out += ',';
      json::write_uint(out, pad->color[i]);
    }
    out += ']';
  } else {
    out += ",\"fit\":\"blur\",\"amount\":";
    // Reached for whatever is neither crop nor pad. A further kind of fit needs a branch above,
    // because std::get throws when the variant holds something else.
    json::write_f32(out, std::get<library::BlurFit>(body.fit).amount);
  }
  out += ",\"caption\":";
  json::write_string(out, body.caption);
  out += ",\"hashtags\":[";
  for (std::size_t i = 0; i < body.hashtags.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, body.hashtags[i]);
  }
  out += "],\"alt_text\":";
  json::write_string(out, body.alt_text);
  out += ",\"clip\":";
  // Start and end come as a pair or not at all; without a clip the key holds null.
  if (body.clip) {
    out += "{\"start\":";
    json::write_f32(out, body.clip->start);
    out += ",\"end\":";
    json::write_f32(out, body.clip->end);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"cover_at\":";
  // Tests whether a time is set, not its value: a cover at second 0 is written as a number, not as
  // null.
  if (body.cover_at) {
    json::write_f32(out, *body.cover_at);
  } else {
    out += "null";
  }
  out += ",\"created_at\":";
  json::write_string(out, draft.created_at);
  out += ",\"updated_at\":";
  json::write_string(out, draft.updated_at);
  out += ",\"prepared_at\":";
  // Null until the draft has first been prepared.
  write_optional_text(out, draft.prepared_at);
  out += '}';
  return out;
}

// The names are what the window calls, so changing one breaks its callers. The registry takes the
// plain function and the coroutines alike.
void register_posts(Registry& registry) {
  (void)registry.add("publish_specs", &publish_specs);
  (void)registry.add("save_post", &save_post);
  (void)registry.add("list_posts", &list_posts);
  (void)registry.add("delete_post", &delete_post);
  (void)registry.add("post_warnings", &post_warnings);
  (void)registry.add("edited_length", &edited_length);
}

}  // namespace lumetto::commands
