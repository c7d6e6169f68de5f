/*
 * Makes a photo draft's picture and hands it to the post folder, the desktop's URL opener or the
 * share sheet. Each command is a coroutine that reads its arguments first and then sends the slow
 * work to the blocking pool as a job holding its own captures. The jobs meet in make_post_image,
 * which checks, renders, fits, encodes and writes, and marks the draft prepared last. The jobs
 * send the window event themselves, from the pool's thread, once a draft has been marked.
 */
#include "app/commands/post_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "app/commands/exports.h"
#include "app/commands/share_staging.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/exif.h"
#include "core/library/fit.h"
#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/media/exports.h"
#include "core/publish/destination.h"
#include "core/publish/drafts/drafts.h"
#include "core/publish/specs.h"
#include "mcp/blocking.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;

// Highest first, because encode_within takes the first quality that fits; with 70 in front, a
// picture that fits at 92 would still go out at 70.
constexpr std::array<int, 5> kQualities = {92, 86, 80, 74, 70};
// A side of 65 may still shrink, to 59 (58.5 rounded up); a side of 64 ends the attempts.
constexpr std::uint32_t kSmallestStep = 65;  // both sides, to shrink once more
constexpr std::string_view kNothingToShare = "공유할 사진이 없어요";

// 0.9 of a side, halves away from zero, at least 1.
std::uint32_t shrunk(std::uint32_t side) {
  // 200 gives 180 and 65 gives 59. A side of 1 stays 1, as 0.9 rounds back up.
  return static_cast<std::uint32_t>(std::max<long>(1, std::lround(0.9 * side)));
}

// The name without number or extension. The feed is the unmarked case: IMG_0001 gives
// IMG_0001_instagram for the feed and IMG_0001_instagram_story for a story.
std::string post_file_base(std::string_view stem, const publish::PostDraft& draft) {
  std::string base(stem);
  base += '_';
  base += publish::platform_name(draft.platform);
  if (draft.placement != publish::Placement::feed) {
    base += '_';
    base += publish::placement_name(draft.placement);
  }
  return base;
}

// The payload is the JSON text null, so a listener learns that posts changed but not which ones.
// It is emitted from pool threads.
void announce_posts(shell::AppHandle& app) { app.emit("posts-changed", "null"); }

std::string text_of(const CoreError& error) { return error::core_error_text(error); }

fs::path post_folder(const app::AppState& state) { return state.export_dir / kPostFolder; }

// A job's own failure text, or the failure text it gave back.
template <class T>
Result<T, std::string> flatten(Result<Result<T, std::string>, std::string> outcome) {
  // The outer failure means the job gave no result at all; the inner result passes through as it
  // is, picture or failure text.
  if (!outcome) return fail(std::move(outcome).error());
  return std::move(*outcome);
}

boost::asio::awaitable<Answer> save_post_image(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // The export folder is read here, before the job leaves for the pool, so the job never touches
  // the state itself.
  auto job = [library = call.state->library, app = call.app, folder = post_folder(*call.state),
              id = std::move(*id)]() -> CoreResult<fs::path> {
    auto path = make_post_image(*library, folder, id);
    if (!path) return fail(std::move(path).error());
    // Reached only after the draft was marked; a failed picture sends no event from here.
    announce_posts(*app);
    return std::move(*path);
  };
  auto path = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!path) co_return fail(std::move(path).error());
  co_return path_reply(*path);
}

// The opener runs on the pool too: it may start a program.
boost::asio::awaitable<Answer> open_post_destination(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // The failure type is text because the opener already answers in text; the core errors are
  // turned into text to match, and flatten then joins the two layers.
  auto job = [library = call.state->library, app = call.app, folder = post_folder(*call.state),
              id = std::move(*id)]() -> Result<fs::path, std::string> {
    auto draft = publish::get_post(*library, id);
    if (!draft) return fail(text_of(draft.error()));
    auto path = make_post_image(*library, folder, id);
    if (!path) return fail(text_of(path.error()));
    // For X, the caption "a b" with the hashtag c becomes text=a%20b%0A%0A%23c. Instagram's
    // address carries no text.
    const std::string url = publish::destination_url(
        draft->platform, publish::text_as_posted(draft->body.caption, draft->body.hashtags));
    auto opened = app->open_url(url);
    announce_posts(*app);  // the draft is prepared whatever the opener answered
    if (!opened) return fail(std::move(opened).error());
    return std::move(*path);
  };
  auto path = flatten(co_await tools::run_blocking(*call.pool, std::move(job)));
  if (!path) co_return fail(std::move(path).error());
  co_return path_reply(*path);
}

std::uint64_t nanoseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 counts below zero, which the unsigned result cannot hold, so it
  // becomes 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The pictures, in the order of the ids, in a new folder of their own under the share
// staging folder. The first failure ends the run; what was made before it stays.
Result<std::vector<fs::path>, std::string> make_shared_images(library::Library& library,
                                                              shell::AppHandle& app,
                                                              const std::vector<std::string>& ids) {
  auto staging = share::staging_dir();
  if (!staging) return fail(std::move(staging).error());
  // Two runs that read the same nanosecond get the same name; the second one's mkdir then fails,
  // and its share with it.
  const fs::path folder = *staging / std::to_string(nanoseconds_now());
  // Made exclusively: a folder someone else put there first is never written into.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(text_of(error::io_error(errno, folder)));
  std::vector<fs::path> paths;
  for (const std::string& id : ids) {
    auto path = make_post_image(library, folder, id);
    if (!path) {
      // Pictures made before the failure have already marked their drafts. When the first id fails
      // nothing was marked, so there is no event.
      if (!paths.empty()) announce_posts(app);
      return fail(text_of(path.error()));
    }
    paths.push_back(std::move(*path));
  }
  announce_posts(app);
  return paths;
}

