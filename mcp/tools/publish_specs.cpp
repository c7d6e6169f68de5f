/*
 * Builds one JSON object for each row of the core's table of posting places, with a nested object
 * of video limits where the row has them. Optional values become null and are not left out, so
 * rows keep the same set of keys. The tool wraps the finished value as reply text and needs
 * neither the library nor a blocking job.
 */
#include "mcp/tools/publish_specs.h"

#include <cmath>

#include "core/edit/names.h"
#include "core/publish/specs.h"
#include "mcp/encode.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

json aspect(edit::AspectRatio ratio) { return edit::name_of(ratio); }

json video_value(const publish::VideoSpec& video) {
  json out = json::object();
  out["default_aspect"] = aspect(video.default_aspect);
  out["long_side"] = video.long_side;
  out["short_side"] = video.short_side;
  out["max_seconds"] = widened(video.max_seconds);
  out["max_bytes"] = video.max_bytes;
  // JSON cannot express infinity, so a frame rate limit that is not finite is written as null.
  out["max_fps"] = std::isfinite(video.max_fps) ? json(video.max_fps) : json();
  out["max_bitrate"] = video.max_bitrate;
  // Starts out as null and becomes an array only when the placement has a safe area.
  json safe_area;
  if (video.safe_area) {
    safe_area = json::array();
    for (float fraction : *video.safe_area) safe_area.push_back(widened(fraction));
  }
  out["safe_area"] = std::move(safe_area);
  return out;
}

json row_value(const publish::PlacementSpec& spec) {
  json out = json::object();
  out["platform"] = publish::platform_name(spec.platform);
  out["placement"] = publish::placement_name(spec.placement);
  json aspects = json::array();
  for (edit::AspectRatio ratio : spec.aspects) aspects.push_back(aspect(ratio));
  out["aspects"] = std::move(aspects);
  out["default_aspect"] = aspect(spec.default_aspect);
  out["max_width"] = spec.max_width;
  out["max_height"] = spec.max_height;
  out["max_bytes"] = spec.max_bytes;
  out["caption_limit"] = spec.caption_limit;
  out["hashtag_limit"] = spec.hashtag_limit ? json(*spec.hashtag_limit) : json();
  out["note"] = spec.note;
  out["media"] = publish::media_name(spec.media);
  out["video"] = spec.video ? video_value(*spec.video) : json();
  return out;
}

}  // namespace

json publish_specs_value() {
  json rows = json::array();
  // Rows keep the table's order, which the tests check place by place.
  for (const publish::PlacementSpec& spec : publish::all_specs()) rows.push_back(row_value(spec));
  json out = json::object();
  out["specs"] = std::move(rows);
  return out;
}

boost::asio::awaitable<CallAnswer> get_publish_specs([[maybe_unused]] ToolCall call) {
  co_return success_result(mcp_encode::reply_text(publish_specs_value()));
}

}  // namespace lumetto::tools
