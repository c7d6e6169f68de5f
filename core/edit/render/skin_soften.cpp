/*
 * Pulls skin-coloured pixels towards a twice box-blurred copy of the picture and lifts them
 * slightly towards white. Without a person mask the stage works on the whole picture, and with an
 * empty one it does nothing. Otherwise it cuts out a window around the person, grown by the reach
 * of the blur, softens that piece and pastes it back. Colour is judged on the blurred copy, and
 * edges on the difference between the sharp and blurred pixels.
 */
#include "core/edit/render/skin_soften.h"

#include <tbb/blocked_range.h>
#include "core/edit/render/parallel.h"

#include <algorithm>
#include <cmath>

#include "core/edit/render/box_blur.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/pixel.h"

namespace lumetto::spatial {
namespace {

float unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

// How much a blurred pixel looks like lit skin, 0..1.
float skin_weight(float r, float g, float b) {
  // Luma up to 35 weighs 0 and from 60 on weighs 1; 47.5 gives 0.5.
  const float luma = unit((0.299f * r + 0.587f * g + 0.114f * b - 35.0f) / 25.0f);
  const float cb = 128.0f - 0.168736f * r - 0.331264f * g + 0.5f * b;
  const float cr = 128.0f + 0.5f * r - 0.418688f * g - 0.081312f * b;
  // Cb counts fully from 80 to 125 and fades to 0 at 74 and 131. A grey pixel has Cb = Cr = 128,
  // which is below the Cr floor of 130, so its weight is 0.
  const float wb = unit(std::min((cb - 74.0f) / 6.0f, (131.0f - cb) / 6.0f));
  const float wr = unit(std::min((cr - 130.0f) / 6.0f, (176.0f - cr) / 6.0f));
  return luma * wb * wr;
}

// The pixel loop; no mask stands for one of 255 everywhere.
void soften_rows(render::RgbImage& picture, const render::RgbImage& blurred,
                 const render::Mask* mask, float a, float b) {
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, picture.height),
      [&](const tbb::blocked_range<std::uint32_t>& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
          std::uint8_t* p = picture.row(y);
          const std::uint8_t* q = blurred.row(y);
          const std::uint8_t* m = mask ? mask->row(y) : nullptr;
          for (std::uint32_t x = 0; x < picture.width; ++x) {
            const std::uint8_t mx = m ? m[x] : 255;
            if (mx == 0) continue;
            std::uint8_t* px = p + x * 3;
            const std::uint8_t* bl = q + x * 3;
            const float d = static_cast<float>(mx) / 255.0f * skin_weight(bl[0], bl[1], bl[2]);
            if (d <= 0.0f) continue;
            float delta = 0.0f;
            for (int c = 0; c < 3; ++c) {
              delta = std::max(delta, std::abs(static_cast<float>(px[c]) - bl[c]) / 255.0f);
            }
            // Full smoothing holds up to a largest channel difference of 0.04 (about 10 levels)
            // and is gone at 0.12 (about 31). The lift below ignores this guard.
            const float k = d * a * unit(1.0f - (delta - 0.04f) / 0.08f);
            for (int c = 0; c < 3; ++c) {
              float v = px[c] / 255.0f;
              v = v + (bl[c] / 255.0f - v) * k;
              v = v + d * b * (1.0f - v);
              px[c] = render::unit_to_byte(v);
            }
          }
        }
      });
}

}  // namespace

void soften_skin(render::RgbImage& picture, const render::RgbImage& blurred,
                 const render::Mask& mask, float a, float b) {
  soften_rows(picture, blurred, &mask, a, b);
}

}  // namespace lumetto::spatial

namespace lumetto::render {
namespace {

std::uint32_t blur_radius(std::uint32_t short_side) {
  // The fraction is cut off: a short side of 1100 gives 6.6, so 6.
  return static_cast<std::uint32_t>(std::max(0.006f * static_cast<float>(short_side), 1.0f));
}

}  // namespace

void skin_soften_stage(RgbImage& picture, float s, const std::optional<Mask>& person,
                       std::uint32_t short_side) {
  const float strength = std::min(s, 1.0f);
  const std::uint32_t radius = blur_radius(short_side);
  // Without a mask every pixel counts, and no picture-sized mask of 255 is made.
  const auto soften = [&](RgbImage& part, const Mask* mask) {
    RgbImage blurred = part;
    // Two rounds carry a value 2 x radius pixels to each side, the figure skin_soften_reach
    // returns; change both together.
    for (int round = 0; round < 2; ++round) {
      overlay::box_blur_pass(blurred, radius, true);
      overlay::box_blur_pass(blurred, radius, false);
    }
    spatial::soften_rows(part, blurred, mask, 0.85f * strength, 0.08f * strength);
  };
  if (!person) {
    soften(picture, nullptr);
    return;
  }
  // Only pixels of the person change; they need the blur of the pixels within its reach.
  Mask mask = mask_at_size(*person, picture.width, picture.height);
  const geometry::Window inside = nonzero_window(mask);
  if (inside.width == 0) return;
  // Without the extra border, pixels at the window's rim would be blurred from fewer neighbours
  // than in the whole picture.
  const geometry::Window part =
      grow_window(inside, skin_soften_reach(short_side), picture.width, picture.height);
  if (part.width == picture.width && part.height == picture.height) {
    soften(picture, &mask);
    return;
  }
  const Mask piece_mask = crop_mask(mask, part);
  mask = Mask{};  // only its window is needed from here
  RgbImage piece = crop_picture(picture, part);
  soften(piece, &piece_mask);
  paste_picture(picture, piece, part.x, part.y);
}

std::uint32_t skin_soften_reach(std::uint32_t short_side) { return 2 * blur_radius(short_side); }

}  // namespace lumetto::render
