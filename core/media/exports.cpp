/*
 * Turns a live photo and its latest recipe into full-size output: a picture, a JPEG in memory, or
 * a JPEG or PNG in a folder. Functions given an asset id look it up and refuse videos first, then
 * go through render_full, which takes its share of the pixel budget before it decodes. The JPEG
 * route adds the encoding and then detail::write_export; the cut-out route makes its mask first
 * and renders the recipe without background operations. The folder is made only once the picture
 * is rendered, so a failed render does not create one.
 */
#include "core/media/exports.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/edit/render/geometry.h"
#include "core/edit/render/render_recipe.h"
#include "core/library/assets.h"
#include "core/library/exif.h"
#include "core/library/jpeg_encode.h"
#include "core/media/render_masks.h"
#include "core/library/patches.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/versions.h"
#include "core/vision/masks.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

// A full render's peak beside its pixel count: the original as decoded and pasted, the
// geometry's copy and the look's working rows (about 6 measured on a 121 MP export).
constexpr std::uint64_t kFullRenderBytesPerPixel = 7;

// The size is the one before crop and turn, which export_cutout needs to transform its mask. The
// lease travels with the picture so that its share of the budget stays taken while the picture is
// in use.
struct RenderedOriginal {
  render::RgbImage picture;
  std::optional<std::vector<std::uint8_t>> exif;
  std::uint32_t width = 0, height = 0;  // of the upright original
  render::PixelLease lease;
};

// The original with its patches, masks, geometry and look at scale 1.
CoreResult<RenderedOriginal> render_full(Library& library, const Asset& asset, const edit::Recipe& recipe) {
  // A local until the result is built, so a step that fails on the way drops the lease on return.
  render::PixelLease lease = take_full_render(asset);
  auto photo = image_io::load_original(asset.path);
  if (!photo) return fail(std::move(photo).error());
  render::RgbImage picture = image_io::to_rgb(std::move(photo->image));  // no copy of the photo
  photo->image.data = {};  // a picture that needed converting is held once
  // Patches go in before the geometry, so the size recorded below is still that of the uncropped,
  // unturned picture, and the masks are resolved against it.
  auto pasted = paste_patches(library, asset, std::move(picture), recipe.ops);
  if (!pasted) return fail(std::move(pasted).error());
  RenderedOriginal out{{}, std::move(photo->exif), pasted->width, pasted->height, std::move(lease)};
  auto masks = resolve_masks(library, asset, recipe, out.width, out.height);
  if (!masks) return fail(std::move(masks).error());
  // Returns a second full-size picture; the source is emptied right after, so that both are not
  // held during the look.
  render::RgbImage edited = geometry::apply_geometry(*pasted, recipe.ops);
  *pasted = {};
  out.picture = render::render_recipe(std::move(edited), recipe, 0, std::nullopt, *masks, 1);
  return out;
}

// The caller supplies the refusal text because saving and cutting out turn a video away in
// different words. A failed lookup passes through unchanged.
CoreResult<Asset> live_photo(Library& library, std::string_view asset_id,
                             std::string_view video_refusal) {
  auto asset = asset_where(library, asset_id, Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == Kind::video) return fail(error::InvalidEdit{std::string(video_refusal)});
  return asset;
}

CoreResult<Asset> live_still(Library& library, std::string_view asset_id) {
  return live_photo(library, asset_id,
                    "this is a video; saving or sharing videos is not available yet");
}

// Takes the row its caller already looked up, so the path, the size and the name all come from one
// reading of the asset.
CoreResult<FullRender> full_render_of(Library& library, const Asset& asset) {
  auto recipe = latest_recipe(library, asset.id);
  if (!recipe) return fail(std::move(recipe).error());
  auto rendered = render_full(library, asset, *recipe);
  if (!rendered) return fail(std::move(rendered).error());
  return FullRender{std::move(rendered->picture), std::move(rendered->exif),
                    file_stem(asset.file_name), std::move(rendered->lease)};
}

// The full render, with its lease, lives only inside this call; the answer holds just the encoded
// bytes and the name.
CoreResult<EditedJpeg> edited_jpeg_of(Library& library, const Asset& asset, std::uint8_t quality) {
  auto full = full_render_of(library, asset);
  if (!full) return fail(std::move(full).error());
  std::optional<std::vector<std::uint8_t>> block;
  // Uses the size after the geometry: a 4000 × 3000 photo turned once is described as 3000 × 4000.
  // An original without a block gives a JPEG without one.
  if (full->exif) block = exif::export_block(*full->exif, full->picture.width, full->picture.height);
  // Out-of-range quality is moved to the nearest end: 0 becomes 1 and 200 becomes 100.
  auto bytes = encode_jpeg(full->picture, std::clamp<int>(quality, 1, 100), std::move(block));
  if (!bytes) return fail(std::move(bytes).error());
  return EditedJpeg{std::move(*bytes), full->stem + "_lumetto.jpg"};
}

