/*
 * Makes the looks a model gets of a photo or a video: a JSON text of facts, edits and exposure,
 * followed by a JPEG where there is one. A job on the blocking pool gathers the library's data
 * into a PhotoLook or VideoLook, stopping at the first failure, and the coroutine then turns that
 * into the reply. get_photo and get_video are the tools; result_look serves tools that have just
 * changed an asset and picks the look by its kind.
 */
#include "mcp/tools/looks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/media/edited_video.h"
#include "core/media/look.h"
#include "core/media/previews.h"
#include "core/library/versions.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// Passed to edited_preview as the size of the plain preview; the grid picture does not use it.
constexpr std::uint32_t kPreviewSide = 1024;
constexpr std::string_view kVideoGiven = "this is a video; look at it with get_video";
// Also the number of moments in the look that follows an edit, as result_look passes it on.
constexpr std::uint32_t kDefaultMoments = 6;
constexpr std::uint32_t kMaxMoments = 12;
constexpr std::string_view kFramesAre =
    "laid out left to right, top to bottom; frame_times_seconds are seconds into the video as "
    "edited (what get_video_frame takes), frame_times_in_original_seconds the same moments in "
    "the original (what trim takes)";

// Halves away from zero; a non-finite value as null.
json rounded(double value, double unit) {
  // With a unit of 0.001, 1.2346 becomes 1235 units, so about 1.235.
  if (!std::isfinite(value)) return json();
  return std::round(value / unit) * unit;
}
json tenths(double value) {
  if (!std::isfinite(value)) return json();
  // Dividing by 10 gives the double nearest the decimal, so 0.3 prints as 0.3; multiplying 3 by
  // 0.1 would print 0.30000000000000004.
  return std::round(value * 10.0) / 10.0;
}

// What the photo job hands back. jpeg and analysis are filled together or both left empty.
struct PhotoLook {
  library::Asset asset;
  std::vector<edit::EditOp> ops;
  library::SharedJpeg jpeg;  // null without the image
  std::optional<analyze::PhotoAnalysis> analysis;
};

// The values are widened, not rounded, so they show the full digits of the floats.
json exposure_check(const analyze::PhotoAnalysis& analysis) {
  json check = json::object();
  check["clipped_highlights_pct"] = widened(analysis.clipped_highlights_pct);
  check["clipped_shadows_pct"] = widened(analysis.clipped_shadows_pct);
  check["mean_brightness"] = widened(analysis.mean_brightness);
  return check;
}

// The facts of every look: the asset, its version and its current edits.
json look_facts(const library::Asset& asset, const std::vector<edit::EditOp>& ops) {
  json facts = asset_facts(asset);
  facts["version"] = asset.version;
  facts["current_edits"] = mcp_encode::edit_ops_to_value(ops);
  return facts;
}

// What the video job hands back. A video look always has its sheet and analysis, so unlike
// PhotoLook nothing here is optional.
struct VideoLook {
  library::Asset asset;
  std::vector<edit::EditOp> ops;
  float length = 0;
  library::ContactSheet sheet;
  analyze::PhotoAnalysis analysis;
};

// What the last trim, speed and mute ops of the recipe say.
struct Timing {
  // Points into the ops list given to timing_of, so that list must outlive the Timing and stay
  // unchanged.
  const edit::EditOp::Trim* trim = nullptr;
  float speed = 1;
  bool muted = false;
};

Timing timing_of(const std::vector<edit::EditOp>& ops) {
  Timing timing;
  // Each match overwrites the one before, so of two speed ops with factors 2 and 4 the result is
  // 4, not 8. Without a match the defaults stay: no trim, speed 1, not muted.
  for (const edit::EditOp& op : ops) {
    if (const auto* trim = std::get_if<edit::EditOp::Trim>(&op.kind)) timing.trim = trim;
    if (const auto* speed = std::get_if<edit::EditOp::Speed>(&op.kind)) timing.speed = speed->factor;
    if (const auto* mute = std::get_if<edit::EditOp::Mute>(&op.kind)) timing.muted = mute->on;
  }
  return timing;
}

json video_reply(const VideoLook& look) {
  json reply = look_facts(look.asset, look.ops);
  const Timing timing = timing_of(look.ops);
  // Without a trim the edited video begins where the original does.
  const float start = timing.trim ? timing.trim->start : 0.0f;
  reply["edited_length_seconds"] = tenths(look.length);
  json trim = json::object();
  trim["start"] = rounded(start, 0.001);
  // The end is null both without a trim and for a trim that names only its start.
  trim["end"] = timing.trim && timing.trim->end ? rounded(*timing.trim->end, 0.001) : json();
  reply["trim"] = std::move(trim);
  reply["speed"] = widened(timing.speed);
  reply["muted"] = timing.muted;
  // Taken through shooting_settings so that a missing camera becomes null here as well.
  reply["recorded_with"] = shooting_settings(look.asset.exif)["camera"];
  json times = json::array();
  json in_original = json::array();
  for (double t : look.sheet.times) {
    times.push_back(t);
    // Turns edited time back into original time: with a trim start of 2 s and speed 2, the moment
    // 3.0 lies at 2 + 3 * 2 = 8.0. A time below zero counts as zero, so the result never falls
    // before the trim's start.
    in_original.push_back(tenths(start + std::max(static_cast<float>(t), 0.0f) * timing.speed));
  }
  reply["frame_times_seconds"] = std::move(times);
  reply["frame_times_in_original_seconds"] = std::move(in_original);
  json check = exposure_check(look.analysis);
  // Half of the edited length: 10 s gives 5.0.
  check["measured_at_seconds"] = tenths(look.length * 0.5f);
  reply["exposure_check"] = std::move(check);
  reply["frames_are"] = kFramesAre;
  return reply;
}

