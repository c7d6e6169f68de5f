#include "core/edit/render/composite.h"
#include "core/edit/render/parallel.h"

#include <tbb/blocked_range.h>

#include <algorithm>

#include "core/edit/render/box_lines.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/resample.h"

namespace lumetto::render {

Mask mask_at_size(const Mask& mask, std::uint32_t width, std::uint32_t height) {
  return resize(mask, width, height, Filter::triangle);
}

Mask feather_mask(const Mask& mask, float feather) {
  const float shorter = static_cast<float>(std::min(mask.width, mask.height));
  const auto r =
      static_cast<std::uint32_t>(std::clamp(feather / 100.0f, 0.0f, 1.0f) * 0.03f * shorter);
  if (r == 0) return mask;
  const std::uint32_t q = r > 3 ? r / 2 : 1;
  Mask out = mask;
  for (bool horizontal : {true, false}) {
    for (int pass = 0; pass < 3; ++pass) {
      overlay::box_lines(out.values.data(), out.width, out.height, 1, q, horizontal);
    }
  }
  return out;
}

void blend_through_mask(RgbImage& base, const RgbImage& edited, const Mask& mask) {
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, base.height),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                           std::uint8_t* b = base.row(y);
                           const std::uint8_t* e = edited.row(y);
                           const std::uint8_t* m = mask.row(y);
                           for (std::uint32_t x = 0; x < base.width; ++x) {
                             const float k = static_cast<float>(m[x]) / 255.0f;
                             for (int c = 0; c < 3; ++c) {
                               const float from = b[x * 3 + c], to = e[x * 3 + c];
                               b[x * 3 + c] = clamp_to_byte(k * (to - from) + from);
                             }
                           }
                         }
                       });
}

}  // namespace lumetto::render
