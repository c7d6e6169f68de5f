/*
 * Answers previews through two caches, one in memory and one of JPEG files in the asset's render
 * folder. preview_of tries memory by key and change mark, then looks up the asset and its recipe
 * and passes both to render_file, which serves the stored file or calls render_asset, encodes the
 * result and writes it. render_asset runs in a fixed order: start picture, geometry, fitting to
 * the size, masks, look. A failing step ends the chain and its error goes up in the CoreResult.
 * decode_preview goes the other way, from JPEG bytes back to pixels.
 */
#include "core/media/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/edit/render/geometry.h"
#include "core/edit/render/render_recipe.h"
#include "core/edit/render/resample.h"
#include "core/library/codecs.h"
#include "core/library/history.h"
#include "core/library/jpeg_encode.h"
#include "core/media/render_masks.h"
#include "core/library/patches.h"
#include "core/library/stored_file.h"
#include "core/library/versions.h"
#include "core/video/frames.h"
#include "core/video/render.h"
#include "core/vision/proxy.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

// A render as answered, and the file it was read from or written to.
struct Rendered {
  std::vector<std::uint8_t> jpeg;
  fs::path file;
  std::optional<FileIdentity> identity;  // none when the file could not be looked at
};

// The whole file when it is a regular file that reads to its end, with the identity of the
// file read; none on any failure.
std::optional<Rendered> read_cached(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Rendered> read;
  struct stat st;
  // The open descriptor is examined, not the path, so identity and bytes belong to the same file
  // even if another one is renamed over the path meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
      // A signal may interrupt the read before any byte arrives; that is a retry. A real error or
      // an early end of file leaves done short of the size, and the file then counts as not
      // cached.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == buffer.size()) {
      read = Rendered{std::move(buffer), path, file_identity(st)};
    }
  }
  ::close(fd);
  return read;
}

// What the rendering begins from. The time stays empty for photos and is handed on to
// render_recipe.
struct Start {
  SharedPicture picture;
  std::optional<float> time;  // on the edited timeline, for videos
};

// Patches are pasted before any geometry runs, on the uncropped, unturned proxy.
CoreResult<SharedPicture> proxy_with_patches(Library& library, const Asset& asset,
                                             const edit::Recipe& recipe) {
  auto proxy = vision::proxy_image(library, asset);
  if (!proxy) return fail(std::move(proxy).error());
  return paste_patches(library, asset, std::move(*proxy), recipe.ops);
}

// The proxy when its moment (a tenth of the video) lies in the trimmed span, else a frame a
// tenth into that span.
CoreResult<Start> video_start(Library& library, const Asset& asset, const edit::Recipe& recipe) {
  // An unknown duration counts as 0, which puts the proxy's moment and the end both at 0. An
  // untrimmed video then passes the test below as 0 <= 0 <= 0 and uses the proxy.
  const double duration = asset.duration_ms ? static_cast<double>(*asset.duration_ms) / 1000 : 0;
  const double proxy_time = duration / 10;
  const video::RenderPlan span = video::plan_from_ops(recipe.ops);
  const double end = span.end ? std::min(*span.end, duration) : duration;
  if (span.start <= proxy_time && proxy_time <= end) {
    auto picture = proxy_with_patches(library, asset, recipe);
    if (!picture) return fail(std::move(picture).error());
    // Source seconds become edited seconds: the trimmed start is taken off, then the speed
    // divides. With the proxy at 1 s, a start of 0.5 and speed 2, the time is 0.25.
    return Start{std::move(*picture), static_cast<float>((proxy_time - span.start) / span.speed)};
  }
  // This tenth is in edited seconds, so reading the frame multiplies it by the speed again. A 20 s
  // video trimmed to 10..16 at speed 2 lasts 3 s edited: the tenth is 0.3 and the frame is read at
  // 10 + 2 x 0.3 = 10.6 s. A start beyond the end gives 0 here, and so the frame at the start
  // itself.
  const double tenth = std::max((end - span.start) / span.speed, 0.0) / 10;
  auto opened = video::open_video(library.root(), asset.id, asset.path);
  if (!opened) return fail(std::move(opened).error());
  auto frame = video::read_frame(opened->tools.ffmpeg, opened->source, opened->info,
                                 vision::kProxyLongSide, span.start + span.speed * tenth);
  if (!frame) return fail(std::move(frame).error());
  return Start{std::make_shared<const render::RgbImage>(std::move(*frame)),
               static_cast<float>(tenth)};
}

