#include "core/edit/render/depth_blur.h"

#include <tbb/blocked_range.h>
#include "core/edit/render/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/edit/render/pixel.h"
#include "core/edit/render/pixel_lanes.h"
#include "core/edit/render/resample.h"
#include "core/edit/render/resample_rows.h"

namespace lumetto::render {
namespace {

std::uint32_t round_radius(float v) { return static_cast<std::uint32_t>(std::round(v)); }

// One box pass along `count` lines of `length` values `step` apart, line l starting at start(l).
template <class Start>
void box_pass(std::vector<float>& v, std::size_t count, std::size_t length, std::size_t step,
              const Start& start, std::uint32_t r) {
  render::parallel_for(
      tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& lines) {
        // The line with its end values repeated r + 1 times beyond each end.
        const std::size_t pad = std::size_t{r} + 1;
        std::vector<double> line(length + 2 * pad);
        const double div = static_cast<double>(2 * std::size_t{r} + 1);
        for (std::size_t l = lines.begin(); l != lines.end(); ++l) {
          float* base = v.data() + start(l);
          for (std::size_t i = 0; i < length; ++i) line[pad + i] = base[i * step];
          std::fill_n(line.begin(), pad, line[pad]);
          std::fill_n(line.begin() + static_cast<std::ptrdiff_t>(pad + length), pad,
                      line[pad + length - 1]);
          const double* at = line.data() + pad;  // at[i] for i in -pad .. length + pad - 1
          const auto rr = static_cast<std::ptrdiff_t>(r);
          double sum = 0;
          for (std::ptrdiff_t j = -rr; j <= rr; ++j) sum += at[j];
          for (std::size_t i = 0; i < length; ++i) {
            const auto k = static_cast<std::ptrdiff_t>(i);
            base[i * step] = static_cast<float>(sum / div);
            sum += at[k + rr + 1] - at[k - rr];
          }
        }
      });
}

std::vector<float> to_floats(const Mask& m, float scale) {
  std::vector<float> out(m.values.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = m.values[i] * scale;
  return out;
}

Mask to_mask(const std::vector<float>& v, std::uint32_t w, std::uint32_t h, float scale) {
  Mask m(w, h);
  for (std::size_t i = 0; i < v.size(); ++i) m.values[i] = clamp_to_byte(v[i] * scale);
  return m;
}

// Smallest value within k along rows, then along columns; windows cut at the edges.
std::vector<float> min_filter(const std::vector<float>& v, std::uint32_t w, std::uint32_t h,
                              std::uint32_t k) {
  std::vector<float> rows(v.size()), out(v.size());
  render::parallel_for(0u, h, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t a = x > k ? x - k : 0, b = std::min(w - 1, x + k);
      float m = v[std::size_t{y} * w + a];
      for (std::uint32_t i = a + 1; i <= b; ++i) m = std::min(m, v[std::size_t{y} * w + i]);
      rows[std::size_t{y} * w + x] = m;
    }
  });
  render::parallel_for(0u, h, [&](std::uint32_t y) {
    const std::uint32_t a = y > k ? y - k : 0, b = std::min(h - 1, y + k);
    for (std::uint32_t x = 0; x < w; ++x) {
      float m = rows[std::size_t{a} * w + x];
      for (std::uint32_t i = a + 1; i <= b; ++i) m = std::min(m, rows[std::size_t{i} * w + x]);
      out[std::size_t{y} * w + x] = m;
    }
  });
  return out;
}

