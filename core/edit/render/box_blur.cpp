#include "core/edit/render/box_blur.h"

#include "core/edit/render/box_lines.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumetto::overlay {
namespace {

// (sum + r) / (2r + 1) in integers; a multiply and a shift where that is exact (windows below
// 2^20 samples of bytes).
struct Divider {
  std::uint32_t divisor, half;
  std::uint64_t magic;
  explicit Divider(std::uint32_t radius)
      : divisor(2 * radius + 1), half(radius), magic((std::uint64_t{1} << 48) / divisor + 1) {}
  std::uint8_t operator()(std::uint32_t sum) const {
    if (divisor >= (1u << 20)) return static_cast<std::uint8_t>((sum + half) / divisor);
    return static_cast<std::uint8_t>((std::uint64_t{sum + half} * magic) >> 48);
  }
};

template <int C>
void blur_rows(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, std::uint32_t r) {
  const Divider divide(r);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      // The row with r repeated edge samples on each side, plus one for the last
                      // step.
                      std::vector<std::uint8_t> padded((std::size_t{width} + 2 * r + 1) * C);
                      for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                        std::uint8_t* row = bytes + std::size_t{y} * width * C;
                        for (std::uint32_t k = 0; k < r; ++k) std::memcpy(&padded[k * C], row, C);
                        std::memcpy(&padded[std::size_t{r} * C], row, std::size_t{width} * C);
                        for (std::uint32_t k = r + width; k < width + 2 * r + 1; ++k) {
                          std::memcpy(&padded[std::size_t{k} * C], row + std::size_t{width - 1} * C,
                                      C);
                        }
                        std::uint32_t sum[C] = {};
                        for (std::uint32_t k = 0; k <= 2 * r; ++k) {
                          for (int c = 0; c < C; ++c) sum[c] += padded[k * C + c];
                        }
                        for (std::uint32_t x = 0; x < width; ++x) {
                          for (int c = 0; c < C; ++c) {
                            row[x * C + c] = divide(sum[c]);
                            sum[c] += padded[(std::size_t{x} + 2 * r + 1) * C + c];
                            sum[c] -= padded[std::size_t{x} * C + c];
                          }
                        }
                      }
                    });
}

// Columns in bands of neighbouring columns, so every row is read contiguously.
template <int C>
void blur_columns(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, std::uint32_t r) {
  const Divider divide(r);
  const std::size_t row_bytes = std::size_t{width} * C;
  const std::vector<std::uint8_t> copy(bytes, bytes + row_bytes * height);
  const auto row_at = [&](std::int64_t y) {
    return copy.data() + std::clamp<std::int64_t>(y, 0, height - 1) * row_bytes;
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, row_bytes, 256),
                    [&](const tbb::blocked_range<std::size_t>& cols) {
                      const std::size_t b = cols.begin(), n = cols.size();
                      std::vector<std::uint32_t> sum(n, 0);
                      for (std::int64_t k = -std::int64_t{r}; k <= std::int64_t{r}; ++k) {
                        const std::uint8_t* s = row_at(k) + b;
                        for (std::size_t i = 0; i < n; ++i) sum[i] += s[i];
                      }
                      for (std::uint32_t y = 0; y < height; ++y) {
                        std::uint8_t* d = bytes + y * row_bytes + b;
                        const std::uint8_t* enter = row_at(std::int64_t{y} + r + 1) + b;
                        const std::uint8_t* leave = row_at(std::int64_t{y} - r) + b;
                        for (std::size_t i = 0; i < n; ++i) {
                          d[i] = divide(sum[i]);
                          sum[i] += enter[i];
                          sum[i] -= leave[i];
                        }
                      }
                    });
}

}  // namespace

void box_lines(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, int channels,
               std::uint32_t r, bool horizontal) {
  if (r == 0 || width == 0 || height == 0) return;
  if (channels == 1) {
    horizontal ? blur_rows<1>(bytes, width, height, r) : blur_columns<1>(bytes, width, height, r);
  } else {
    horizontal ? blur_rows<3>(bytes, width, height, r) : blur_columns<3>(bytes, width, height, r);
  }
}

void box_blur_pass(render::RgbImage& picture, std::uint32_t radius, bool horizontal) {
  const std::uint32_t length = horizontal ? picture.width : picture.height;
  if (length == 0) return;
  box_lines(picture.pixels.data(), picture.width, picture.height, 3, std::min(radius, length - 1),
            horizontal);
}

render::Mask blur_mask(const render::Mask& mask, std::uint32_t radius) {
  render::Mask out = mask;
  if (radius == 0) return out;
  // A grey picture blurs each channel alike, so one channel gives the same bytes.
  if (out.empty()) return out;
  const std::uint32_t across = std::min(radius, out.width - 1);
  const std::uint32_t down = std::min(radius, out.height - 1);
  for (int round = 0; round < 2; ++round) {
    box_lines(out.values.data(), out.width, out.height, 1, across, true);
    box_lines(out.values.data(), out.width, out.height, 1, down, false);
  }
  return out;
}

}  // namespace lumetto::overlay
