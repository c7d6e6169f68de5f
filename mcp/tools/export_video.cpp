#include "mcp/tools/export_video.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/media/edited_video.h"
#include "core/media/exports.h"
#include "core/video/frames.h"
#include "core/video/probe.h"
#include "core/video/tools.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint32_t kLongSide = 1920;
constexpr std::string_view kFormat = "MP4, H.264, standard dynamic range";

struct ExportOutcome {
  fs::path path;
  video::MediaInfo info;
  bool from_sdr_copy = false;
  std::uintmax_t bytes = 0;
};

// `scaled` rounded, halves away from zero, then divided by `scale`; null when not finite.
json rounded(double scaled, double scale) {
  const double out = std::round(scaled) / scale;
  return std::isfinite(out) ? json(out) : json();
}

// The render into `partial`, then moved over the reserved (empty) `path`. On failure neither
// the partial file nor the reservation is left.
CoreResult<void> render_into(library::Library& library, const library::Asset& asset,
                             const fs::path& path, bool full_size) {
  fs::path partial = path;
  partial.replace_extension("partial.mp4");
  auto rendered = library::render_edited_video(library, asset, partial,
                                               full_size ? UINT32_MAX : kLongSide, full_size,
                                               [](std::uint64_t, std::uint64_t) {});
  if (rendered && ::rename(partial.c_str(), path.c_str()) != 0) {
    rendered = fail(error::io_error(errno, path));
  }
  if (!rendered) {
    ::unlink(partial.c_str());
    ::unlink(path.c_str());
  }
  return rendered;
}

CoreResult<ExportOutcome> export_job(library::Library& library, const std::string& id,
                                     const fs::path& folder, bool full_size) {
  auto asset = library::video_asset(library, id);
  if (!asset) return fail(std::move(asset).error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  auto path = library::free_file_name(
      library::numbered(library::file_stem(asset->file_name) + "_lumetto", ".mp4"), folder);
  if (!path) return fail(std::move(path).error());
  // Reserving a name creates it, so this is the original only when the original is missing.
  if (*path == asset->path) {
    ::unlink(path->c_str());
    return fail(error::WouldOverwriteOriginal{*path});
  }
  LUMETTO_TRY(render_into(library, *asset, *path, full_size));

  auto live = library::asset_where(library, id, library::Where::live);
  if (!live) return fail(std::move(live).error());
  ExportOutcome outcome;
  outcome.from_sdr_copy = video::sdr_source_path(library.root(), live->id, live->path) != live->path;
  auto tools = video::ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());
  auto info = video::probe(tools->ffprobe, *path);
  if (!info) return fail(std::move(info).error());
  outcome.info = std::move(*info);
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
  reply["frames_per_second"] = rounded(info.fps * 100, 100);
  reply["has_sound"] = info.has_audio;
  reply["height"] = info.height;
  // Seconds in single precision first: 12350 ms then reads 12.4.
  const float seconds = static_cast<float>(info.duration_ms) / 1000.0f;
  reply["length_seconds"] = rounded(static_cast<double>(seconds) * 10, 10);
  reply["megabytes"] = rounded(static_cast<double>(outcome->bytes) / 100000, 10);
  reply["saved_to"] = outcome->path.string();
  reply["width"] = info.width;
  co_return success_result(mcp_encode::reply_text(reply));
}

}  // namespace lumetto::tools