// Blur level i at the small size: the weighted blur of the small picture over the blur of the
// weights, so the colours of the part to keep do not spread.
RgbImage depth_blur_level(const RgbImage& small, const std::vector<float>& weights,
                          std::uint32_t radius) {
  const std::size_t count = weights.size();
  std::vector<float> p(count * 3), u(count * 3), b = weights;
  for (std::size_t n = 0; n < count; ++n) {
    for (int c = 0; c < 3; ++c) {
      u[n * 3 + c] = small.pixels[n * 3 + c];
      p[n * 3 + c] = u[n * 3 + c] * weights[n];
    }
  }
  // Small planes: blurring the three side by side keeps the pool busy.
  std::vector<float>* planes[3] = {&p, &u, &b};
  render::parallel_for(0, 3, [&](int i) {
    repeated_box_blur(*planes[i], small.width, small.height, i < 2 ? 3 : 1, radius);
  });
  RgbImage level(small.width, small.height);
  for (std::size_t n = 0; n < count; ++n) {
    for (int c = 0; c < 3; ++c) {
      const float v = b[n] > 0.02f ? p[n * 3 + c] / b[n] : u[n * 3 + c];
      level.pixels[n * 3 + c] = clamp_to_byte(v);
    }
  }
  return level;
}

// A small plane as the picture's size sees it: enlarged with the triangle filter a row at a time
// and only where asked, or read in place when it already has the picture's size.
class Enlarged {
 public:
  Enlarged(const std::uint8_t* data, std::uint32_t w, std::uint32_t h, int channels,
           std::uint32_t width, std::uint32_t height)
      : data_(data), channels_(static_cast<std::size_t>(channels)), row_size_(w * channels_) {
    if (w != width || h != height) {
      resampler_.emplace(w, h, width, height, channels, Filter::triangle);
    }
    out_row_ = width * channels_;
  }
  explicit Enlarged(const Mask& m, std::uint32_t width, std::uint32_t height)
      : Enlarged(m.values.data(), m.width, m.height, 1, width, height) {}
  explicit Enlarged(const RgbImage& p, std::uint32_t width, std::uint32_t height)
      : Enlarged(p.pixels.data(), p.width, p.height, 3, width, height) {}

  // The working row of one band.
  class Row {
   public:
    explicit Row(const Enlarged& e)
        : e_(e),
          line_(e.resampler_ ? e.resampler_->line_size() : 0),
          bytes_(e.resampler_ ? e.out_row_ : 0) {}
    void start(std::uint32_t y) { y_ = y, column_done_ = false; }
    // Makes pixels x0..x1-1 of the current row; answers the row's start.
    const std::uint8_t* make(std::uint32_t x0, std::uint32_t x1) {
      if (!e_.resampler_) return e_.data_ + y_ * e_.row_size_;
      if (!column_done_) e_.resampler_->column_pass(e_.data_, y_, line_.data());
      column_done_ = true;
      e_.resampler_->line_pass(line_.data(), x0, x1, bytes_.data() + x0 * e_.channels_);
      return bytes_.data();
    }

   private:
    const Enlarged& e_;
    std::vector<float> line_;
    std::vector<std::uint8_t> bytes_;
    std::size_t y_ = 0;
    bool column_done_ = false;
  };

 private:
  const std::uint8_t* data_;
  std::size_t channels_, row_size_, out_row_;
  std::optional<Resampler> resampler_;
};

// Calls make(x0, x1) for each run of x in 0..n-1 where need(x) holds.
template <class Need, class Make>
void for_each_run(std::uint32_t n, const Need& need, const Make& make) {
  for (std::uint32_t x = 0; x < n;) {
    while (x < n && !need(x)) ++x;
    const std::uint32_t start = x;
    while (x < n && need(x)) ++x;
    if (start < x) make(start, x);
  }
}

