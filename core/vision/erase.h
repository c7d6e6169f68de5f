// Erase by inpainting: a small repaired region of the photo stored as a patch image, and the
// mask helpers that redraw shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/library/database.h"
#include "core/vision/models.h"

namespace lumetto::erase {

// Pixels of a mask or picture: left and top inclusive, right and bottom exclusive.
struct Bounds {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t width() const { return right - left; }
  std::uint32_t height() const { return bottom - top; }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// A patch image before it is stored: colour and its alpha, of one size.
struct Patch {
  render::RgbImage color;
  render::Mask alpha;
};

// Blurred by `grow`, every value above 12 made 255 and the rest 0, then blurred by `soft`.
render::Mask spread_mask(const render::Mask& mask, std::uint32_t grow, std::uint32_t soft);
// The smallest rectangle holding every non-zero value; none for an all-zero mask.
std::optional<Bounds> mask_bounds(const render::Mask& mask);
// patches/<asset id> in the library root.
std::filesystem::path patches_dir(const std::filesystem::path& root, std::string_view asset_id);

// A fraction rounded to 5 decimals, halves away from zero.
float round5(double value);
// The rectangle's pixels as fractions of a width x height picture, each rounded to 5 decimals.
edit::Rect fraction_rect(const Bounds& region, std::uint32_t width, std::uint32_t height);
// Writes the patch as an RGBA PNG under a new "<uuid v4>.png" in the asset's patch folder and
// gives that name. A folder that cannot be made is Io; a file that cannot be written, Image.
CoreResult<std::string> store_patch(const std::filesystem::path& root, std::string_view asset_id,
                                    const Patch& patch);

// Runs the helper's inpaint job in the work folder on the region and its (soft) mask: the
// colour of the filled picture with the mask as alpha. A filled picture of another size than
// the region is the Image error.
CoreResult<Patch> inpaint(const render::RgbImage& region, const std::filesystem::path& work,
                          const render::Mask& region_mask,
                          const std::filesystem::path& compiled_model);

// Erases the target from the photo as shown with the ops' patches; spread 0..100 (held to
// that range) says how far past the target. Gives the patch to put into the erase operation.
CoreResult<edit::ErasePatch> erase(library::Library& library, std::string_view asset_id,
                                   std::span<const edit::EditOp> ops, const edit::Target& target,
                                   float spread);
// The same with the inpainting model's row given (tests install their own).
CoreResult<edit::ErasePatch> erase(library::Library& library, std::string_view asset_id,
                                   std::span<const edit::EditOp> ops, const edit::Target& target,
                                   float spread, const models::ModelSpec& model);

}  // namespace lumetto::erase
