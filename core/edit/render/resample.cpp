#include "core/edit/render/resample.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/cpu/avx2.h"
#include "core/edit/render/buffers.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/pixel_lanes.h"
#include "core/edit/render/resample_rows.h"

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
  std::vector<float> weights(t.stride);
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
    for (std::uint32_t k = 0; k < n; ++k) {
      weights[k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
    // Zero weights at the ends only add zeros to a sum (changing at most a zero's sign, which the
    // rounding to bytes drops), so they are left out.
    std::uint32_t skip = 0;
    while (skip < n && weights[skip] == 0.0f) ++skip;
    while (n > skip && weights[n - 1] == 0.0f) --n;
    t.first[i] = static_cast<std::uint32_t>(lo) + (skip < n ? skip : 0);
    t.count[i] = n - skip;
    std::copy(weights.begin() + skip, weights.begin() + n,
              t.weights.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * t.stride));
  }
  return t;
}

// B neighbouring values of n source rows `step` bytes apart, summed in registers. Each sum
// starts at zero and adds the taps in order, so the bytes never depend on B or the vector width.
template <int B>
[[gnu::always_inline]] inline void column_block(const std::uint8_t* src, std::size_t step,
                                                const float* w, std::uint32_t n, float* out) {
  float acc[B] = {};
  for (std::uint32_t k = 0; k < n; ++k) {
    const float wk = w[k];
    const std::uint8_t* s = src + k * step;
    for (int j = 0; j < B; ++j) acc[j] += wk * static_cast<float>(s[j]);
  }
  for (int j = 0; j < B; ++j) out[j] = acc[j];
}

// One output row along columns.
[[gnu::always_inline]] inline void column_sums(const std::uint8_t* src, std::size_t step,
                                               std::size_t length, const float* w, std::uint32_t n,
                                               float* out) {
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) column_block<32>(src + i, step, w, n, out + i);
  for (; i + 8 <= length; i += 8) column_block<8>(src + i, step, w, n, out + i);
  for (; i < length; ++i) column_block<1>(src + i, step, w, n, out + i);
}

// The same operations eight lanes wide. Chosen at run time by a plain check rather than an
// ifunc, which the sanitizers' start-up cannot run.
__attribute__((target("avx2"))) void column_sums_avx2(const std::uint8_t* src, std::size_t step,
                                                      std::size_t length, const float* w,
                                                      std::uint32_t n, float* out) {
  column_sums(src, step, length, w, n, out);
}

void column_sums_sse2(const std::uint8_t* src, std::size_t step, std::size_t length, const float* w,
                      std::uint32_t n, float* out) {
  column_sums(src, step, length, w, n, out);
}

void store_rgb(Float4 acc, std::uint8_t* out) {
  const Int4 b = clamp_to_bytes(acc);
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(b[c]);
}

// Three channels per output pixel in the first three lanes of one vector; the fourth lane
// reads the next value of the line (or its padding) and is dropped. Four pixels at a time keep
// four independent sums going; a pixel with fewer taps than its neighbours adds zero weights,
// which leave its sum as it was (but for the sign of a zero, which the rounding drops).
void line_rgb(const float* line, const Taps& t, std::uint32_t x0, std::uint32_t x1,
              std::uint8_t* out) {
  std::uint32_t x = x0;
  for (; x + 4 <= x1; x += 4, out += 12) {
    const std::uint32_t n =
        std::max(std::max(t.count[x], t.count[x + 1]), std::max(t.count[x + 2], t.count[x + 3]));
    const float* w = t.weights.data() + std::size_t{x} * t.stride;
    const float* s0 = line + std::size_t{t.first[x]} * 3;
    const float* s1 = line + std::size_t{t.first[x + 1]} * 3;
    const float* s2 = line + std::size_t{t.first[x + 2]} * 3;
    const float* s3 = line + std::size_t{t.first[x + 3]} * 3;
    Float4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t k = 0; k < n; ++k) {
      a0 += w[k] * load4(s0 + k * 3);
      a1 += w[t.stride + k] * load4(s1 + k * 3);
      a2 += w[2 * t.stride + k] * load4(s2 + k * 3);
      a3 += w[3 * t.stride + k] * load4(s3 + k * 3);
    }
    store_rgb(a0, out);
    store_rgb(a1, out + 3);
    store_rgb(a2, out + 6);
    store_rgb(a3, out + 9);
  }
  for (; x < x1; ++x, out += 3) {
    const float* w = t.weights.data() + std::size_t{x} * t.stride;
    const float* s = line + std::size_t{t.first[x]} * 3;
    Float4 acc = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < t.count[x]; ++k) acc += w[k] * load4(s + k * 3);
    store_rgb(acc, out);
  }
}

