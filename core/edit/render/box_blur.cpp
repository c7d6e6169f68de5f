/*
 * Blurs interleaved bytes with a moving average that carries a running window sum along each line,
 * so the work per pixel does not grow with the radius. box_blur_pass and blur_mask cap the radius
 * and call box_lines, which builds one Quotients for the pass and picks the row or column routine.
 * Both routines sum from a private copy of the samples while writing results over the original
 * bytes, which is what lets a pass run in place. Parallel ranges share the quotient table, which
 * does not change once built.
 */
#include "core/edit/render/box_blur.h"
#include "core/edit/render/parallel.h"

#include "core/edit/render/box_lines.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumetto::overlay {
namespace {

// (sum + r) / (2r + 1) for every possible window sum of bytes, looked up instead of divided;
// very wide windows divide.
class Quotients {
 public:
  // Window sums run from 0 to 255 * (2r + 1), hence the extra entry. Past 2^22 entries, from r =
  // 8224 on, the table stays empty, and write takes that as the sign to divide.
  explicit Quotients(std::uint32_t r) : r_(r), d_(2 * r + 1) {
    const std::uint64_t count = std::uint64_t{255} * d_ + 1;
    if (count > (1u << 22)) return;
    table_.resize(count);
    // Fills the table without dividing. For r = 1 the divisor is 3: sums 0 and 1 give 0, sums 2 to
    // 4 give 1, and the last sum, 765, gives 255.
    std::uint32_t q = 0, next = d_ - r_;  // the first sum whose quotient is q + 1
    for (std::uint32_t sum = 0; sum < count; ++sum) {
      if (sum == next) ++q, next += d_;
      table_[sum] = static_cast<std::uint8_t>(q);
    }
  }
  // Each sum must come from exactly 2r + 1 bytes, since a larger one would index past the table.
  void write(const std::uint32_t* sums, std::uint8_t* out, std::size_t n) const {
    if (table_.empty()) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((sums[i] + r_) / d_);
      return;
    }
    const std::uint8_t* t = table_.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = t[sums[i]];
  }

 private:
  std::uint32_t r_, d_;
  std::vector<std::uint8_t> table_;
};

// Slides the window along a padded copy of each row, so the inner loop needs no edge tests. With r
// = 1 the row 10 20 60 is padded to 10 10 20 60 60 60; the sums 40, 90 and 140 become 13, 30 and
// 47.
template <int C>
void blur_rows(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, std::uint32_t r,
               const Quotients& quotients) {
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, height),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         // The row with r repeated edge samples on each side, plus one for the last
                         // step.
                         std::vector<std::uint8_t> padded((std::size_t{width} + 2 * r + 1) * C);
                         std::vector<std::uint32_t> sums(std::size_t{width} * C);
                         for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                           std::uint8_t* row = bytes + std::size_t{y} * width * C;
                           for (std::uint32_t k = 0; k < r; ++k)
                             std::memcpy(&padded[std::size_t{k} * C], row, C);
                           std::memcpy(&padded[std::size_t{r} * C], row, std::size_t{width} * C);
                           // This writes r + 1 copies of the last pixel. The slide after the final
                           // pixel still reads an entering sample, and the extra copy keeps that
                           // read inside the buffer.
                           for (std::uint32_t k = r + width; k < width + 2 * r + 1; ++k) {
                             std::memcpy(&padded[std::size_t{k} * C],
                                         row + std::size_t{width - 1} * C, C);
                           }
                           std::uint32_t sum[C] = {};
                           // The first 2r + 1 padded pixels are the window centred on pixel 0.
                           for (std::uint32_t k = 0; k <= 2 * r; ++k) {
                             for (int c = 0; c < C; ++c) sum[c] += padded[std::size_t{k} * C + c];
                           }
                           const std::uint8_t* enter = padded.data() + (std::size_t{2} * r + 1) * C;
                           const std::uint8_t* leave = padded.data();
                           // The sum is stored before it slides, so sums[i + c] belongs to the
                           // pixel at i and not to its right neighbour.
                           for (std::size_t i = 0; i < std::size_t{width} * C; i += C) {
                             for (int c = 0; c < C; ++c) {
                               sums[i + c] = sum[c];
                               sum[c] += enter[i + c];
                               sum[c] -= leave[i + c];
                             }
                           }
                           quotients.write(sums.data(), row, sums.size());
                         }
                       });
}