boost::asio::awaitable<Answer> share_post_images(Call call, std::vector<std::string> ids) {
  // Refused before the job starts, as an empty list would otherwise leave an empty staging folder
  // and open a share of nothing.
  if (ids.empty()) co_return fail(std::string(kNothingToShare));
  auto job = [library = call.state->library, app = call.app, ids = std::move(ids)] {
    return make_shared_images(*library, *app, ids);
  };
  auto paths = flatten(co_await tools::run_blocking(*call.pool, std::move(job)));
  if (!paths) co_return fail(std::move(paths).error());
  // Runs after the job has come back, outside the pool. By now the files are written and the event
  // is sent, so a refusal here undoes neither.
  auto shared = call.app->share_files(std::move(*paths));
  if (!shared) co_return fail(std::move(shared).error());
  co_return null_reply();
}

boost::asio::awaitable<Answer> share_post(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // The id is taken out before the call is moved on; a single post is then shared as a list of
  // one.
  std::vector<std::string> ids{std::move(*id)};
  co_return co_await share_post_images(std::move(call), std::move(ids));
}

boost::asio::awaitable<Answer> share_posts(Call call) {
  auto ids = strings_arg(call, "ids");
  if (!ids) co_return fail(std::move(ids).error());
  std::vector<std::string> list = std::move(*ids);
  co_return co_await share_post_images(std::move(call), std::move(list));
}

}  // namespace

CoreResult<detail::PostJpeg> detail::encode_within(
    render::RgbImage picture, const std::optional<std::vector<std::uint8_t>>& exif,
    std::uint64_t max_bytes) {
  while (true) {
    // Built anew for each size because the block states the picture's own width and height. It
    // stays empty when there is no original block or export_block gives none.
    std::optional<std::vector<std::uint8_t>> block;
    if (exif) block = exif::export_block(*exif, picture.width, picture.height, exif::Gps::drop);
    for (const int quality : kQualities) {
      auto bytes = library::encode_jpeg(picture, quality, block);
      if (!bytes) return fail(std::move(bytes).error());
      // The limit itself still fits, and the Exif block counts towards the size.
      if (bytes->size() <= max_bytes) {
        return PostJpeg{std::move(*bytes), quality, picture.width, picture.height};
      }
    }
    // One short side is enough to stop: 60 x 2000 gets its five encodes and then fails, however
    // long the other side is.
    if (picture.width < kSmallestStep || picture.height < kSmallestStep) {
      return fail(error::InvalidPost{"the photo cannot be made to fit in " + std::to_string(max_bytes) +
                               " bytes"});
    }
    // Each step starts from the last size, not the first: 200, 180, 162. Every pass is smaller, so
    // the loop ends.
    picture = render::resize(picture, shrunk(picture.width), shrunk(picture.height),
                             render::Filter::lanczos3);
  }
}

CoreResult<fs::path> make_post_image(library::Library& library, const fs::path& folder,
                                     std::string_view draft_id) {
  auto draft = publish::get_post(library, draft_id);
  if (!draft) return fail(std::move(draft).error());
  auto asset = library::asset_where(library, draft->asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  // Refused from the asset's kind alone, before the costly render.
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidPost{"this draft is a video; its file is made with post_video"});
  }
  auto spec = publish::spec_for(draft->platform, draft->placement);
  if (!spec) return fail(std::move(spec).error());
  auto full = library::render_edited_full(library, asset->id);
  if (!full) return fail(std::move(full).error());
  LUMETTO_TRY(publish::check_shape(*spec, draft->body.aspect, draft->body.fit));
  auto fitted = library::fit_image(full->picture, draft->body.aspect, draft->body.fit,
                                   spec->max_width, spec->max_height);
  if (!fitted) return fail(std::move(fitted).error());
  full->picture = {};  // a 24 MP render is not held through the encodes
  auto jpeg = detail::encode_within(std::move(*fitted), full->exif, spec->max_bytes);
  if (!jpeg) return fail(std::move(jpeg).error());

  std::error_code made;
  // Made only after the encode has succeeded, so a refused draft leaves no empty folder behind. A
  // folder that already exists, as for a share, is no error.
  fs::create_directories(folder, made);
  if (made) return fail(error::io_error(made.value(), folder));
  auto file = library::ExportFile::create(folder, ".jpg");
  if (!file) return fail(std::move(file).error());
  LUMETTO_TRY(file->write(jpeg->bytes));
  // The final name is given only once all the bytes are written; numbered offers the next name
  // when one is taken, such as IMG_0001_instagram_2.jpg.
  auto path = file->publish(library::numbered(post_file_base(full->stem, *draft), ".jpg"));
  if (!path) return fail(std::move(path).error());
  // Last, so a draft is never marked without its file. If the marking fails, the caller gets the
  // error although the file already has its name.
  LUMETTO_TRY(publish::mark_prepared(library, draft_id));
  return std::move(*path);
}

void register_post_images(Registry& registry) {
  (void)registry.add("save_post_image", &save_post_image);
  (void)registry.add("open_post_destination", &open_post_destination);
  (void)registry.add("share_post", &share_post);
  (void)registry.add("share_posts", &share_posts);
}

}  // namespace lumetto::commands