CoreResult<Start> starting_picture(Library& library, const Asset& asset,
                                   const edit::Recipe& recipe) {
  if (asset.kind == Kind::video) return video_start(library, asset, recipe);
  auto picture = proxy_with_patches(library, asset, recipe);
  if (!picture) return fail(std::move(picture).error());
  return Start{std::move(*picture), std::nullopt};
}

// Rounds to the nearest pixel but keeps at least one: the short side of a 6000 x 10 strip fitted
// into 64 would otherwise round to 0.
std::uint32_t scaled_side(std::uint32_t side, double factor) {
  return static_cast<std::uint32_t>(std::max(std::round(side * factor), 1.0));
}

// Inside a size x size box, keeping the proportions; never enlarged.
render::RgbImage fit_in_box(const render::RgbImage& picture, std::uint32_t size) {
  if (std::max(picture.width, picture.height) <= size) return picture;
  // The smaller ratio wins, so both sides fit: 96 x 64 into 64 gives ratios 0.67 and 1, and the
  // result is 64 x 43.
  const double factor =
      std::min(static_cast<double>(size) / picture.width, static_cast<double>(size) / picture.height);
  return render::resize(picture, scaled_side(picture.width, factor),
                        scaled_side(picture.height, factor), render::Filter::triangle);
}

// Passes a picture that already fits straight through without copying its pixels. Otherwise
// as_const names the overload above, which does the scaling.
render::RgbImage fit_in_box(render::RgbImage&& picture, std::uint32_t size) {
  if (std::max(picture.width, picture.height) <= size) return std::move(picture);
  return fit_in_box(std::as_const(picture), size);
}

// The same for a start picture; a cached proxy keeps its scaled copy, so editing the look again
// scales nothing.
render::RgbImage fit_start(Library& library, const SharedPicture& start, std::uint32_t size) {
  // The start picture is shared and const, so the caller gets a copy it may alter; the same holds
  // for the kept scaled copy below.
  if (std::max(start->width, start->height) <= size) return *start;
  ProxyCache& cache = library.proxy_cache();
  if (SharedPicture kept = cache.find_fitted(start, size)) return *kept;
  auto fitted = std::make_shared<const render::RgbImage>(fit_in_box(*start, size));
  cache.insert_fitted(start, size, fitted);
  return *fitted;
}

// The file name holds version and size but not the recipe, so the caller must pass the recipe that
// belongs to that version: a different one would be answered with the stored picture, or be stored
// in its place. The size is clamped here too because cached_render comes without passing
// preview_of.
CoreResult<Rendered> render_file(Library& library, const Asset& asset, std::uint32_t version,
                                 const edit::Recipe& recipe, std::uint32_t size) {
  size = std::clamp(size, kMinPreviewSize, kMaxPreviewSize);
  const fs::path folder = vision::render_folder(library, asset.id);
  fs::path path = folder / ("v" + std::to_string(version) + "_" + std::to_string(size) + ".jpg");
  if (auto cached = read_cached(path)) return std::move(*cached);
  auto picture = render_asset(library, asset, recipe, size);
  if (!picture) return fail(std::move(picture).error());
  auto jpeg = encode_jpeg(*picture, 85);
  if (!jpeg) return fail(std::move(jpeg).error());
  std::error_code ec;
  // Reached only after a miss and a finished render, so a failed render creates no folder. A
  // folder that already exists is no error.
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  LUMETTO_TRY(write_file_replacing(path, *jpeg));
  auto identity = file_identity(path);
  return Rendered{std::move(*jpeg), std::move(path), identity};
}

