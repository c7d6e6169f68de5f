/*
 * Exports one edited video in a fixed order: look up the asset, make the folder, open a partial
 * file in it, render into that file and only then publish it under a free name. Any step that
 * fails returns its error at once, so a name is taken only by a finished render.
 */
#include "core/media/video_export.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "core/library/assets.h"
#include "core/media/edited_video.h"
#include "core/media/exports.h"

namespace lumetto::commands {

namespace fs = std::filesystem;

CoreResult<fs::path> export_video(library::Library& library, std::string_view asset_id,
                                  const fs::path& folder, bool full_size,
                                  const video::RenderProgress& progress) {
  auto asset = library::video_asset(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  auto file = library::ExportFile::create(folder, ".mp4");
  if (!file) return fail(std::move(file).error());
  // UINT32_MAX as the long side means no limit in practice.
  LUMETTO_TRY(library::render_edited_video(library, *asset, file->path(),
                                           full_size ? UINT32_MAX : kExportLongSide, full_size,
                                           progress));
  return file->publish(
      library::numbered(library::file_stem(asset->file_name) + "_lumetto", ".mp4"), asset->path);
}

}  // namespace lumetto::commands
