/*
 * Softens masks and blends an edited picture into its base through them, with the work limited to
 * the part of the frame that a mask touches. nonzero_window finds that part, grow_window adds room
 * for the blur, and the crop and paste functions move pixels between a full frame and a piece. The
 * copying and blending code does no bounds checks, so windows and offsets must already lie inside
 * the frame.
 */
#include "core/edit/render/composite.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/edit/render/box_lines.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/resample.h"

namespace lumetto::render {
namespace {

// Bytes are tested in blocks the compiler can OR together before looking at single ones.
constexpr std::size_t kBlock = 64;

// Index of the first non-zero byte, n when there is none.
std::size_t first_nonzero(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint8_t any = 0;
    for (std::size_t k = 0; k < kBlock; ++k) any |= p[i + k];
    // Leaves i at the start of this block, so the byte loop below finds the value within 64 steps.
    if (any) break;
  }
  for (; i < n; ++i) {
    if (p[i]) return i;
  }
  return n;
}

// One past the last non-zero byte, 0 when there is none.
std::size_t end_of_nonzero(const std::uint8_t* p, std::size_t n) {
  std::size_t i = n;
  // Blocks are counted back from the end of the row; fewer than 64 bytes at its start may remain,
  // and the byte loop handles them.
  for (; i >= kBlock; i -= kBlock) {
    std::uint8_t any = 0;
    for (std::size_t k = i - kBlock; k < i; ++k) any |= p[k];
    if (any) break;
  }
  for (; i > 0; --i) {
    if (p[i - 1]) return i;
  }
  return 0;
}

// Works in place on the mask's bytes, three passes along rows and then three along columns. Every
// pass stores bytes again, so reordering the passes can change the result.
void feather_passes(Mask& mask, std::uint32_t q) {
  for (bool horizontal : {true, false}) {
    for (int pass = 0; pass < 3; ++pass) {
      overlay::box_lines(mask.values.data(), mask.width, mask.height, 1, q, horizontal);
    }
  }
}

}  // namespace

Mask mask_at_size(const Mask& mask, std::uint32_t width, std::uint32_t height) {
  return resize(mask, width, height, Filter::triangle);
}

Mask feather_mask(Mask mask, float feather) {
  const float shorter = static_cast<float>(std::min(mask.width, mask.height));
  const auto r =
      static_cast<std::uint32_t>(std::clamp(feather / 100.0f, 0.0f, 1.0f) * 0.03f * shorter);
  // The conversion above drops the fraction: at feather 100 a shorter side of 33 gives 0.99, hence
  // 0 and no softening.
  if (r == 0) return mask;
  // For a shorter side of 1010 and feather 50, r is 15 (from 15.15), q is 7 and the window grows
  // by 21.
  const std::uint32_t q = r > 3 ? r / 2 : 1;
  // Zeros stay zero and each pass spreads values by q at most, so only the window around the
  // non-zero values (grown by the three passes) can change; beyond it the edge repeats zeros.
  const geometry::Window inside = nonzero_window(mask);
  if (inside.width == 0) return mask;
  const geometry::Window part = grow_window(inside, 3 * q, mask.width, mask.height);
  // The window fills the frame, so cropping would only add two copies.
  if (part.width == mask.width && part.height == mask.height) {
    feather_passes(mask, q);
    return mask;
  }
  Mask piece = crop_mask(mask, part);
  feather_passes(piece, q);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    std::memcpy(mask.row(part.y + y) + part.x, piece.row(y), part.width);
  }
  return mask;
}

RgbImage crop_picture(const RgbImage& picture, geometry::Window part) {
  RgbImage out(part.width, part.height);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    std::memcpy(out.row(y), picture.row(part.y + y) + std::size_t{part.x} * 3,
                std::size_t{part.width} * 3);
  }
  return out;
}

Mask crop_mask(const Mask& mask, geometry::Window part) {
  Mask out(part.width, part.height);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    std::memcpy(out.row(y), mask.row(part.y + y) + part.x, part.width);
  }
  return out;
}

void paste_picture(RgbImage& picture, const RgbImage& piece, std::uint32_t x0, std::uint32_t y0) {
  for (std::uint32_t y = 0; y < piece.height; ++y) {
    std::memcpy(picture.row(y0 + y) + std::size_t{x0} * 3, piece.row(y),
                std::size_t{piece.width} * 3);
  }
}

geometry::Window nonzero_window(const Mask& mask) {
  // Per row: first non-zero column and one past the last (width and 0 for an empty row).
  std::vector<std::uint32_t> first(mask.height), end(mask.height);
  // Rows run in parallel without locks because each writes only its own entries of first and end.
  render::parallel_for<std::uint32_t>(0, mask.height, [&](std::uint32_t y) {
    first[y] = static_cast<std::uint32_t>(first_nonzero(mask.row(y), mask.width));
    end[y] = first[y] == mask.width
                 ? 0
                 : static_cast<std::uint32_t>(end_of_nonzero(mask.row(y), mask.width));
  });
  // The minima start at the far edge and the maxima at 0, so the first row with a value replaces
  // all four.
  std::uint32_t x0 = mask.width, x1 = 0, y0 = mask.height, y1 = 0;
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    if (end[y] == 0) continue;
    x0 = std::min(x0, first[y]), x1 = std::max(x1, end[y]);
    y0 = std::min(y0, y), y1 = y + 1;
  }
  if (x1 == 0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

geometry::Window grow_window(geometry::Window window, std::uint32_t margin, std::uint32_t width,
                             std::uint32_t height) {
  // Taking the minimum first keeps the unsigned subtraction from wrapping: x = 5 with margin 21
  // gives 0.
  const std::uint32_t x0 = window.x - std::min(window.x, margin);
  const std::uint32_t y0 = window.y - std::min(window.y, margin);
  // Needs the window to lie inside the frame, or the remaining space wraps to a huge number. With
  // x = 5, width 10, margin 21 and a frame of 30, the right edge is 15 + min(15, 21) = 30.
  const std::uint32_t x1 =
      window.x + window.width + std::min(width - window.x - window.width, margin);
  const std::uint32_t y1 =
      window.y + window.height + std::min(height - window.y - window.height, margin);
  return {x0, y0, x1 - x0, y1 - y0};
}

void blend_through_mask(RgbImage& base, const RgbImage& edited, const Mask& mask, std::uint32_t x0,
                        std::uint32_t y0) {
  // Bands cover separate rows of base, so they never write the same pixel.
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, edited.height),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                           std::uint8_t* b = base.row(y0 + y) + std::size_t{x0} * 3;
                           const std::uint8_t* e = edited.row(y);
                           const std::uint8_t* m = mask.row(y);
                           for (std::uint32_t x = 0; x < edited.width; ++x) {
                             const float k = static_cast<float>(m[x]) / 255.0f;
                             for (int c = 0; c < 3; ++c) {
                               const float from = b[x * 3 + c], to = e[x * 3 + c];
                               // Mask 0 keeps the base value and 255 gives the edited one; 128
                               // between 100 and 200 gives about 150.2 before conversion to a
                               // byte.
                               b[x * 3 + c] = clamp_to_byte(k * (to - from) + from);
                             }
                           }
                         }
                       });
}

}  // namespace lumetto::render
