/*
 * Pastes the decoded patches of a recipe's erase operation into a picture. Both paste_patches
 * overloads pick the operation with erase_to_paste and hand it to paste_into, which gets each
 * patch through cached_patch, scales it to its rectangle where the sizes differ, and blends it in
 * by alpha. Rectangles are fractions of the picture's sides, so the same patches fit a picture of
 * another size. The overloads differ in ownership: one works on a picture it was given, the other
 * on a copy of a shared one.
 */
#include "core/library/patches.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/edit/render/resample.h"
#include "core/library/picture_file.h"

namespace lumetto::library {
namespace {

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t round_half_away(float v) { return static_cast<std::int64_t>(std::lround(v)); }

RgbaImage to_rgba(const image_io::Raster& raster) {
  RgbaImage out{raster.width, raster.height, {}};
  const std::size_t n = std::size_t{raster.width} * raster.height;
  out.pixels.resize(n * 4);
  const render::RgbImage rgb = image_io::to_rgb(raster);
  const int ch = image_io::channels(raster.layout), bps = image_io::bytes_per_sample(raster.layout);
  // Two channels are grey with alpha, four are colour with alpha; other layouts stay opaque at
  // 255.
  const bool alpha = ch == 2 || ch == 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&out.pixels[i * 4], &rgb.pixels[i * 3], 3);
    std::uint8_t a = 255;
    if (alpha) {
      // Alpha is the pixel's last channel: with four 16-bit channels, pixel 1 has it at byte (4 +
      // 3) * 2 = 14.
      const std::uint8_t* p = &raster.data[(i * ch + ch - 1) * bps];
      if (bps == 1) {
        a = *p;
      } else {
        std::uint16_t v;
        // Copied rather than read through a cast pointer, because the byte buffer promises no
        // 16-bit alignment.
        std::memcpy(&v, p, 2);
        // Scales to 8 bits with rounding: 65535 gives 255 and 32768 gives 128. The largest product
        // still fits 32 bits.
        a = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
      }
    }
    out.pixels[i * 4 + 3] = a;
  }
  return out;
}

// Colour and alpha resized apart: the triangle filter treats every channel on its own.
RgbaImage resized(const RgbaImage& patch, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{patch.width} * patch.height;
  render::RgbImage rgb(patch.width, patch.height);
  render::Mask alpha(patch.width, patch.height);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&rgb.pixels[i * 3], &patch.pixels[i * 4], 3);
    alpha.values[i] = patch.pixels[i * 4 + 3];
  }
  rgb = render::resize(rgb, width, height, render::Filter::triangle);
  alpha = render::resize(alpha, width, height, render::Filter::triangle);
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    std::memcpy(&out.pixels[i * 4], &rgb.pixels[i * 3], 3);
    out.pixels[i * 4 + 3] = alpha.values[i];
  }
  return out;
}

CoreResult<std::shared_ptr<const RgbaImage>> cached_patch(PatchCache& cache,
                                                          const std::filesystem::path& path) {
  if (auto hit = cache.find(path)) return hit;
  auto raster = image_io::decode_with_limits(path);
  // A failed decode stores nothing, so the next request tries the file again.
  if (!raster) return fail(std::move(raster).error());
  auto image = std::make_shared<const RgbaImage>(to_rgba(*raster));
  cache.insert(path, image);
  return std::shared_ptr<const RgbaImage>(image);
}

void blend(render::RgbImage& picture, const RgbaImage& patch, std::int64_t x0, std::int64_t y0) {
  for (std::uint32_t row = 0; row < patch.height; ++row) {
    // Signed 64-bit positions let a patch start left of or above the picture: at x0 = -2 its first
    // two columns are skipped and the rest lands from column 0.
    const std::int64_t y = y0 + row;
    if (y < 0 || y >= picture.height) continue;
    for (std::uint32_t col = 0; col < patch.width; ++col) {
      const std::int64_t x = x0 + col;
      if (x < 0 || x >= picture.width) continue;
      const std::uint8_t* p = &patch.pixels[(std::size_t{row} * patch.width + col) * 4];
      if (p[3] == 0) continue;
      const float a = p[3] / 255.0f;
      std::uint8_t* v = picture.row(static_cast<std::uint32_t>(y)) + x * 3;
      for (int c = 0; c < 3; ++c) {
        // With alpha 128, 100 under 200 becomes about 150.2 and is stored as 150.
        const float mixed = (1 - a) * v[c] + a * p[c];
        v[c] = static_cast<std::uint8_t>(std::min<std::int64_t>(round_half_away(mixed), 255));
      }
    }
  }
}

// The erase operation whose patches are pasted; none for videos and recipes without one.
const edit::EditOp::Erase* erase_to_paste(const Asset& asset, std::span<const edit::EditOp> ops) {
  if (asset.kind == Kind::video) return nullptr;
  for (const edit::EditOp& op : ops) {
    // The first erase wins and later ones are ignored. The pointer refers into the caller's
    // operations, so it must not outlive them.
    if (const auto* erase = op.get_if<edit::EditOp::Erase>()) return erase;
  }
  return nullptr;
}

CoreResult<void> paste_into(Library& library, const Asset& asset, render::RgbImage& picture,
                            const edit::EditOp::Erase& erase) {
  const std::filesystem::path folder = library.patches_dir() / asset.id;
  const float w = static_cast<float>(picture.width), h = static_cast<float>(picture.height);
  // Patches go in list order, so a later one covers an earlier one where they overlap.
  for (const edit::ErasePatch& patch : erase.patches) {
    auto image = cached_patch(library.patch_cache(), folder / patch.file);
    if (!image) return fail(std::move(image).error());
    const auto& [rx, ry, rw, rh] = patch.rect;
    // A width of 0.25 on a 4000 pixel picture gives 1000. A sliver that rounds to 0 is raised to
    // one pixel, or it would vanish.
    const auto width = static_cast<std::uint32_t>(std::max<std::int64_t>(round_half_away(rw * w), 1));
    const auto height = static_cast<std::uint32_t>(std::max<std::int64_t>(round_half_away(rh * h), 1));
    // image shares ownership, so the pixels outlive an eviction from the cache during the paste.
    const RgbaImage& decoded = **image;
    // A patch already at its target size skips resampling and keeps its exact pixels.
    if (decoded.width == width && decoded.height == height) {
      blend(picture, decoded, round_half_away(rx * w), round_half_away(ry * h));
    } else {
      blend(picture, resized(decoded, width, height), round_half_away(rx * w),
            round_half_away(ry * h));
    }
  }
  return {};
}

}  // namespace

CoreResult<render::RgbImage> paste_patches(Library& library, const Asset& asset,
                                           render::RgbImage picture,
                                           std::span<const edit::EditOp> ops) {
  if (const auto* erase = erase_to_paste(asset, ops)) {
    // The picture is this function's own, so one left half pasted by an error is simply dropped.
    LUMETTO_TRY(paste_into(library, asset, picture, *erase));
  }
  return picture;
}

CoreResult<SharedPicture> paste_patches(Library& library, const Asset& asset, SharedPicture picture,
                                        std::span<const edit::EditOp> ops) {
  const auto* erase = erase_to_paste(asset, ops);
  // With nothing to paste, the same shared picture is returned without copying a pixel.
  if (!erase) return picture;
  // Other holders may be reading the shared picture, so the patches go into a copy.
  render::RgbImage pasted = *picture;
  LUMETTO_TRY(paste_into(library, asset, pasted, *erase));
  return SharedPicture(std::make_shared<const render::RgbImage>(std::move(pasted)));
}

}  // namespace lumetto::library
