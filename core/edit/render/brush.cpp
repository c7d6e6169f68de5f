/*
 * Paints hard-edged strokes into a mask by stamping overlapping discs along each segment. Points
 * are scaled from fractions to pixels, while the disc radius follows the shorter side and is at
 * least one pixel. Stamps only ever write 255, so overlaps and stroke order do not affect the
 * result.
 */
#include "core/edit/render/brush.h"

#include <algorithm>
#include <cmath>

namespace lumetto::local {

render::Mask brush_mask(std::span<const std::vector<render::Point>> strokes, std::uint32_t width,
                        std::uint32_t height, float radius) {
  render::Mask mask(width, height);
  const float c = std::max(radius * static_cast<float>(std::min(width, height)), 1.0f);
  const auto stamp = [&](float px, float py) {
    const auto from = [](float v) {
      return static_cast<std::int64_t>(std::max(std::floor(v), 0.0f));
    };
    const auto to = [](float v, std::uint32_t limit) {
      return std::min<std::int64_t>(static_cast<std::int64_t>(std::max(std::ceil(v), 0.0f)), limit);
    };
    // The ends are exclusive and clipped to the mask, so a disc wholly outside paints nothing.
    // With px = 10 and c = 2.5, columns 7 to 12 are tested.
    const std::int64_t i1 = to(px + c, width), j1 = to(py + c, height);
    for (std::int64_t j = from(py - c); j < j1; ++j) {
      const float dy = static_cast<float>(j) + 0.5f - py;
      std::uint8_t* row = mask.row(static_cast<std::uint32_t>(j));
      for (std::int64_t i = from(px - c); i < i1; ++i) {
        const float dx = static_cast<float>(i) + 0.5f - px;
        if (dx * dx + dy * dy <= c * c) row[i] = 255;
      }
    }
  };
  for (const std::vector<render::Point>& stroke : strokes) {
    if (stroke.empty()) continue;
    const auto px = [&](const render::Point& p) { return p.x * static_cast<float>(width); };
    const auto py = [&](const render::Point& p) { return p.y * static_cast<float>(height); };
    stamp(px(stroke[0]), py(stroke[0]));
    for (std::size_t k = 0; k + 1 < stroke.size(); ++k) {
      const float x0 = px(stroke[k]), y0 = py(stroke[k]);
      const float dx = px(stroke[k + 1]) - x0, dy = py(stroke[k + 1]) - y0;
      const float length = std::hypot(dx, dy);
      // Steps are at most c / 2 long: with c = 4, a segment of 9 pixels takes 5 steps of 1.8.
      // Repeated points still give one step, which avoids dividing by zero below.
      const float steps = std::max(std::ceil(length / (c / 2.0f)), 1.0f);
      const auto n = static_cast<std::uint32_t>(std::min(steps, 1e7f));
      for (std::uint32_t s = 1; s <= n; ++s) {
        const float t = static_cast<float>(s) / static_cast<float>(n);
        stamp(x0 + dx * t, y0 + dy * t);
      }
    }
  }
  return mask;
}

}  // namespace lumetto::local
