#include "core/media/video_export.h"

#include <unistd.h>

#include <cerrno>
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
  auto path = library::free_file_name(
      library::numbered(library::file_stem(asset->file_name) + "_lumetto", ".mp4"), folder);
  if (!path) return fail(std::move(path).error());
  // Reserving a name creates it, so this is the original only when the original is missing.
  if (*path == asset->path) {
    ::unlink(path->c_str());
    return fail(error::WouldOverwriteOriginal{*path});
  }
  fs::path partial = *path;
  partial.replace_extension("partial.mp4");
  auto rendered = library::render_edited_video(library, *asset, partial,
                                               full_size ? UINT32_MAX : kExportLongSide,
                                               full_size, progress);
  if (rendered && ::rename(partial.c_str(), path->c_str()) != 0) {
    rendered = fail(error::io_error(errno, *path));
  }
  if (!rendered) {
    ::unlink(partial.c_str());
    ::unlink(path->c_str());
    return fail(std::move(rendered).error());
  }
  return std::move(*path);
}

}  // namespace lumetto::commands