// Makes missing parents too, and a folder that already exists is no error. The error_code form
// reports failure as a result instead of throwing.
CoreResult<void> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  return {};
}

}  // namespace

render::PixelLease take_full_render(const Asset& asset) {
  // Widened before multiplying, since 70000 × 70000 overflows 32 bits. An 11000 × 11000 photo
  // takes 121 million × 7 = 847 million bytes; a zero width or height makes the product 0 and
  // selects the fallback.
  const std::uint64_t pixels = std::uint64_t{asset.width} * asset.height;
  // A row without its size is taken at the decode cap.
  return render::take_pixels(pixels > 0 ? pixels * kFullRenderBytesPerPixel
                                        : image_io::kMaxDecodedBytes * 2);
}

// Drops any folder part first, then cuts at the last dot: "a.b.jpg" gives "a.b". The cut is made
// on the raw bytes, before invalid UTF-8 is replaced.
std::string file_stem(std::string_view file_name) {
  const std::string name = fs::path(file_name).filename().string();
  const std::size_t dot = name.rfind('.');
  return error::lossy_utf8(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

CoreResult<FullRender> render_edited_full(Library& library, std::string_view asset_id) {
  auto asset = live_still(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  return full_render_of(library, *asset);
}

CoreResult<EditedJpeg> edited_jpeg(Library& library, std::string_view asset_id,
                                   std::uint8_t quality) {
  auto asset = live_still(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  return edited_jpeg_of(library, *asset, quality);
}

CoreResult<fs::path> detail::write_export(const fs::path& folder, const EditedJpeg& jpeg,
                                          const fs::path& original) {
  // Relies on the name ending in ".jpg", as edited_jpeg_of builds it; numbered puts the extension
  // back after the number.
  const std::string base = jpeg.name.substr(0, jpeg.name.size() - 4);  // without ".jpg"
  auto file = ExportFile::create(folder, ".jpg");
  if (!file) return fail(std::move(file).error());
  LUMETTO_TRY(file->write(jpeg.bytes));
  // The numbered name is taken only here, after the bytes are written. The original's path goes
  // along so that it can be refused as a target.
  return file->publish(numbered(base, ".jpg"), original);
}

// Looks the asset up itself instead of calling edited_jpeg, because the last step also needs the
// original's path.
CoreResult<fs::path> export_photo(Library& library, std::string_view asset_id,
                                  const fs::path& folder, std::uint8_t quality) {
  auto asset = live_still(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  auto jpeg = edited_jpeg_of(library, *asset, quality);
  if (!jpeg) return fail(std::move(jpeg).error());
  LUMETTO_TRY(make_folder(folder));
  return detail::write_export(folder, *jpeg, asset->path);
}

CoreResult<fs::path> export_cutout(Library& library, std::string_view asset_id,
                                   const fs::path& folder) {
  auto asset = live_photo(library, asset_id, "only a photo can be cut out");
  if (!asset) return fail(std::move(asset).error());
  auto recipe = latest_recipe(library, asset->id);
  if (!recipe) return fail(std::move(recipe).error());
  // Worked out from the recipe as stored, so it has to come before the erase below.
  auto front = vision::cutout_mask(library, *asset, recipe->ops);
  if (!front) return fail(std::move(front).error());
  // With these operations left in, the render would already have changed the background that the
  // alpha is meant to hide.
  std::erase_if(recipe->ops,
                [](const edit::EditOp& op) { return op.get_if<edit::EditOp::Background>(); });

  auto rendered = render_full(library, *asset, *recipe);
  if (!rendered) return fail(std::move(rendered).error());
  // The mask goes through the same operations as the picture, starting from the size before them,
  // so that the two line up pixel for pixel.
  const render::Mask alpha =
      geometry::transform_mask(*front, rendered->width, rendered->height, recipe->ops);

  LUMETTO_TRY(make_folder(folder));
  auto png = image_io::png_bytes(rendered->picture, alpha);
  if (!png) return fail(std::move(png).error());
  *rendered = {};
  // Every failure of the PNG file is the PNG writer's.
  auto as_image = [](const CoreError& e) { return ImageError{error::source(e).value_or("")}; };
  // From here on errors are turned into ImageError, keeping only their source text; a folder that
  // could not be made has already returned its own I/O error.
  auto file = ExportFile::create(folder, ".png");
  if (!file) return fail(as_image(file.error()));
  if (auto written = file->write(*png); !written) return fail(as_image(written.error()));
  auto path = file->publish(numbered(file_stem(asset->file_name) + "_cutout", ".png"));
  if (!path) return fail(as_image(path.error()));
  return path;
}

}  // namespace lumetto::library