// The text block comes first and the image second. The image block takes the JPEG's raw bytes; no
// encoding is done here.
ToolResult with_image(json reply, const std::vector<std::uint8_t>& jpeg) {
  ToolResult result = success_result(mcp_encode::reply_text(reply));
  result.content.push_back(ImageBlock{std::string(jpeg.begin(), jpeg.end()), "image/jpeg"});
  return result;
}

}  // namespace

boost::asio::awaitable<ToolResult> video_look(const server::Handles& handles, std::string asset_id,
                                              std::uint32_t count) {
  auto job = [library = handles.library, id = std::move(asset_id),
              count]() -> CoreResult<VideoLook> {
    // The live check comes first, so an unknown or trashed id is reported before the costlier
    // sheet and analysis are made.
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    auto recipe = library::latest_recipe(*library, id);
    if (!recipe) return fail(std::move(recipe).error());
    auto length = library::edited_length(*library, id);
    if (!length) return fail(std::move(length).error());
    auto sheet = library::video_contact_sheet(*library, id, count);
    if (!sheet) return fail(std::move(sheet).error());
    auto analysis = library::analyze_photo(*library, id);
    if (!analysis) return fail(std::move(analysis).error());
    // The ops are moved out of the recipe, which is not used again.
    return VideoLook{std::move(*asset), std::move(recipe->ops), *length, std::move(*sheet),
                     std::move(*analysis)};
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  // The sheet's bytes stay in outcome, which lives in this coroutine until the reply holds its own
  // copy.
  co_return with_image(video_reply(*outcome), outcome->sheet.jpeg);
}

boost::asio::awaitable<ToolResult> photo_look(const server::Handles& handles, std::string asset_id,
                                              bool include_image, bool grid) {
  auto job = [library = handles.library, id = std::move(asset_id), include_image,
              grid]() -> CoreResult<PhotoLook> {
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    auto recipe = library::latest_recipe(*library, id);
    if (!recipe) return fail(std::move(recipe).error());
    PhotoLook look{std::move(*asset), std::move(recipe->ops), nullptr, std::nullopt};
    // Without the image the analysis is skipped too, so the reply has no exposure_check key at
    // all.
    if (!include_image) return look;
    // The grid picture is drawn afresh each time; the plain preview comes from the cache.
    if (grid) {
      auto jpeg = library::look_image(*library, id);
      if (!jpeg) return fail(std::move(jpeg).error());
      // look_image returns plain bytes, so they are wrapped to fit the shared pointer that the
      // cached preview already comes as.
      look.jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
    } else {
      auto jpeg = library::edited_preview(*library, id, kPreviewSide);
      if (!jpeg) return fail(std::move(jpeg).error());
      // Only the pointer moves; the bytes may be shared with the cache, hence const.
      look.jpeg = std::move(*jpeg);
    }
    auto analysis = library::analyze_photo(*library, id);
    if (!analysis) return fail(std::move(analysis).error());
    look.analysis = std::move(*analysis);
    return look;
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  json reply = look_facts(outcome->asset, outcome->ops);
  reply["shooting_settings"] = shooting_settings(outcome->asset.exif);
  if (outcome->analysis) reply["exposure_check"] = exposure_check(*outcome->analysis);
  // A null pointer here means that no image was asked for; a failed rendering has already returned
  // above.
  if (!outcome->jpeg) co_return success_result(mcp_encode::reply_text(reply));
  co_return with_image(std::move(reply), *outcome->jpeg);
}

boost::asio::awaitable<ToolResult> result_look(const server::Handles& handles,
                                               std::string asset_id) {
  // The id is copied, since one of the looks below still needs it after this read.
  auto read = [library = handles.library, id = asset_id] {
    return library::asset_where(*library, id, library::Where::live);
  };
  auto asset = co_await run_blocking(*handles.blocking, std::move(read));
  if (!asset) co_return text_result(std::move(asset).error());
  if (asset->kind == library::Kind::video) {
    co_return co_await video_look(handles, std::move(asset_id), kDefaultMoments);
  }
  // The image is on and the grid off, the same as get_photo's defaults, so an edit's reply matches
  // a plain get_photo.
  co_return co_await photo_look(handles, std::move(asset_id), true, false);
}

boost::asio::awaitable<CallAnswer> get_photo(ToolCall call, GetPhotoArgs args) {
  const server::Handles& handles = call.server.handles();
  // A separate small job, so that a video is turned away before any picture is rendered.
  auto kind_check = [library = handles.library, id = args.asset_id] {
    return library::asset_where(*library, id, library::Where::live);
  };
  auto asset = co_await run_blocking(*handles.blocking, std::move(kind_check));
  // A failed read is the look's to report: it reads the asset again.
  if (asset && asset->kind == library::Kind::video) co_return text_result(std::string(kVideoGiven));
  co_return co_await photo_look(handles, std::move(args.asset_id),
                                args.include_image.value_or(true), args.grid.value_or(false));
}

boost::asio::awaitable<CallAnswer> get_video(ToolCall call, GetVideoArgs args) {
  // A missing count gives 6, 0 is raised to 1 and 50 is lowered to 12.
  const std::uint32_t count = std::clamp(args.frames.value_or(kDefaultMoments), 1u, kMaxMoments);
  co_return co_await video_look(call.server.handles(), std::move(args.asset_id), count);
}

}  // namespace lumetto::tools
