/*
 * Answers the window's video commands: the original to play, a cached or new preview, an export,
 * and a save to Apple Photos. Each handler checks its arguments first, then hands the blocking
 * library and render work to the pool and resumes with the result. The jobs capture copies of what
 * they need and not the call. Previews are files keyed by asset id and version, rendered once and
 * found again later, while exports and saves go through export_video each time.
 */
#include "app/commands/video.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/commands/allowed_assets.h"
#include "app/commands/exports.h"
#include "base/json/write.h"
#include "core/library/assets.h"
#include "core/library/history.h"
#include "core/media/video_export.h"
#include "core/sources/apple_photos.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;

// The file name does not hold this size, so previews rendered before a change here stay in use at
// their old size.
constexpr std::uint32_t kPreviewLongSide = 1280;

// <data>/renders/<id>/v<version>_preview.mp4
fs::path preview_path(const library::Library& library, const std::string& id,
                      std::uint32_t version) {
  return library.renders_dir() / id / ("v" + std::to_string(version) + "_preview.mp4");
}

// A path the window is to play: allowed to the asset scheme, then answered.
Answer playable(const fs::path& path) {
  shell::allow_asset(path);
  return path_reply(path);
}

boost::asio::awaitable<Answer> video_file(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id]() -> CoreResult<fs::path> {
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    // Checked here because asset_where also finds photos; the other commands get this check, with
    // another message, from video_asset or export_video.
    if (asset->kind != library::Kind::video) {
      return fail(error::InvalidEdit{"this is not a video"});
    }
    return fs::path(asset->path);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  co_return playable(*path);
}

// Only looks and never renders: null means that there is no preview file yet, which is also the
// answer for a version the asset does not have.
boost::asio::awaitable<Answer> cached_video_preview(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto version = u32_arg(call, "version");
  if (!version) co_return fail(std::move(version).error());
  auto job = [library = call.state->library, id = *id,
              version = *version]() -> CoreResult<std::optional<fs::path>> {
    auto asset = library::video_asset(*library, id);
    if (!asset) return fail(std::move(asset).error());
    fs::path path = preview_path(*library, id, version);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(path));
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  if (!*path) co_return null_reply();
  co_return playable(**path);
}

// The recipe is read before the file check, so an unknown version fails before any render. A
// preview already in place is returned at once, without a progress event. Otherwise the clip is
// rendered into a partial file, which takes the final name only when the render has succeeded.
CoreResult<fs::path> make_preview_job(library::Library& library, const std::string& id,
                                      std::uint32_t version,
                                      const video::RenderProgress& progress) {
  auto asset = library::video_asset(library, id);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = library::recipe_at_version(library, id, version);
  if (!recipe) return fail(std::move(recipe).error());
  const fs::path path = preview_path(library, id, version);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(error::io_error(ec.value(), path.parent_path()));
  // The partial lies in the same folder, so the rename puts it under the final name in one step.
  // Two jobs for one version may both get here; each writes its own file and the later rename
  // wins.
  auto partial = unique_partial(path);
  if (!partial) return fail(std::move(partial).error());
  const video::VideoAsset source{asset->id, asset->path, asset->width, asset->height};
  auto rendered = video::render_video(library.root(), source, *recipe, *partial,
                                      kPreviewLongSide, false, progress);
  // A failed rename is turned into a failed render, so that the one cleanup below removes the
  // partial in both cases.
  if (rendered && ::rename(partial->c_str(), path.c_str()) != 0) {
    rendered = fail(error::io_error(errno, path));
  }
  if (!rendered) {
    ::unlink(partial->c_str());
    return fail(std::move(rendered).error());
  }
  return path;
}