// Per full-size pixel: mix the two levels around its blur amount, then put back the kept part.
// Bands of rows enlarge the keep mask, the adjusted depth and the levels straight from their
// small planes, and only for the pixels that use them: a pixel at the focus depth (no blur) or
// fully kept comes out exactly as it went in, so it needs none.
void depth_blur_composite(RgbImage& picture, const RgbImage (&levels)[4], const Mask& adjusted,
                          float focus, const Mask* keep) {
  const std::uint32_t width = picture.width, height = picture.height;
  const Enlarged adjusted_full(adjusted, width, height);
  const std::optional<Enlarged> keep_full =
      keep ? std::optional<Enlarged>(std::in_place, *keep, width, height) : std::nullopt;
  const Enlarged levels_full[4] = {
      Enlarged(levels[0], width, height), Enlarged(levels[1], width, height),
      Enlarged(levels[2], width, height), Enlarged(levels[3], width, height)};
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, height, 16),
      [&](const tbb::blocked_range<std::uint32_t>& rows) {
        Enlarged::Row a_row(adjusted_full);
        std::optional<Enlarged::Row> k_row;
        if (keep_full) k_row.emplace(*keep_full);
        std::vector<Enlarged::Row> level_rows;
        level_rows.reserve(4);
        for (const Enlarged& level : levels_full) level_rows.emplace_back(level);
        std::vector<std::int32_t> step(width);  // o: the lower level, 0 for the picture itself
        std::vector<float> fraction(width);
        std::vector<std::uint8_t> uses(width);  // bit i: level i + 1 is read
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
          std::uint8_t* px = picture.row(y);
          const std::uint8_t* k = nullptr;
          if (k_row) k_row->start(y), k = k_row->make(0, width);
          a_row.start(y);
          const std::uint8_t* a = nullptr;
          for_each_run(
              width, [&](std::uint32_t x) { return !k || k[x] != 255; },
              [&](std::uint32_t x0, std::uint32_t x1) { a = a_row.make(x0, x1); });
          if (!a) continue;  // all kept
          for (std::uint32_t x = 0; x < width; ++x) {
            float t = (std::fabs(static_cast<float>(a[x]) - focus) / 255.0f - 0.04f) / 0.45f;
            t = t < 0.0f ? 0.0f : (1.0f < t ? 1.0f : t);
            const float l = 4.0f * t;
            const std::int32_t o = std::min(static_cast<std::int32_t>(l), 4);  // l >= 0: the floor
            step[x] = o;
            fraction[x] = l - static_cast<float>(o);
          }
          std::uint32_t used = 0;
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::int32_t o = step[x];
            // With no fraction the upper level drops out of the mix; at o = 0 the picture is kept.
            const unsigned lower = o > 0 ? 1u << (o - 1) : 0u;
            const unsigned upper = fraction[x] != 0.0f ? 1u << std::min(o, 3) : 0u;
            uses[x] = static_cast<std::uint8_t>(k && k[x] == 255 ? 0u : lower | upper);
            used |= uses[x];
          }
          const std::uint8_t* level_px[4] = {};
          for (int i = 0; i < 4; ++i) {
            if (!(used & (1u << i))) continue;
            level_rows[i].start(y);
            for_each_run(
                width, [&](std::uint32_t x) { return (uses[x] >> i) & 1u; },
                [&](std::uint32_t x0, std::uint32_t x1) {
                  level_px[i] = level_rows[i].make(x0, x1);
                });
          }
          for (std::uint32_t x = 0; x < width; ++x) {
            if (!uses[x]) continue;
            const std::int32_t o = step[x];
            const std::size_t at = std::size_t{x} * 3;
            const Float4 p = rgb_lanes(px + at);
            const Float4 lo = o > 0 ? rgb_lanes(level_px[o - 1] + at) : p;
            const Float4 up = fraction[x] != 0.0f ? rgb_lanes(level_px[std::min(o, 3)] + at) : lo;
            const float kv = k ? static_cast<float>(k[x]) / 255.0f : 0.0f;
            const Float4 bl = lo + fraction[x] * (up - lo);
            const Int4 out = clamp_to_bytes(bl + kv * (p - bl));
            for (int c = 0; c < 3; ++c) px[at + c] = static_cast<std::uint8_t>(out[c]);
          }
        }
      });
}

}  // namespace

