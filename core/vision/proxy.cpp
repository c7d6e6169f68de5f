/*
 * Makes and serves one reduced JPEG per asset, so that later work need not open the original
 * again. ensure_proxy creates the file if it is missing, from the photo or from a video frame, and
 * proxy_image calls it first and then answers from the library's cache or by decoding the file.
 * Errors from loading, encoding and writing are handed on to the caller.
 */
#include "core/vision/proxy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>

#include "core/edit/render/resample.h"
#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/video/frames.h"

namespace lumetto::vision {
namespace fs = std::filesystem;

namespace {

CoreResult<void> store_proxy(const fs::path& path, const render::RgbImage& picture) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(error::io_error(ec.value(), path.parent_path()));
  auto jpeg = library::encode_jpeg(picture, 93, std::nullopt);
  if (!jpeg) return fail(std::move(jpeg).error());
  return library::write_file_replacing(path, *jpeg);
}

CoreResult<render::RgbImage> photo_proxy(const library::Asset& asset) {
  auto photo = image_io::load_original_within(asset.path, kProxyLongSide);
  if (!photo) return fail(std::move(photo).error());
  render::RgbImage picture = image_io::to_rgb(std::move(photo->image));
  // The target comes from the dimensions reported with the photo, not from the loaded picture,
  // whose sides may differ from it. Resampling happens just in that case.
  const image_io::PictureSize size = proxy_size(photo->width, photo->height);
  if (size.width == picture.width && size.height == picture.height) return picture;
  return render::resize(picture, size.width, size.height, render::Filter::lanczos3);
}

// The frame a tenth of the way in, of the SDR copy when there is one.
CoreResult<render::RgbImage> video_proxy(const library::Library& library,
                                         const library::Asset& asset) {
  auto opened = video::open_video(library.root(), asset.id, asset.path);
  if (!opened) return fail(std::move(opened).error());
  // The position is in seconds: milliseconds / 1000 / 10. A clip of 30000 ms is read at 3.0 s.
  return video::read_frame(opened->tools.ffmpeg, opened->source, opened->info, kProxyLongSide,
                           static_cast<double>(opened->info.duration_ms) / 10000.0);
}

}  // namespace

fs::path render_folder(const library::Library& library, std::string_view asset_id) {
  return library.renders_dir() / asset_id;
}

fs::path proxy_path(const library::Library& library, std::string_view asset_id) {
  return render_folder(library, asset_id) / "proxy.jpg";
}

image_io::PictureSize proxy_size(std::uint32_t width, std::uint32_t height) {
  if (std::max(width, height) <= kProxyLongSide) return {width, height};
  // The smaller ratio makes both sides fit: 4000 x 3000 gives min(0.512, 0.683) = 0.512, hence
  // 2048 x 1536.
  const double scale = std::min(double{kProxyLongSide} / width, double{kProxyLongSide} / height);
  auto side = [&](std::uint32_t n) {
    // Keeps an extreme strip from losing a side: for 10000 x 1 the short side scales to 0.2048 and
    // rounds to 0, which is raised to 1.
    return static_cast<std::uint32_t>(std::max(std::round(n * scale), 1.0));
  };
  return {side(width), side(height)};
}

CoreResult<void> ensure_proxy(library::Library& library, const library::Asset& asset) {
  const fs::path path = proxy_path(library, asset.id);
  struct stat st;
  // Existence is the whole test. A proxy already on disk is kept even when the original has
  // changed since, so it must be removed for a new one to be made.
  if (::stat(path.c_str(), &st) == 0) return {};
  auto picture = asset.kind == library::Kind::video ? video_proxy(library, asset) : photo_proxy(asset);
  if (!picture) return fail(std::move(picture).error());
  return store_proxy(path, *picture);
}

CoreResult<library::SharedPicture> proxy_image(library::Library& library,
                                               const library::Asset& asset) {
  // Must come first: the identity and the read below need the file to be there.
  LUMETTO_TRY(ensure_proxy(library, asset));
  const fs::path path = proxy_path(library, asset.id);
  // Taken before the file is read, so a cached picture is never older than its key.
  const std::optional<library::FileIdentity> file = library::file_identity(path);
  if (file) {
    if (auto hit = library.proxy_cache().find(asset.id, *file)) return hit;
  }
  auto raster = image_io::read_picture(path, library.proxy_cache().spare_pixels());
  if (!raster) return fail(std::move(raster).error());
  render::RgbImage picture = image_io::to_rgb(std::move(*raster));
  // The cache key needs the file's identity. If that could not be read, the picture is still
  // returned, just not cached, and the next call decodes again.
  if (file) return library.proxy_cache().insert(asset.id, *file, std::move(picture));
  return library::SharedPicture(std::make_shared<const render::RgbImage>(std::move(picture)));
}

}  // namespace lumetto::vision
