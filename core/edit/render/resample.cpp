#include "core/edit/render/resample.h"
#include "core/edit/render/parallel.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/edit/render/pixel.h"

namespace lumetto::render {
namespace {

double filter_support(Filter f) { return f == Filter::triangle ? 1.0 : 3.0; }

double filter_value(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::triangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x >= 3.0) return 0.0;
  if (x < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output position: the first source index and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::uint32_t stride = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter f) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = filter_support(f) * stretch;
  Taps t;
  t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t{out} * t.stride, 0.0f);
  std::vector<double> w(t.stride);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(std::floor(centre - support), 0.0));
    const auto hi = std::min(static_cast<std::int64_t>(std::ceil(centre + support)),
                             static_cast<std::int64_t>(in));
    double sum = 0;
    std::uint32_t n = 0;
    for (std::int64_t j = lo; j < hi && n < t.stride; ++j, ++n) {
      w[n] = filter_value(f, (j + 0.5 - centre) / stretch);
      sum += w[n];
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = n;
    for (std::uint32_t k = 0; k < n; ++k) {
      t.weights[std::size_t{i} * t.stride + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
  }
  return t;
}

template <int C>
std::vector<std::uint8_t> resize_bytes(const std::uint8_t* src, std::uint32_t in_w,
                                       std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h,
                                       Filter f) {
  const Taps tx = make_taps(in_w, out_w, f);
  const Taps ty = make_taps(in_h, out_h, f);
  const std::size_t in_row = std::size_t{in_w} * C, out_row = std::size_t{out_w} * C;
  std::vector<std::uint8_t> dst(out_row * out_h);
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, out_h),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         std::vector<float> column_sums(in_row);
                         for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                           // Along columns into one float row, then along that row.
                           std::fill(column_sums.begin(), column_sums.end(), 0.0f);
                           const float* wy = ty.weights.data() + std::size_t{y} * ty.stride;
                           for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
                             const std::uint8_t* s = src + (ty.first[y] + k) * in_row;
                             const float wk = wy[k];
                             for (std::size_t i = 0; i < in_row; ++i) column_sums[i] += wk * s[i];
                           }
                           std::uint8_t* d = dst.data() + std::size_t{y} * out_row;
                           for (std::uint32_t x = 0; x < out_w; ++x) {
                             const float* wx = tx.weights.data() + std::size_t{x} * tx.stride;
                             const float* s = column_sums.data() + std::size_t{tx.first[x]} * C;
                             float acc[C] = {};
                             for (std::uint32_t k = 0; k < tx.count[x]; ++k) {
                               for (int c = 0; c < C; ++c) acc[c] += wx[k] * s[k * C + c];
                             }
                             for (int c = 0; c < C; ++c) d[x * C + c] = clamp_to_byte(acc[c]);
                           }
                         }
                       });
  return dst;
}

}  // namespace

RgbImage resize(const RgbImage& picture, std::uint32_t width, std::uint32_t height, Filter f) {
  if (picture.width == width && picture.height == height) return picture;
  RgbImage out;
  out.width = width, out.height = height;
  if (picture.empty() || width == 0 || height == 0) {
    out.pixels.assign(std::size_t{width} * height * 3, 0);
    return out;
  }
  out.pixels =
      resize_bytes<3>(picture.pixels.data(), picture.width, picture.height, width, height, f);
  return out;
}

Mask resize(const Mask& mask, std::uint32_t width, std::uint32_t height, Filter f) {
  if (mask.width == width && mask.height == height) return mask;
  Mask out;
  out.width = width, out.height = height;
  if (mask.empty() || width == 0 || height == 0) {
    out.values.assign(std::size_t{width} * height, 0);
    return out;
  }
  out.values = resize_bytes<1>(mask.values.data(), mask.width, mask.height, width, height, f);
  return out;
}

}  // namespace lumetto::render
