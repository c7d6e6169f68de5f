/*
 * Replaces what lies behind a subject and hides chosen regions, writing into the picture in place.
 * The recipe-level functions pick the operations and hand them to the functions that work on
 * pixels. Both paths prepare a separate effect image where one is needed, then blend it with the
 * original per pixel through mix, weighted by the subject mask or by the distance to the region's
 * edge. Rows are blended in parallel, which works because a row writes just its own bytes and the
 * effect images are no longer changed by then.
 */
#include "core/edit/render/background.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/edit/color.h"
#include "core/edit/render/box_blur.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/parallel.h"

namespace lumetto::render {
namespace {

// Repeated box blurs approach a Gaussian. One pass reaches radius pixels to each side, so three
// rounds reach 3 x radius.
void blur_rounds(RgbImage& picture, std::uint32_t radius) {
  for (int round = 0; round < 3; ++round) {
    overlay::box_blur_pass(picture, radius, true);
    overlay::box_blur_pass(picture, radius, false);
  }
}

// round(alpha x (effect - base) + base), at most 255.
std::uint8_t mix(float alpha, std::uint8_t effect, std::uint8_t base) {
  // alpha 0 returns base and alpha 1 returns effect. With alpha 0.5, effect 200 and base 101 the
  // value is 150.5, rounded to 151.
  const float v = std::round(alpha * (static_cast<float>(effect) - base) + base);
  return static_cast<std::uint8_t>(std::min(v, 255.0f));
}

// Half-open pixel bounds: x1 and y1 lie just outside. The sizes are unsigned, so x1 >= x0 and y1
// >= y0 must hold.
struct Rect {
  std::uint32_t x0, y0, x1, y1;
  std::uint32_t width() const { return x1 - x0; }
  std::uint32_t height() const { return y1 - y0; }
};

// Does no bounds check; the rectangle must lie inside the picture.
RgbImage crop(const RgbImage& picture, const Rect& r) {
  RgbImage out(r.width(), r.height());
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::copy_n(picture.row(r.y0 + y) + std::size_t{r.x0} * 3, std::size_t{out.width} * 3,
                out.row(y));
  return out;
}

// Clamps while still in double, because converting a negative or too large value to an unsigned
// integer is undefined.
std::uint32_t clamp_edge(double v, std::uint32_t size) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(size)));
}

// Cells of cell x cell pixels from the top-left corner, each filled with its rounded mean.
void pixelate(RgbImage& image, std::uint32_t cell) {
  // cell must not be 0, or the loops would not advance; the caller passes at least 3. Cells at the
  // right and bottom may be smaller, hence the count n per cell.
  for (std::uint32_t cy = 0; cy < image.height; cy += cell) {
    const std::uint32_t ey = std::min(cy + cell, image.height);
    for (std::uint32_t cx = 0; cx < image.width; cx += cell) {
      const std::uint32_t ex = std::min(cx + cell, image.width);
      const std::uint64_t n = std::uint64_t{ey - cy} * (ex - cx);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t y = cy; y < ey; ++y)
        for (std::uint32_t x = cx; x < ex; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += image.row(y)[x * 3 + c];
      std::uint8_t mean[3];
      for (int c = 0; c < 3; ++c) mean[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
      for (std::uint32_t y = cy; y < ey; ++y)
        for (std::uint32_t x = cx; x < ex; ++x) std::copy_n(mean, 3, image.row(y) + x * 3);
    }
  }
}

}  // namespace

void background_stage(RgbImage& picture, const edit::EditOp::Background& op, const Mask& subject) {
  if (op.style == edit::BackgroundStyle::Original || picture.empty()) return;
  const color::Rgb fill = color::parse_hex_color(op.color).value_or(color::Rgb{255, 255, 255});
  const Mask mask = mask_at_size(subject, picture.width, picture.height);
  RgbImage backdrop;
  if (op.style == edit::BackgroundStyle::Blur) {
    const float t = std::clamp(op.amount / 100, 0.0f, 1.0f);
    // The radius grows with the shorter side, so the look holds across sizes: amount 50 on a side
    // of 1050 gives 0.014 x 1050 = 14.7, cut to 14. It is at least 1.
    const auto radius = static_cast<std::uint32_t>(std::max(
        (0.02f * t + 0.004f) * static_cast<float>(std::min(picture.width, picture.height)), 1.0f));
    // Blurs a copy, as the sharp pixels are still needed for the subject.
    backdrop = picture;
    blur_rounds(backdrop, radius);
  }
  parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const std::uint8_t* m = mask.row(y);
    const std::uint8_t* b = backdrop.empty() ? nullptr : backdrop.row(y);
    for (std::uint32_t x = 0; x < picture.width; ++x, p += 3) {
      const float alpha = m[x] / 255.0f;
      // The picture itself is the effect here, so mask 255 keeps the pixel and mask 0 shows the
      // backdrop or fill.
      for (int c = 0; c < 3; ++c) p[c] = mix(alpha, p[c], b ? b[x * 3 + c] : fill[c]);
    }
  });
}

