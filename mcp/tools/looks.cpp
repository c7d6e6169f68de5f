#include "mcp/tools/looks.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/library/media/look.h"
#include "core/library/media/previews.h"
#include "core/library/versions.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

constexpr std::uint32_t kPreviewSide = 1024;
constexpr std::string_view kVideoGiven = "this is a video; look at it with get_video";

struct PhotoLook {
  library::Asset asset;
  std::vector<edit::EditOp> ops;
  std::optional<std::vector<std::uint8_t>> jpeg;
  std::optional<analyze::PhotoAnalysis> analysis;
};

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

}  // namespace

boost::asio::awaitable<ToolResult> photo_look(const server::Handles& handles, std::string asset_id,
                                              bool include_image, bool grid) {
  auto job = [library = handles.library, id = std::move(asset_id), include_image,
              grid]() -> CoreResult<PhotoLook> {
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    auto recipe = library::latest_recipe(*library, id);
    if (!recipe) return fail(std::move(recipe).error());
    PhotoLook look{std::move(*asset), std::move(recipe->ops), std::nullopt, std::nullopt};
    if (!include_image) return look;
    // The grid picture is drawn afresh each time; the plain preview comes from the cache.
    auto jpeg = grid ? library::look_image(*library, id)
                     : library::edited_preview(*library, id, kPreviewSide);
    if (!jpeg) return fail(std::move(jpeg).error());
    look.jpeg = std::move(*jpeg);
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
  ToolResult result = success_result(mcp_encode::reply_text(reply));
  if (outcome->jpeg) {
    result.content.push_back(
        ImageBlock{std::string(outcome->jpeg->begin(), outcome->jpeg->end()), "image/jpeg"});
  }
  co_return result;
}

boost::asio::awaitable<CallAnswer> get_photo(ToolCall call, GetPhotoArgs args) {
  const server::Handles& handles = call.server.handles();
  auto kind_check = [library = handles.library, id = args.asset_id] {
    return library::asset_where(*library, id, library::Where::live);
  };
  auto asset = co_await run_blocking(*handles.blocking, std::move(kind_check));
  // A failed read is the look's to report: it reads the asset again.
  if (asset && asset->kind == library::Kind::video) co_return text_result(std::string(kVideoGiven));
  co_return co_await photo_look(handles, std::move(args.asset_id),
                                args.include_image.value_or(true), args.grid.value_or(false));
}

}  // namespace lumetto::tools