// `kind` names the variant in the memory cache's key: the same id and size of another variant
// is another picture.
template <class Fetch>
CoreResult<SharedJpeg> preview_of(Library& library, std::string_view asset_id,
                                  Where where, std::string_view kind, std::uint32_t size,
                                  Fetch recipe_and_version) {
  // Clamped before the key is built, so requests for 3000 and 5000 share one entry, such as
  // "edited/2048/p".
  size = std::clamp(size, kMinPreviewSize, kMaxPreviewSize);
  const std::string side = std::to_string(size);
  std::string key;
  key.reserve(kind.size() + side.size() + asset_id.size() + 2);
  key.append(kind).append("/").append(side).append("/").append(asset_id);
  // Taken before the lookups, so a write while they run leaves this answer unkept.
  const std::optional<ChangeMark> mark = library.change_mark();
  PreviewCache& memory = library.preview_cache();
  if (mark) {
    // A hit skips the asset lookup altogether, so it is the mark that stands for the asset still
    // being there and unchanged.
    if (SharedJpeg kept = memory.find(key, *mark)) return kept;
  }
  auto asset = asset_where(library, asset_id, where);
  if (!asset) return fail(std::move(asset).error());
  auto chosen = recipe_and_version(*asset);
  if (!chosen) return fail(std::move(chosen).error());
  auto rendered = render_file(library, *asset, chosen->second, chosen->first, size);
  if (!rendered) return fail(std::move(rendered).error());
  // From here the bytes are const and shared: the cache entry and the answer hold the same vector.
  auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(rendered->jpeg));
  // Without a mark or a file identity there is nothing to check a kept answer against later, so
  // the JPEG is answered but not kept.
  if (mark && rendered->identity) {
    memory.insert(std::move(key), *mark, std::move(rendered->file), *rendered->identity, jpeg);
  }
  return jpeg;
}

using Chosen = CoreResult<std::pair<edit::Recipe, std::uint32_t>>;

// The version comes from the asset just looked up and decides which file the render is stored
// under.
Chosen latest_of(Library& library, const Asset& asset) {
  auto recipe = latest_recipe(library, asset.id);
  if (!recipe) return fail(std::move(recipe).error());
  return std::pair{std::move(*recipe), asset.version};
}

}  // namespace

// Works on the file cache alone, with no change mark and no memory entry, and gives the caller
// bytes of its own.
CoreResult<std::vector<std::uint8_t>> cached_render(Library& library, const Asset& asset,
                                                    std::uint32_t version,
                                                    const edit::Recipe& recipe,
                                                    std::uint32_t size) {
  auto rendered = render_file(library, asset, version, recipe, size);
  if (!rendered) return fail(std::move(rendered).error());
  return std::move(rendered->jpeg);
}

CoreResult<SharedJpeg> edited_preview(Library& library, std::string_view asset_id,
                                      std::uint32_t size) {
  return preview_of(library, asset_id, Where::live, "edited", size,
                    [&](const Asset& asset) { return latest_of(library, asset); });
}

CoreResult<SharedJpeg> version_preview(Library& library, std::string_view asset_id,
                                       std::uint32_t version, std::uint32_t size) {
  // The version has to be part of the kind, since the key carries no other trace of it: versions 1
  // and 2 at one size would share an entry.
  const std::string kind = "v" + std::to_string(version);
  return preview_of(library, asset_id, Where::live, kind, size, [&](const Asset& asset) -> Chosen {
    auto recipe = recipe_at_version(library, asset.id, version);
    if (!recipe) return fail(std::move(recipe).error());
    return std::pair{std::move(*recipe), version};
  });
}