boost::asio::awaitable<Answer> make_video_preview(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto version = u32_arg(call, "version");
  if (!version) co_return fail(std::move(version).error());
  auto job = [library = call.state->library, id = *id, version = *version,
              progress = video_progress(call.app, *id, "preview")] {
    return make_preview_job(*library, id, version, progress);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  co_return playable(*path);
}

boost::asio::awaitable<Answer> export_video_file(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto full_size = bool_arg(call, "fullSize");
  if (!full_size) co_return fail(std::move(full_size).error());
  auto job = [library = call.state->library, folder = call.state->export_dir, id = *id,
              full_size = *full_size, progress = video_progress(call.app, *id, "export")] {
    return export_video(*library, id, folder, full_size, progress);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  // A plain path_reply: unlike a preview, an export is not opened to the asset scheme here.
  co_return path_reply(*path);
}

boost::asio::awaitable<Answer> save_video_to_apple_photos(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto made = SaveFolder::make("lumetto-save-video-");
  if (!made) co_return fail(std::move(made).error());
  // Shared by this coroutine and both jobs, so the folder object lives until the last of them is
  // done with it.
  auto folder = std::make_shared<SaveFolder>(std::move(*made));
  auto render = [library = call.state->library, folder, id = *id,
                 progress = video_progress(call.app, *id, "export")] {
    return export_video(*library, id, folder->path(), false, progress);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(render));
  if (!path) {
    // The save job, which otherwise removes the folder, does not run after a failed render.
    folder->remove();
    co_return fail(std::move(path).error());
  }
  // Removed by the job itself, so it is gone before the answer (and when we are dropped).
  auto save = [folder, path = *path] {
    auto saved = apple_photos::save_to_photos(path, true);
    folder->remove();
    return saved;
  };
  auto saved = co_await tools::run_blocking(*call.pool, std::move(save));
  if (!saved) co_return fail(std::move(saved).error());
  // The save gives a result inside a result. Both layers must be checked, or a refusal in the
  // inner one would pass as success.
  if (!*saved) co_return fail(std::move(*saved).error());
  co_return null_reply();
}

}  // namespace

video::RenderProgress video_progress(std::shared_ptr<shell::AppHandle> app, std::string asset_id,
                                     std::string job) {
  // The last count sent lives in the closure, so each job needs a reporter of its own.
  return [app = std::move(app), asset_id = std::move(asset_id), job = std::move(job),
          last = std::uint64_t{0}](std::uint64_t done, std::uint64_t total) mutable {
    // With 1000 frames the step is 20 and events go out at 20, 40 and so on. With 40 frames the
    // division gives 0, raised to 1, so each frame is told.
    const std::uint64_t step = std::max<std::uint64_t>(total / 50, 1);
    if (done != total && done < last + step) return;
    last = done;
    std::string payload = "{\"asset_id\":";
    json::write_string(payload, asset_id);
    payload += ",\"job\":";
    json::write_string(payload, job);
    payload += ",\"done\":";
    json::write_uint(payload, done);
    payload += ",\"total\":";
    json::write_uint(payload, total);
    payload += '}';
    app->emit("video-progress", payload);
  };
}

CoreResult<fs::path> unique_partial(const fs::path& final_path) {
  std::string pattern =
      (final_path.parent_path() / (final_path.stem().string() + ".XXXXXX.partial.mp4")).string();
  // mkostemps writes the random letters over the X's in pattern, so it needs the writable buffer
  // and the exact length of the suffix, 12. It creates no folders: the parent must exist.
  // O_CLOEXEC keeps the descriptor from child processes that another thread starts meanwhile.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(std::string_view(".partial.mp4").size()),
                             O_CLOEXEC);
  if (fd < 0) return fail(error::io_error(errno, final_path.parent_path()));
  // As readable as any file the user keeps (mkostemps makes it private); copies keep it.
  ::fchmod(fd, 0644);
  ::close(fd);
  return fs::path(pattern);
}

void register_video(Registry& registry) {
  (void)registry.add("video_file", video_file);
  (void)registry.add("cached_video_preview", cached_video_preview);
  (void)registry.add("make_video_preview", make_video_preview);
  (void)registry.add("export_video_file", export_video_file);
  (void)registry.add("save_video_to_apple_photos", save_video_to_apple_photos);
}

}  // namespace lumetto::commands