// Columns in bands of neighbouring bytes: each band is copied out, then summed down its rows.
template <int C>
void blur_columns(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, std::uint32_t r,
                  const Quotients& quotients) {
  const std::size_t row_bytes = std::size_t{width} * C;
  // Bands may split a pixel between them, because each byte column is summed on its own. They
  // write disjoint columns and read only their own copies, so ranges do not disturb each other.
  render::parallel_for(tbb::blocked_range<std::size_t>(0, row_bytes, 192),
                       [&](const tbb::blocked_range<std::size_t>& cols) {
                         const std::size_t b = cols.begin(), n = cols.size();
                         std::vector<std::uint8_t> band(n * height);
                         for (std::uint32_t y = 0; y < height; ++y) {
                           std::memcpy(band.data() + y * n, bytes + y * row_bytes + b, n);
                         }
                         // Rows above the top or below the bottom resolve to the nearest edge row.
                         // The index is signed because y - r can be negative.
                         const auto band_row = [&](std::int64_t y) {
                           return band.data() + std::clamp<std::int64_t>(y, 0, height - 1) * n;
                         };
                         std::vector<std::uint32_t> sum(n, 0);
                         for (std::int64_t k = -std::int64_t{r}; k <= std::int64_t{r}; ++k) {
                           const std::uint8_t* s = band_row(k);
                           for (std::size_t i = 0; i < n; ++i) sum[i] += s[i];
                         }
                         // The output row is overwritten first, yet the leaving row is still
                         // intact because it is read from band.
                         for (std::uint32_t y = 0; y < height; ++y) {
                           quotients.write(sum.data(), bytes + y * row_bytes + b, n);
                           const std::uint8_t* enter = band_row(std::int64_t{y} + r + 1);
                           const std::uint8_t* leave = band_row(std::int64_t{y} - r);
                           for (std::size_t i = 0; i < n; ++i)
                             sum[i] = sum[i] + enter[i] - leave[i];
                         }
                       });
}

}  // namespace

void box_lines(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, int channels,
               std::uint32_t r, bool horizontal) {
  // Radius 0 would leave the bytes as they are. Empty pictures must stop here, since width - 1 and
  // height - 1 would wrap around.
  if (r == 0 || width == 0 || height == 0) return;
  const Quotients q(r);
  if (channels == 1) {
    horizontal ? blur_rows<1>(bytes, width, height, r, q)
               : blur_columns<1>(bytes, width, height, r, q);
  } else {
    horizontal ? blur_rows<3>(bytes, width, height, r, q)
               : blur_columns<3>(bytes, width, height, r, q);
  }
}

void box_blur_pass(render::RgbImage& picture, std::uint32_t radius, bool horizontal) {
  const std::uint32_t length = horizontal ? picture.width : picture.height;
  // Checked before the cap, because length - 1 is unsigned. A line of one pixel gets radius 0 and
  // is left unchanged.
  if (length == 0) return;
  box_lines(picture.pixels.data(), picture.width, picture.height, 3, std::min(radius, length - 1),
            horizontal);
}

render::Mask blur_mask(const render::Mask& mask, std::uint32_t radius) {
  render::Mask out = mask;
  if (radius == 0) return out;
  // A grey picture blurs each channel alike, so one channel gives the same bytes.
  if (out.empty()) return out;
  // Each direction has its own cap: a 30 by 17 mask with radius 20 uses 20 across and 16 down. The
  // empty check above keeps both subtractions from wrapping.
  const std::uint32_t across = std::min(radius, out.width - 1);
  const std::uint32_t down = std::min(radius, out.height - 1);
  // Every pass works on the rounded bytes of the one before, so reordering the passes can change
  // the result.
  for (int round = 0; round < 2; ++round) {
    box_lines(out.values.data(), out.width, out.height, 1, across, true);
    box_lines(out.values.data(), out.width, out.height, 1, down, false);
  }
  return out;
}

}  // namespace lumetto::overlay