// One channel, four pixels at a time as above.
void line_gray(const float* line, const Taps& t, std::uint32_t x0, std::uint32_t x1,
               std::uint8_t* out) {
  std::uint32_t x = x0;
  for (; x + 4 <= x1; x += 4, out += 4) {
    const std::uint32_t n =
        std::max(std::max(t.count[x], t.count[x + 1]), std::max(t.count[x + 2], t.count[x + 3]));
    const float* w = t.weights.data() + std::size_t{x} * t.stride;
    const float* s[4] = {line + t.first[x], line + t.first[x + 1], line + t.first[x + 2],
                         line + t.first[x + 3]};
    Float4 acc = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < n; ++k) {
      const Float4 wk = {w[k], w[t.stride + k], w[2 * t.stride + k], w[3 * t.stride + k]};
      const Float4 sk = {s[0][k], s[1][k], s[2][k], s[3][k]};
      acc += wk * sk;
    }
    const Int4 b = clamp_to_bytes(acc);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(b[i]);
  }
  for (; x < x1; ++x, ++out) {
    const float* w = t.weights.data() + std::size_t{x} * t.stride;
    const float* s = line + t.first[x];
    float acc = 0;
    for (std::uint32_t k = 0; k < t.count[x]; ++k) acc += w[k] * s[k];
    *out = clamp_to_byte(acc);
  }
}

// in_width x in_height pixels from `src`, rows `in_step` bytes apart, into `out`.
template <class Image>
void resize_into(const std::uint8_t* src, std::uint32_t in_width, std::uint32_t in_height,
                 std::size_t in_step, Image& out, int channels, Filter f) {
  const Resampler r(in_width, in_height, out.width, out.height, channels, f, in_step);
  std::uint8_t* dst = out.row(0);
  const std::size_t out_row = std::size_t{out.width} * static_cast<std::size_t>(channels);
  parallel_for(tbb::blocked_range<std::uint32_t>(0, out.height),
               [&](const tbb::blocked_range<std::uint32_t>& rows) {
                 std::vector<float> line(r.line_size());
                 r.rows(src, rows.begin(), rows.end(), dst + rows.begin() * out_row, line.data());
               });
}

}  // namespace

Resampler::Resampler(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                     std::uint32_t out_height, int channels, Filter filter,
                     std::size_t in_step)
    : in_width_(in_width),
      out_width_(out_width),
      channels_(channels),
      in_step_(in_step != 0 ? in_step : std::size_t{in_width} * static_cast<std::size_t>(channels)),
      along_x_(make_taps(in_width, out_width, filter)),
      along_y_(make_taps(in_height, out_height, filter)) {
  // Room past the row for the taps a pixel borrows from its neighbours' count, and the lane.
  line_size_ = (std::size_t{in_width} + along_x_.stride) * static_cast<std::size_t>(channels) + 1;
}

void Resampler::column_pass(const std::uint8_t* src, std::uint32_t y, float* line) const {
  const std::size_t in_row = std::size_t{in_width_} * static_cast<std::size_t>(channels_);
  (cpu::use_avx2() ? column_sums_avx2 : column_sums_sse2)(
      src + along_y_.first[y] * in_step_, in_step_, in_row,
      along_y_.weights.data() + std::size_t{y} * along_y_.stride, along_y_.count[y], line);
  std::fill(line + in_row, line + line_size_, 0.0f);
}

void Resampler::line_pass(const float* line, std::uint32_t x0, std::uint32_t x1,
                          std::uint8_t* out) const {
  if (channels_ == 3) {
    line_rgb(line, along_x_, x0, x1, out);
  } else {
    line_gray(line, along_x_, x0, x1, out);
  }
}

void Resampler::rows(const std::uint8_t* src, std::uint32_t y0, std::uint32_t y1, std::uint8_t* out,
                     float* line) const {
  const std::size_t out_row = std::size_t{out_width_} * static_cast<std::size_t>(channels_);
  for (std::uint32_t y = y0; y < y1; ++y, out += out_row) {
    column_pass(src, y, line);
    line_pass(line, 0, out_width_, out);
  }
}

RgbImage resize(const RgbImage& picture, std::uint32_t width, std::uint32_t height, Filter f) {
  if (picture.width == width && picture.height == height) return picture;
  RgbImage out(width, height);
  if (!picture.empty() && !out.empty()) {
    resize_into(picture.row(0), picture.width, picture.height, 0, out, 3, f);
  }
  return out;
}

RgbImage resize(const RgbImage& picture, geometry::Window window, std::uint32_t width,
                std::uint32_t height, Filter f) {
  // The same size is the crop itself, as resize gives a copy.
  if (window.width == width && window.height == height) return crop_picture(picture, window);
  RgbImage out(width, height);
  if (window.width != 0 && window.height != 0 && !out.empty()) {
    resize_into(picture.row(window.y) + std::size_t{window.x} * 3, window.width, window.height,
                std::size_t{picture.width} * 3, out, 3, f);
  }
  return out;
}

Mask resize(const Mask& mask, std::uint32_t width, std::uint32_t height, Filter f) {
  if (mask.width == width && mask.height == height) return mask;
  Mask out;
  out.width = width, out.height = height;
  out.values = zeroed_buffer<std::uint8_t>(std::size_t{width} * height);
  if (!mask.empty() && !out.empty()) resize_into(mask.row(0), mask.width, mask.height, 0, out, 1, f);
  return out;
}

}  // namespace lumetto::render