void blur_region(RgbImage& picture, const edit::BlurRegion& region) {
  const std::uint32_t W = picture.width, H = picture.height;
  // Rounds outwards so partly covered pixels count: x 0.25 and width 0.5 on 10 pixels span 2.5 to
  // 7.5 and become 2 to 8.
  const Rect r{clamp_edge(std::floor(double{region.x} * W), W),
               clamp_edge(std::floor(double{region.y} * H), H),
               clamp_edge(std::ceil((double{region.x} + region.width) * W), W),
               clamp_edge(std::ceil((double{region.y} + region.height) * H), H)};
  // A region wholly off the picture has both bounds clamped to the same edge and ends here, before
  // any division by its size.
  if (r.x1 <= r.x0 || r.y1 <= r.y0) return;
  const std::uint32_t w = r.width(), h = r.height();
  const float m = static_cast<float>(std::min(w, h));
  const float t = std::clamp(region.strength / 100, 0.0f, 1.0f);

  RgbImage effect;
  if (region.style == edit::BlurStyle::Pixelate) {
    effect = crop(picture, r);
    pixelate(effect, static_cast<std::uint32_t>(std::max((0.13f * t + 0.12f) * m, 3.0f)));
  } else {
    // The blur is fed by the pixels around the region too.
    const auto q = static_cast<std::uint32_t>(std::max((0.15f * t + 0.1f) * m, 2.0f));
    // The margin of 3 x q matches the reach of the three rounds. Subtracting the smaller of the
    // two values keeps the unsigned bounds from wrapping below 0.
    const Rect wide{r.x0 - std::min(r.x0, 3 * q), r.y0 - std::min(r.y0, 3 * q),
                    std::min(r.x1 + 3 * q, W), std::min(r.y1 + 3 * q, H)};
    RgbImage around = crop(picture, wide);
    blur_rounds(around, q);
    // The rectangle is shifted by the corner of wide, since around has its own origin.
    effect = crop(around, Rect{r.x0 - wide.x0, r.y0 - wide.y0, r.x1 - wide.x0, r.y1 - wide.y0});
  }

  // The fade takes 4% of the shorter side, but at least 1.5 pixels: 100 gives 4, 10 gives 1.5.
  const float edge = std::max(0.04f * m, 1.5f);
  const float a = w / 2.0f, b = h / 2.0f;
  const bool ellipse = region.shape == edit::Shape::Ellipse;
  parallel_for<std::uint32_t>(0, h, [&](std::uint32_t v) {
    std::uint8_t* p = picture.row(r.y0 + v) + std::size_t{r.x0} * 3;
    const std::uint8_t* e = effect.row(v);
    const float py = v + 0.5f;
    for (std::uint32_t u = 0; u < w; ++u, p += 3, e += 3) {
      const float px = u + 0.5f;
      float d;
      if (ellipse) {
        const float nx = (px - a) / a, ny = (py - b) / b;
        // Scales the normalised radius by the shorter half-axis to approximate the distance in
        // pixels. Outside the ellipse it is negative, so alpha clamps to 0 and the pixel stays as
        // it was.
        d = std::min(a, b) * (1 - std::sqrt(nx * nx + ny * ny));
      } else {
        d = std::min({px, w - px, py, h - py});
      }
      const float alpha = std::clamp(d / edge, 0.0f, 1.0f);
      if (alpha == 0) continue;
      for (int c = 0; c < 3; ++c) p[c] = mix(alpha, e[c], p[c]);
    }
  });
}

void background_stage(RgbImage& picture, const edit::Recipe& recipe, const Mask& subject) {
  for (const edit::EditOp& op : recipe.ops) {
    const auto* background = op.get_if<edit::EditOp::Background>();
    if (!background || background->style == edit::BackgroundStyle::Original) continue;
    background_stage(picture, *background, subject);
    // Stops after one background; later ones in the recipe have no effect.
    return;
  }
}

void blur_regions_stage(RgbImage& picture, const edit::Recipe& recipe, std::optional<float> time) {
  for (const edit::EditOp& op : recipe.ops) {
    const auto* blur = op.get_if<edit::EditOp::Blur>();
    if (!blur) continue;
    for (const edit::BlurRegion& region : blur->regions) {
      // Without a time nothing is hidden. The end is exclusive: a region from 1 to 3 is gone at
      // time 3. Overlapping regions build on each other's output, so their order matters.
      const bool hidden =
          time && ((region.start && *region.start > *time) || (region.end && *region.end <= *time));
      if (!hidden) blur_region(picture, region);
    }
  }
}

}  // namespace lumetto::render
