/*
 * Answers the photo export commands with coroutines that read their arguments first, hand the slow
 * work to the blocking pool, and reply with a path, a list of scales or null. Exports go to the
 * export folder held in the app state, while a save into Photos renders the JPEG in one pool job
 * and stages it in a temporary SaveFolder in a second. An enlarged export first makes its model
 * ready, sending progress events to the window, and then renders. A bad argument or a failed job
 * ends the command with that error as its answer.
 */
#include "app/commands/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error/utf8.h"
#include "base/json/write.h"
#include "core/library/assets.h"
#include "core/media/exports.h"
#include "core/media/upscale.h"
#include "core/sources/apple_photos.h"
#include "core/vision/models.h"
#include "mcp/notifier.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kExportQuality = 90;
constexpr std::uint8_t kPhotosQuality = 92;
constexpr std::uint8_t kUpscaleQuality = 92;

// Writes the bytes to a new file (created exclusively, never through a link); the system's
// description of the error on failure.
Result<void, std::string> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A name that already exists fails here and its file is left untouched. Mode 0600 keeps the file
  // to this user, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  std::size_t written = 0;
  // One write may take only part of the bytes, so the loop goes on from what was written. An empty
  // span skips it and leaves an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is kept before close, which may overwrite errno. A write that returns 0 sets no
      // errno, so EIO stands in for it.
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(std::string(std::strerror(saved)));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(std::string(std::strerror(errno)));
  return {};
}

boost::asio::awaitable<Answer> export_asset(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // The job runs on a pool thread, so it holds its own copies of the library handle, folder and id
  // rather than references into the coroutine.
  auto job = [library = call.state->library, folder = call.state->export_dir, id = *id] {
    return library::export_photo(*library, id, folder, kExportQuality);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  co_return path_reply(*path);
}

boost::asio::awaitable<Answer> export_cutout(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, folder = call.state->export_dir, id = *id] {
    return library::export_cutout(*library, id, folder);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  co_return path_reply(*path);
}

// The JPEG staged in a folder of its own, handed to Photos, the folder removed either way.
Result<void, std::string> save_jpeg_to_photos(const library::EditedJpeg& jpeg) {
  auto folder = SaveFolder::make("lumetto-save-");
  if (!folder) return fail(std::move(folder).error());
  const fs::path file = folder->path() / jpeg.name;
  auto written = write_new_file(file, jpeg.bytes);
  // Returning here, as after the hand-over below, destroys `folder`, and its destructor removes
  // the staged file. The file therefore exists for the whole call into Photos.
  if (!written) return written;
  return apple_photos::save_to_photos(file, false);
}

boost::asio::awaitable<Answer> save_to_apple_photos(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto render = [library = call.state->library, id = *id] {
    return library::edited_jpeg(*library, id, kPhotosQuality);
  };
  auto jpeg = co_await tools::run_blocking(*call.pool, std::move(render));
  if (!jpeg) co_return fail(std::move(jpeg).error());
  auto save = [jpeg = std::move(*jpeg)] { return save_jpeg_to_photos(jpeg); };
  auto saved = co_await tools::run_blocking(*call.pool, std::move(save));
  if (!saved) co_return fail(std::move(saved).error());
  // Two layers of result: the outer one is run_blocking's, the inner one is what
  // save_jpeg_to_photos returned. Checking only the outer one would answer success for a refused
  // save.
  if (!*saved) co_return fail(std::move(*saved).error());
  co_return null_reply();
}

boost::asio::awaitable<Answer> upscale_choices(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
    return library::asset_where(*library, id, library::Where::live);
  };
  auto asset = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!asset) co_return fail(std::move(asset).error());
  // A video gets an empty list rather than an error, so the caller simply has no scale to offer.
  if (asset->kind == library::Kind::video) co_return json_reply(std::string("[]"));
  // The library stores the edited frame's size with the latest version: the stored size
  // turned, straightened and cropped.
  const auto scales = upscale_scales(std::max(asset->edited_width, asset->edited_height));
  co_return json_reply(nlohmann::json(scales));
}

// Runs whole on a pool thread. The scale is not checked before the model is installed, so a scale
// that the upscale module refuses, such as 3, still leaves the model ready.
CoreResult<fs::path> export_upscaled_job(library::Library& library,
                                         const std::shared_ptr<shell::AppHandle>& app,
                                         const std::string& id, const fs::path& folder,
                                         std::uint32_t scale) {
  // The sink owns a share of the app handle and reports success whatever emit does.
  const notifier::EventSink sink = [app](std::string_view event, std::string_view payload) {
    app->emit(event, payload);
    return Result<void, std::string>{};
  };
  // The store takes the model lock itself, and only while it makes the model ready.
  auto model = models::install_model(library, upscale::kUpscaleModel,
                                     [&sink](std::uint64_t done, std::uint64_t total) {
                                       (void)emit_model_progress(sink, upscale::kUpscaleModel,
                                                                 done, total);
                                     });
  if (!model) return fail(std::move(model).error());
  return upscale::export_upscaled(library, id, folder, scale, kUpscaleQuality);
}

boost::asio::awaitable<Answer> export_upscaled(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto scale = u32_arg(call, "scale");
  if (!scale) co_return fail(std::move(scale).error());
  auto job = [library = call.state->library, app = call.app, folder = call.state->export_dir,
              id = *id, scale = *scale] {
    return export_upscaled_job(*library, app, id, folder, scale);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  co_return path_reply(*path);
}

}  // namespace

Answer path_reply(const fs::path& path) {
  if (!utf8::is_valid(path.native())) {
    return fail(std::string("JSON error: path contains invalid UTF-8 characters"));
  }
  std::string out;
  json::write_string(out, path.native());
  return json_reply(std::move(out));
}

Result<SaveFolder, std::string> SaveFolder::make(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; an unset, empty or relative one gives /tmp.
  const fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  // mkdtemp needs a writable string ending in six X and puts the chosen name into it, so `pattern`
  // is the real path afterwards. With process 4242 and the prefix "lumetto-save-" it starts as
  // "/tmp/lumetto-save-4242-XXXXXX".
  std::string pattern =
      (base / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string(std::strerror(errno)));
  return SaveFolder(fs::path(pattern));
}

// The source is marked as removed, so its destructor leaves the folder to the new owner. The new
// value takes over the old flag, so a folder already removed is not removed again.
SaveFolder::SaveFolder(SaveFolder&& other) noexcept
    : path_(std::move(other.path_)), removed_(other.removed_.exchange(true)) {}

void SaveFolder::remove() {
  // The exchange lets exactly one caller through, even when an explicit call and the destructor
  // follow each other.
  if (removed_.exchange(true) || path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::uint32_t> upscale_scales(std::uint64_t long_side) {
  std::vector<std::uint32_t> scales;
  for (const std::uint32_t s : {2u, 4u}) {
    // The product is taken in 64 bits, so a huge side cannot wrap round to a small one. With the
    // limit of 8192, a side of 2048 gives 2 and 4 (4 × 2048 = 8192), 2049 gives only 2, and 4097
    // gives none.
    if (s * long_side <= upscale::kLongestSide) scales.push_back(s);
  }
  return scales;
}

void register_exports(Registry& registry) {
  (void)registry.add("export_asset", export_asset);
  (void)registry.add("export_cutout", export_cutout);
  (void)registry.add("save_to_apple_photos", save_to_apple_photos);
  (void)registry.add("upscale_choices", upscale_choices);
  (void)registry.add("export_upscaled", export_upscaled);
}

}  // namespace lumetto::commands
