/*
 * Returns one frame of a video as edited, as a JPEG, with its time in the edited and in the
 * original video. A job off the coroutine renders the frame, then reads the recipe to work the
 * time back to the original, and encodes the picture. The coroutine adds the image after the JSON
 * with both times.
 */
#include "mcp/tools/video_frame.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/media/edited_video.h"
#include "core/library/versions.h"
#include "core/video/render.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

constexpr std::uint32_t kLongSide = 1024;

// Seconds shown to the model: widened, then to the nearest tenth, halves away from zero.
json tenths(float seconds) {
  // A value that is not finite becomes JSON null. Otherwise 2.25 gives 2.3.
  if (!std::isfinite(seconds)) return json();
  return std::round(static_cast<double>(seconds) * 10.0) / 10.0;
}

struct Moment {
  std::vector<std::uint8_t> jpeg;
  float at = 0;           // edited timeline, clamped
  float in_original = 0;  // the same moment in the original
};

}  // namespace

boost::asio::awaitable<CallAnswer> get_video_frame(ToolCall call, GetVideoFrameArgs args) {
  const server::Handles& handles = call.server.handles();
  auto job = [library = handles.library, id = std::move(args.asset_id),
              at = args.at]() -> CoreResult<Moment> {
    auto frame = library::edited_video_frame(*library, id, at, kLongSide);
    if (!frame) return fail(std::move(frame).error());
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    auto recipe = library::latest_recipe(*library, id);
    if (!recipe) return fail(std::move(recipe).error());
    const video::RenderPlan plan = video::plan_from_ops(recipe->ops);
    Moment moment;
    // The time of the frame actually taken, which may differ from the one asked for because it is
    // clamped to the edited video.
    moment.at = frame->seconds;
    // Undoes speed and trim: with a start at 5 s and speed 2, second 3 of the edited video is 5 +
    // 2 * 3 = 11 s of the original.
    moment.in_original = static_cast<float>(plan.start) +
                         static_cast<float>(plan.speed) * std::max(frame->seconds, 0.0f);
    auto jpeg = library::encode_jpeg(frame->picture, mcp_encode::kReplyJpegQuality);
    if (!jpeg) return fail(std::move(jpeg).error());
    moment.jpeg = std::move(*jpeg);
    return moment;
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  json reply = json::object();
  reply["at_seconds"] = tenths(outcome->at);
  reply["in_original_seconds"] = tenths(outcome->in_original);
  ToolResult result = success_result(mcp_encode::reply_text(reply));
  result.content.push_back(
      ImageBlock{std::string(outcome->jpeg.begin(), outcome->jpeg.end()), "image/jpeg"});
  co_return result;
}

}  // namespace lumetto::tools
