/*
 * Turns face landmarks into a soft skin mask, averages float planes over square windows, and
 * brightens eyes in place. For the mask, each face becomes a closed outline in fractions of the
 * picture size, the outline is scaled and filled at full value, and one blur softens all the faces
 * together. The window mean and the eye pass stand apart from that path. Work is split so that no
 * two threads write the same element, and no state outlives a call.
 */
#include "core/edit/render/skin.h"
#include "core/edit/render/parallel.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "core/edit/render/box_blur.h"
#include "core/edit/render/pixel.h"

namespace lumetto::skin {
namespace {

using render::Point;

// IEEE total order, so that the sort is well defined for any float.
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  // Flipping the magnitude bits of negatives makes a larger magnitude sort lower; -0 becomes -1,
  // just below +0 at 0.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

// Even-odd scanline fill. Points are fractions of the mask's size, the last joins the first, and
// pixels outside the shape keep their value, so repeated calls build a union.
void fill_polygon(render::Mask& mask, std::span<const Point> points, std::uint8_t value) {
  if (points.size() < 3 || mask.empty()) return;
  const float w = static_cast<float>(mask.width), h = static_cast<float>(mask.height);
  std::vector<Point> px(points.size());
  float top = points[0].y * h, bottom = top;
  for (std::size_t k = 0; k < points.size(); ++k) {
    px[k] = {points[k].x * w, points[k].y * h};
    top = std::min(top, px[k].y);
    bottom = std::max(bottom, px[k].y);
  }
  // Only rows whose centre can meet an edge are scanned.
  const auto row_limit = [h](float v) {
    return static_cast<std::uint32_t>(std::isfinite(v) ? std::clamp(v, 0.0f, h) : 0.0f);
  };
  // A top or bottom that is not finite gives no usable bound, so the scan then starts at row 0 or
  // runs to the last row.
  const std::uint32_t first = std::isfinite(top) ? row_limit(std::floor(top)) : 0;
  const std::uint32_t last =
      std::isfinite(bottom) ? row_limit(std::ceil(bottom) + 1.0f) : mask.height;
  if (first >= last) return;
  render::parallel_for(tbb::blocked_range<std::uint32_t>(first, last),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         std::vector<float> crossings;
                         for (std::uint32_t j = rows.begin(); j != rows.end(); ++j) {
                           const float c = static_cast<float>(j) + 0.5f;
                           crossings.clear();
                           for (std::size_t k = 0; k < px.size(); ++k) {
                             const Point& a = px[k];
                             const Point& b = px[(k + 1) % px.size()];
                             // The half-open test counts a vertex shared by two edges once and
                             // skips horizontal edges, so the division never sees equal heights.
                             // Round a closed ring the side changes an even number of times, so
                             // crossings pair up.
                             if ((c >= a.y) != (c >= b.y))
                               crossings.push_back(a.x + (c - a.y) / (b.y - a.y) * (b.x - a.x));
                           }
                           std::sort(crossings.begin(), crossings.end());
                           std::uint8_t* row = mask.row(j);
                           for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
                             const auto span_end = [&](float x) {
                               return static_cast<std::uint32_t>(std::min<double>(
                                   render::round_half_away(std::max(x, 0.0f)), mask.width));
                             };
                             // Rounding picks the pixels whose centres lie inside: crossings at
                             // 2.4 and 5.6 give 2 and 6, filling pixels 2 to 5.
                             const std::uint32_t start = span_end(crossings[k]),
                                                 end = span_end(crossings[k + 1]);
                             if (start < end) std::fill(row + start, row + end, value);
                           }
                         }
                       });
}

// Joins the jaw contour to the eyebrows, raised by a quarter of the face height to take in the
// forehead. Without eyebrows or with fewer than five contour points, it falls back to an ellipse
// round the face box.
std::vector<Point> face_skin_outline(const Face& face) {
  std::vector<Point> brows;
  for (const auto* region : {&face.left_eyebrow, &face.right_eyebrow}) {
    for (const Point& p : *region) brows.push_back({p.x, p.y - 0.25f * face.height});
  }
  const std::vector<Point>& contour = face.face_contour;
  if (contour.size() > 4 && !brows.empty()) {
    if (brows.size() >= 2) {
      std::stable_sort(brows.begin(), brows.end(), [](const Point& a, const Point& b) {
        return total_order_key(a.x) < total_order_key(b.x);
      });
      // The brows must carry on from the contour's last point back to its first. With a contour
      // running from x 0.3 to 0.7 they go right to left; the other order would cross the ring over
      // itself, and the even-odd fill would leave gaps.
      if (contour.front().x < contour.back().x) std::reverse(brows.begin(), brows.end());
    }
    std::vector<Point> outline = contour;
    outline.insert(outline.end(), brows.begin(), brows.end());
    return outline;
  }
  const float cx = face.x + face.width / 2, cy = face.y + face.height / 2;
  std::vector<Point> ellipse(24);
  for (int k = 0; k < 24; ++k) {
    const float t = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / 24.0f;
    // The ellipse is as wide as the box but 1.2 times as tall.
    ellipse[k] = {cx + std::cos(t) * 0.5f * face.width, cy + std::sin(t) * 0.6f * face.height};
  }
  return ellipse;
}

