/*
 * Erases a part of a photo by having the helper fill a cropped region and storing the result as a
 * patch with alpha; the photo file itself is only read. erase turns the target into a widened soft
 * mask, cuts a region around it, passes both to inpaint, and stores the patch with store_patch.
 * The rectangle it returns is in fractions of the photo, so it holds even when the patch has fewer
 * pixels than the region.
 */
#include "core/vision/erase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "core/edit/merge.h"
#include "core/edit/render/box_blur.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/pixel_budget.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/patches.h"
#include "core/library/picture_file.h"
#include "core/library/uuid.h"
#include "core/vision/masks.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"

namespace lumetto::erase {
namespace fs = std::filesystem;

namespace {

// Longest side, in pixels, of a region handed to the helper; a larger one is scaled down first.
constexpr std::uint32_t kLongestRegion = 2048;
// The photo in RGB beside the full-size masks of the part and of its spread.
constexpr std::uint64_t kEraseBytesPerPixel = 6;

std::uint64_t download_bytes(const models::ModelSpec& spec) {
  std::uint64_t total = 0;
  for (const models::ModelFile& file : spec.files) total += file.size;
  return total;
}

// The square of 2.2 times the part's long side (at least 64), clamped to the photo and moved
// inside it.
Bounds region_around(const Bounds& part, std::uint32_t width, std::uint32_t height) {
  // A part 100 pixels long gives a side of 220. In a 200x40 photo, a tiny part centred at x 190
  // gets the minimum of 64, cut to 64x40; left would be 158 but is held to 200 - 64 = 136. The
  // sizes are capped before these subtractions, which are unsigned and would wrap otherwise.
  const std::uint32_t longest = std::max(part.width(), part.height());
  const auto side = static_cast<std::uint32_t>(std::max(longest * 2.2, 64.0));
  const std::uint32_t region_width = std::min(side, width);
  const std::uint32_t region_height = std::min(side, height);
  const std::uint32_t cx = (part.left + part.right) / 2, cy = (part.top + part.bottom) / 2;
  const std::uint32_t half_width = region_width / 2, half_height = region_height / 2;
  const std::uint32_t left =
      std::min(cx > half_width ? cx - half_width : 0, width - region_width);
  const std::uint32_t top =
      std::min(cy > half_height ? cy - half_height : 0, height - region_height);
  return {left, top, left + region_width, top + region_height};
}

geometry::Window window_of(const Bounds& b) { return {b.left, b.top, b.width(), b.height()}; }

}  // namespace

// The low threshold is what widens the mask: the first blur carries strong values outward, and a
// pixel that receives just 13 of 255 becomes fully covered. Values that blur to 12 or less vanish,
// so a faint mask can come out empty. The second blur gives the hard shape a soft edge.
render::Mask spread_mask(const render::Mask& mask, std::uint32_t grow, std::uint32_t soft) {
  render::Mask hard = overlay::blur_mask(mask, grow);
  for (std::uint8_t& v : hard.values) v = v > 12 ? 255 : 0;
  return overlay::blur_mask(hard, soft);
}

// Turns origin and size into exclusive edges: non-zero values at (7, 4) and (12, 6) give {7, 4,
// 13, 7}.
std::optional<Bounds> mask_bounds(const render::Mask& mask) {
  const geometry::Window w = render::nonzero_window(mask);
  if (w.width == 0 || w.height == 0) return std::nullopt;
  return Bounds{w.x, w.y, w.x + w.width, w.y + w.height};
}

fs::path patches_dir(const fs::path& root, std::string_view asset_id) {
  return root / "patches" / asset_id;
}

float round5(double value) { return static_cast<float>(std::round(value * 100000.0) / 100000.0); }

// Each value is rounded by itself: a 64-pixel height in a 150-pixel photo is 0.426667 and becomes
// 0.42667.
edit::Rect fraction_rect(const Bounds& region, std::uint32_t width, std::uint32_t height) {
  const double w = width, h = height;
  return {round5(region.left / w), round5(region.top / h), round5(region.width() / w),
          round5(region.height() / h)};
}

CoreResult<std::string> store_patch(const fs::path& root, std::string_view asset_id,
                                    const Patch& patch) {
  const fs::path folder = patches_dir(root, asset_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  // A fresh name for each patch keeps those that earlier erase operations refer to from being
  // overwritten. The caller gets the name without its folder.
  std::string name = library::new_uuid_v4() + ".png";
  LUMETTO_TRY(image_io::save_png(folder / name, patch.color, patch.alpha));
  return name;
}

CoreResult<Patch> inpaint(const render::RgbImage& region, const fs::path& work,
                          const render::Mask& region_mask, const fs::path& compiled_model) {
  const fs::path image = work / "image.png", mask = work / "mask.png", filled = work / "filled.png";
  LUMETTO_TRY(image_io::save_png(image, region, image_io::PngUse::working));
  // The model gets a hard mask; the soft one becomes the patch's alpha.
  render::Mask hard = region_mask;
  // Even the faintest edge value becomes 255 for the model, while region_mask keeps its soft
  // values.
  for (std::uint8_t& v : hard.values) v = v ? 255 : 0;
  LUMETTO_TRY(image_io::save_png(mask, hard, image_io::PngUse::working));
  auto answer =
      vision::run_helper({"inpaint", image.string(), mask.string(), compiled_model.string(),
                          filled.string()});
  if (!answer) return fail(std::move(answer).error());
  if (!answer->done) return fail(vision::failed_answer(std::move(*answer)));
  auto raster = image_io::decode_with_limits(filled);
  if (!raster) return fail(std::move(raster).error());
  // Colour and alpha must match pixel for pixel, and the alpha has the region's size.
  if (raster->width != region.width || raster->height != region.height) {
    return fail(ImageError{"the filled picture is " + std::to_string(raster->width) + "x" +
                           std::to_string(raster->height) + ", not the region's " +
                           std::to_string(region.width) + "x" + std::to_string(region.height)});
  }
  return Patch{image_io::to_rgb(*raster), region_mask};
}

CoreResult<edit::ErasePatch> erase(library::Library& library, std::string_view asset_id,
                                   std::span<const edit::EditOp> ops, const edit::Target& target,
                                   float spread) {
  auto model = models::model_spec("lama");
  if (!model) return fail(std::move(model).error());
  return erase(library, asset_id, ops, target, spread, **model);
}

CoreResult<edit::ErasePatch> erase(library::Library& library, std::string_view asset_id,
                                   std::span<const edit::EditOp> ops, const edit::Target& target,
                                   float spread, const models::ModelSpec& model) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidEdit{"only a photo can have things erased"});
  }
  // Checked before any picture is decoded, so a missing model fails early. The size in the message
  // is whole millions of bytes, rounded down: 216647386 gives 216 MB.
  auto compiled = models::installed_model(library, model);
  if (!compiled) return fail(std::move(compiled).error());
  if (!*compiled) {
    return fail(error::InvalidEdit{"the erasing model is not here yet (" +
                                   std::to_string(download_bytes(model) / 1000000) +
                                   " MB); fetch it first"});
  }
  auto recipe = recipe::merge_ops({}, std::vector<edit::EditOp>(ops.begin(), ops.end()));
  if (!recipe) return fail(std::move(recipe).error());
  auto found = subjects::target_mask(library, asset->id, target);
  if (!found) return fail(std::move(found).error());
  // An error from target_mask is passed on above; an empty result means the search worked but the
  // photo has no such part, for example no faces.
  if (!*found) return fail(error::InvalidEdit{"the part to erase is not found in this photo"});

  // The photo and its masks at full size are held here while the helper erases a part; the
  // loader's share is inside this one.
  const render::PixelLease lease =
      render::take_pixels(std::uint64_t{asset->width} * asset->height * kEraseBytesPerPixel);
  auto original = image_io::load_original(asset->path);
  if (!original) return fail(std::move(original).error());
  // Pastes the patches of the given operations first, so a second erasure fills from the picture
  // with the first one already applied.
  auto photo =
      library::paste_patches(library, *asset, image_io::to_rgb(std::move(original->image)),
                             recipe->ops);
  if (!photo) return fail(std::move(photo).error());
  const std::uint32_t width = photo->width, height = photo->height;

  // NaN is replaced before the clamp, which would let it through to the integer casts below.
  // Values outside 0 to 100 are held to the ends.
  const float s = std::clamp(std::isnan(spread) ? 0.0f : spread / 100.0f, 0.0f, 1.0f);
  // The margin follows the shorter side: with 400 pixels and spread 25, r is 0.008 * 400 = 3.2, so
  // the mask grows by 3 and softens by 1. With spread 0, r is 1.6 and the floors give 2 and 1.
  const double r = (0.004 + 0.016 * s) * std::min(width, height);
  const render::Mask mask =
      spread_mask(render::mask_at_size(**found, width, height),
                  static_cast<std::uint32_t>(std::max(r, 2.0)),
                  static_cast<std::uint32_t>(std::max(r / 2, 1.0)));
  const auto bounds = mask_bounds(mask);
  // Reached when the found mask is blank or too faint to pass the threshold in spread_mask.
  if (!bounds) return fail(error::InvalidEdit{"nothing was picked to erase"});

  const Bounds region = region_around(*bounds, width, height);
  render::RgbImage picture = render::crop_picture(*photo, window_of(region));
  render::Mask part = render::crop_mask(mask, window_of(region));
  // Picture and mask are resized to the same dimensions, as inpaint needs. A 2200x100 region
  // becomes 2048x93, while region itself stays in photo pixels for the rectangle returned at the
  // end.
  if (std::max(region.width(), region.height()) > kLongestRegion) {
    const image_io::PictureSize fitted = vision::proxy_size(region.width(), region.height());
    picture = render::resize(picture, fitted.width, fitted.height, render::Filter::triangle);
    part = render::resize(part, fitted.width, fitted.height, render::Filter::triangle);
  }

  // Starts as a failure only because it must outlive the block below. The work folder is needed
  // just until inpaint has read the filled picture into memory.
  CoreResult<Patch> patch = fail(ImageError{});
  {
    auto work = vision::temp_dir();
    if (!work) return fail(std::move(work).error());
    patch = inpaint(picture, work->path(), part, **compiled);
  }
  if (!patch) return fail(std::move(patch).error());
  // Stored last, so a failed fill leaves no patch file or folder behind.
  auto file = store_patch(library.root(), asset->id, *patch);
  if (!file) return fail(std::move(file).error());
  return edit::ErasePatch{std::move(*file), fraction_rect(region, width, height), std::nullopt};
}

}  // namespace lumetto::erase