DepthBlurPlan depth_blur_plan(std::uint32_t width, std::uint32_t height, float amount, float edge) {
  const float n = static_cast<float>(std::min(width, height));
  DepthBlurPlan plan;
  plan.max_radius = std::clamp(amount / 100.0f, 0.0f, 1.0f) * n * 0.025f;
  plan.divisor = std::max(n / 400.0f, 1.0f);
  const float f = plan.divisor;
  plan.small_width = std::max(static_cast<std::uint32_t>(static_cast<float>(width) / f), 1u);
  plan.small_height = std::max(static_cast<std::uint32_t>(static_cast<float>(height) / f), 1u);
  plan.edge_radius = round_radius(std::clamp(edge / 100.0f, 0.0f, 1.0f) * n * 0.015f / f);
  plan.min_radius = std::max(static_cast<std::uint32_t>(n * 0.03f / f), 2u);
  for (int i = 0; i < 4; ++i) {
    plan.level_radii[i] =
        std::max(round_radius(plan.max_radius * static_cast<float>(i + 1) * 0.25f / f), 1u);
  }
  return plan;
}

void repeated_box_blur(std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                       int channels, std::uint32_t r) {
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t w = width, h = height;
  for (int round = 0; round < 3; ++round) {
    box_pass(
        plane, h * ch, w, ch, [&](std::size_t l) { return (l / ch) * w * ch + l % ch; }, r);
    box_pass(
        plane, w * ch, h, w * ch, [&](std::size_t l) { return l; }, r);
  }
}

float focus_depth(const std::vector<float>& depth, const std::vector<float>* focus) {
  if (!focus) {
    std::vector<float> sorted = depth;
    const std::size_t at = sorted.size() * 9 / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at),
                     sorted.end());
    return sorted[at];
  }
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if ((*focus)[i] > 0.5f) sum += depth[i], ++count;
  }
  return count ? static_cast<float>(sum / static_cast<double>(count)) : 255.0f;
}

void depth_blur(RgbImage& picture, float amount, float edge, const Mask& depth_map,
                const std::optional<Mask>& focus) {
  const std::uint32_t width = picture.width, height = picture.height;
  const DepthBlurPlan plan = depth_blur_plan(width, height, amount, edge);
  if (picture.empty() || plan.max_radius < 1.0f) return;
  const std::uint32_t w = plan.small_width, h = plan.small_height;
  const std::vector<float> depth = to_floats(resize(depth_map, w, h, Filter::triangle), 1.0f);
  std::vector<float> m;
  if (focus) m = to_floats(resize(*focus, w, h, Filter::triangle), 1.0f / 255.0f);
  const float z = focus_depth(depth, focus ? &m : nullptr);

  std::vector<float> adjusted = depth;
  Mask soft_keep;
  const Mask* keep = nullptr;  // enlarged to full size band by band in the mix
  if (focus) {
    std::vector<float> soft = m;
    if (plan.edge_radius > 0) repeated_box_blur(soft, w, h, 1, plan.edge_radius);
    const std::vector<float> nearest = min_filter(depth, w, h, plan.min_radius);
    std::vector<float> spread = m;
    repeated_box_blur(spread, w, h, 1, plan.min_radius);
    for (std::size_t i = 0; i < adjusted.size(); ++i) {
      const float d = spread[i] > 0.01f ? std::min(depth[i], nearest[i]) : depth[i];
      adjusted[i] = d + (z - d) * soft[i];
    }
    if (plan.edge_radius > 0) soft_keep = to_mask(soft, w, h, 255.0f);
    keep = plan.edge_radius > 0 ? &soft_keep : &*focus;
  }
  const Mask adjusted_small = to_mask(adjusted, w, h, 1.0f);
  const RgbImage small = resize(picture, w, h, Filter::triangle);
  std::vector<float> weights(std::size_t{w} * h, 1.0f);
  if (focus) {
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0f - m[i];
  }
  RgbImage levels[4];
  render::parallel_for(
      0, 4, [&](int i) { levels[i] = depth_blur_level(small, weights, plan.level_radii[i]); });
  depth_blur_composite(picture, levels, adjusted_small, z, keep);
}

}  // namespace lumetto::render