render::Mask face_skin_mask(std::span<const Face> faces, std::uint32_t width,
                            std::uint32_t height) {
  render::Mask mask(width, height);
  float widest = 0;
  for (const Face& face : faces) {
    fill_polygon(mask, face_skin_outline(face), 255);
    if (face.width > widest) widest = face.width;  // negative or NaN widths count as 0
  }
  // The widest face sets one blur radius for all: a width of 0.25 in a 4000 pixel picture gives
  // 1000 x 0.02 = 20. The clamp below keeps it at 1 or more, even with no faces, and within the
  // integer's range.
  const float r = (widest * static_cast<float>(width)) * 0.02f;
  const auto radius = static_cast<std::uint32_t>(std::clamp(r, 1.0f, 1e6f));
  return overlay::blur_mask(mask, radius);
}

std::vector<float> box_mean(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius) {
  const std::size_t stride = std::size_t{width} + 1;
  // Entry (y, x) will hold the sum of all values above row y and left of column x; the extra zero
  // row and column spare the edges a special case. Doubles limit the rounding lost when large sums
  // are subtracted.
  std::vector<double> table(stride * (std::size_t{height} + 1), 0.0);
  // Row prefix sums, then running sums down each column: the same additions on any thread count.
  render::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    double* t = table.data() + (std::size_t{y} + 1) * stride;
    const float* p = plane.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) t[x + 1] = t[x] + p[x];
  });
  // Needs the finished row sums. Each task takes a block of columns down all rows, since a row
  // depends on the one above it.
  render::parallel_for(tbb::blocked_range<std::size_t>(1, stride, 256),
                       [&](const tbb::blocked_range<std::size_t>& cols) {
                         for (std::uint32_t y = 1; y <= height; ++y) {
                           double* t = table.data() + std::size_t{y} * stride;
                           const double* above = t - stride;
                           for (std::size_t x = cols.begin(); x != cols.end(); ++x)
                             t[x] += above[x];
                         }
                       });
  std::vector<float> out(std::size_t{width} * height);
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, height),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                           const std::uint32_t y0 = y > radius ? y - radius : 0;
                           // Widened to 64 bits so that a huge radius cannot wrap round before the
                           // clamp.
                           const std::uint32_t y1 = static_cast<std::uint32_t>(
                               std::min<std::uint64_t>(std::uint64_t{y} + radius + 1, height));
                           const double* top = table.data() + std::size_t{y0} * stride;
                           const double* bottom = table.data() + std::size_t{y1} * stride;
                           for (std::uint32_t x = 0; x < width; ++x) {
                             const std::uint32_t x0 = x > radius ? x - radius : 0;
                             const std::uint32_t x1 = static_cast<std::uint32_t>(
                                 std::min<std::uint64_t>(std::uint64_t{x} + radius + 1, width));
                             const double sum = bottom[x1] - top[x1] - bottom[x0] + top[x0];
                             // The window is cut at the borders and divided by what is left: with
                             // radius 2, a corner pixel averages 3 x 3 = 9 values, not 25.
                             const double count = static_cast<double>(x1 - x0) * (y1 - y0);
                             out[std::size_t{y} * width + x] = static_cast<float>(sum / count);
                           }
                         }
                       });
  return out;
}

// The mask must cover the picture pixel for pixel, as both are read at the same coordinates.
void brighten_eyes(render::RgbImage& picture, const render::Mask& eyes, float strength) {
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, picture.height),
      [&](const tbb::blocked_range<std::uint32_t>& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
          std::uint8_t* px = picture.row(y);
          const std::uint8_t* m = eyes.row(y);
          for (std::uint32_t x = 0; x < picture.width; ++x, px += 3) {
            if (m[x] == 0) continue;
            const float o = strength * static_cast<float>(m[x]) / 255.0f;
            float c[3] = {px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f};
            // Strongly red pixels, such as red-eye, are pulled towards the mean of green and blue
            // first. At o = 1, (200, 80, 80) becomes (80, 80, 80); capping the blend at 1 stops
            // red from overshooting that mean.
            if (c[0] > 0.25f && c[0] > 1.6f * std::max(c[1], c[2])) {
              c[0] = c[0] + std::min(o, 1.0f) * ((c[1] + c[2]) / 2.0f - c[0]);
            }
            for (int i = 0; i < 3; ++i) {
              // Lifts the value towards white, then stretches contrast about 0.5. At o = 1, 0.5
              // rises to 0.56 and then 0.569, while 1 ends at 1.075, so the result can leave the
              // unit range before conversion.
              const float v = (1.0f + 0.15f * o) * (c[i] + 0.12f * o * (1.0f - c[i]) - 0.5f) + 0.5f;
              px[i] = render::unit_to_byte(v);
            }
          }
        }
      });
}

}  // namespace lumetto::skin