CoreResult<SharedJpeg> original_preview(Library& library, std::string_view asset_id,
                                        std::uint32_t size) {
  // Version 0 shares its v0 file with edited_preview of an unedited asset, though each has its own
  // memory entry.
  return preview_of(library, asset_id, Where::live, "original", size,
                    [](const Asset&) -> Chosen { return std::pair{edit::Recipe{}, 0u}; });
}

CoreResult<SharedJpeg> trashed_preview(Library& library, std::string_view asset_id,
                                       std::uint32_t size) {
  // Recipe and file are the same as for the edited preview, but the kind must differ: under a
  // shared key, a live asset's kept answer would be found here instead of AssetNotFound.
  return preview_of(library, asset_id, Where::trashed, "trashed", size,
                    [&](const Asset& asset) { return latest_of(library, asset); });
}

// Takes the size as given; clamping is left to render_file.
CoreResult<render::RgbImage> render_asset(Library& library, const Asset& asset,
                                          const edit::Recipe& recipe, std::uint32_t size) {
  auto start = starting_picture(library, asset, recipe);
  if (!start) return fail(std::move(start).error());
  const render::RgbImage& source = *start->picture;
  const geometry::Geometry geometry = geometry::fold_geometry(recipe.ops);
  // Copied now because source refers into the start picture, which is released before the masks
  // need these sides.
  const std::uint32_t start_width = source.width, start_height = source.height;
  // Most recipes leave the geometry alone: the start picture is then scaled as it is.
  std::uint32_t edited_width = std::max(source.width, 1u);
  render::RgbImage picture;
  if (geometry.is_identity()) {
    picture = fit_start(library, start->picture, size);
  } else {
    // Geometry runs before the scaling, so a crop keeps the start picture's own pixels: half of a
    // 2048 wide picture fitted into 1024 is not scaled at all.
    render::RgbImage reframed = geometry::apply_geometry(source, geometry);
    edited_width = std::max(reframed.width, 1u);
    picture = fit_in_box(std::move(reframed), size);
  }
  start->picture.reset();  // a picture of its own (a video frame, pasted patches) goes now

  // An odd number of quarter turns swaps the sides, so the crop window is computed on the asset's
  // full size as turned: 6000 x 4000 turned once is 4000 x 6000.
  const bool turned = geometry.quarter_turns % 2 == 1;
  const geometry::Window full = geometry::crop_rect(geometry, turned ? asset.height : asset.width,
                                                    turned ? asset.width : asset.height);
  const std::uint32_t full_width = std::max(full.width, 1u);

  // Masks are asked for at the uncropped start picture's sides, shrunk as much as the edited frame
  // was. A 2000 wide start cropped to 1000 and fitted to 500 gives 0.5, so masks 1000 wide.
  const double factor = static_cast<double>(picture.width) / edited_width;
  auto masks = resolve_masks(library, asset, recipe, scaled_side(start_width, factor),
                             scaled_side(start_height, factor));
  if (!masks) return fail(std::move(masks).error());
  // Preview pixels per full-size pixel of the edited frame: 1500 pixels showing an uncropped width
  // of 6000 give 0.25.
  const float scale = static_cast<float>(picture.width) / static_cast<float>(full_width);
  return render::render_recipe(std::move(picture), recipe, 0, start->time, *masks, scale);
}

CoreResult<render::RgbImage> decode_preview(std::span<const std::uint8_t> jpeg) {
  // fmemopen refuses an empty buffer; an empty file is damaged like any other.
  if (jpeg.empty()) return fail(ImageError{"the preview file is empty"});
  // The stream reads the caller's bytes in place. Mode "rb" writes nothing, which makes the
  // const_cast harmless, and fclose runs on every way out.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      ::fmemopen(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), "rb"), std::fclose);
  if (!file) return fail(ImageError{"cannot read the preview from memory"});
  auto decoded = image_io::decode_jpeg(file.get());
  if (!decoded) return fail(std::move(decoded).error());
  return image_io::to_rgb(std::move(decoded->image));
}

}  // namespace lumetto::library
