/*
 * Exports a video in a blocking job, then measures the written file so that the reply describes
 * the result and not the request. The job gathers path, media facts and size in one outcome, and
 * the coroutine rounds them for reading.
 */
#include "mcp/tools/export_video.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/media/video_export.h"
#include "core/video/frames.h"
#include "core/video/probe.h"
#include "core/video/tools.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kFormat = "MP4, H.264, standard dynamic range";

struct ExportOutcome {
  fs::path path;
  video::MediaInfo info;
  // True when the export's source path differs from the asset's own path; the reply gives it as
  // converted from HDR.
  bool from_sdr_copy = false;
  std::uintmax_t bytes = 0;
};

// `scaled` rounded, halves away from zero, then divided by `scale`; null when not finite.
json rounded_over(double scaled, double scale) {
  // The caller multiplies first: a rate of 29.97003 comes in as 2997.003 with scale 100, rounds to
  // 2997 and gives 29.97.
  const double out = std::round(scaled) / scale;
  // JSON has no number for infinity or NaN, so such a value is written as null.
  return std::isfinite(out) ? json(out) : json();
}

CoreResult<ExportOutcome> export_job(library::Library& library, const std::string& id,
                                     const fs::path& folder, bool full_size) {
  // The progress callback does nothing, as the tool reports only the finished file.
  auto path = commands::export_video(library, id, folder, full_size,
                                     [](std::uint64_t, std::uint64_t) {});
  if (!path) return fail(std::move(path).error());
  // The asset's row is needed for its id and path, which decide below whether an SDR copy was the
  // source.
  auto live = library::asset_where(library, id, library::Where::live);
  if (!live) return fail(std::move(live).error());
  ExportOutcome outcome;
  outcome.from_sdr_copy = video::sdr_source_path(library.root(), live->id, live->path) != live->path;
  auto tools = video::ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());
  // Probes the exported file, so size, rate, length and sound are those of the output.
  auto info = video::probe(tools->ffprobe, *path);
  if (!info) return fail(std::move(info).error());
  outcome.info = std::move(*info);
  std::error_code ec;
  // This overload reports through the error code instead of throwing, so a failure can be returned
  // like the others.
  outcome.bytes = fs::file_size(*path, ec);
  if (ec) return fail(error::io_error(ec.value(), *path));
  outcome.path = std::move(*path);
  return outcome;
}

}  // namespace

boost::asio::awaitable<CallAnswer> export_video(ToolCall call, ExportVideoArgs args) {
  const server::Handles& handles = call.server.handles();
  auto job = [library = handles.library, id = std::move(args.asset_id),
              folder = handles.export_dir,
              full_size = args.full_size.value_or(false)]() -> CoreResult<ExportOutcome> {
    return export_job(*library, id, folder, full_size);
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  const video::MediaInfo& info = outcome->info;
  json reply = json::object();
  reply["converted_from_hdr"] = outcome->from_sdr_copy;
  reply["format"] = kFormat;
  reply["frames_per_second"] = rounded_over(info.fps * 100, 100);
  reply["has_sound"] = info.has_audio;
  reply["height"] = info.height;
  // Seconds in single precision first: 12350 ms then reads 12.4.
  const float seconds = static_cast<float>(info.duration_ms) / 1000.0f;
  reply["length_seconds"] = rounded_over(static_cast<double>(seconds) * 10, 10);
  // Counts a megabyte as 1000000 bytes, with one decimal: 5250000 bytes become 52.5, round to 53
  // and read 5.3.
  reply["megabytes"] = rounded_over(static_cast<double>(outcome->bytes) / 100000, 10);
  reply["saved_to"] = outcome->path.string();
  reply["width"] = info.width;
  co_return success_result(mcp_encode::reply_text(reply));
}

}  // namespace lumetto::tools
