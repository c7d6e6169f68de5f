#include "core/edit/render/retouch.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/edit/render/avx2.h"
#include "core/edit/render/buffers.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/skin.h"

namespace lumetto::render {
namespace {

struct Window {
  std::uint32_t x0, y0, x1, y1;  // half-open
  std::uint32_t width() const { return x1 - x0; }
  std::uint32_t height() const { return y1 - y0; }
};

// Bounding box of the non-zero pixels widened by `margin`, clamped; false when all are 0.
bool skin_window(const Mask& skin, std::uint32_t margin, Window& w) {
  std::uint32_t x0 = skin.width, y0 = skin.height, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < skin.height; ++y) {
    const std::uint8_t* m = skin.row(y);
    for (std::uint32_t x = 0; x < skin.width; ++x) {
      if (m[x] == 0) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
    }
  }
  if (x1 == 0) return false;
  w = {x0 > margin ? x0 - margin : 0, y0 > margin ? y0 - margin : 0,
       std::min(skin.width, x1 + margin), std::min(skin.height, y1 + margin)};
  return true;
}

// Rows of one float value per window pixel.
using Rows = std::vector<float>;

// The window's channels (0..1) and their luma over window rows first..last-1.
struct WindowRows {
  Rows c[3], guide;

  void load(const RgbImage& picture, const Window& win, std::uint32_t first, std::uint32_t last) {
    const std::uint32_t w = win.width();
    const std::size_t count = std::size_t{last - first} * w;
    for (Rows& plane : c) plane.resize(count);
    guide.resize(count);
    parallel_for<std::uint32_t>(first, last, [&](std::uint32_t y) {
      const std::uint8_t* px = picture.row(win.y0 + y) + std::size_t{win.x0} * 3;
      const std::size_t row = std::size_t{y - first} * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t n = row + x;
        for (int k = 0; k < 3; ++k) c[k][n] = px[x * 3 + k] / 255.0f;
        guide[n] = 0.2126f * c[0][n] + 0.7152f * c[1][n] + 0.0722f * c[2][n];
      }
    });
  }
};

// o[x] for x in lo..hi-1 (r <= lo, hi + r < the row's length) from the summed-area rows
// above and below windows of a fixed count n of pixels. A plain loop that the compiler turns
// into vector code, with the same IEEE operations either way.
#define LUMETTO_INNER_MEANS                                                         \
  for (std::uint32_t x = lo; x < hi; ++x)                                           \
    o[x] = static_cast<float>(                                                      \
        (bottom[x + r + 1] - top[x + r + 1] - bottom[x - r] + top[x - r]) / n);
void inner_means(const double* top, const double* bottom, std::uint32_t r, double n,
                 std::uint32_t lo, std::uint32_t hi, float* o) {
  LUMETTO_INNER_MEANS
}
__attribute__((target("avx2"))) void inner_means_avx2(const double* top, const double* bottom,
                                                      std::uint32_t r, double n, std::uint32_t lo,
                                                      std::uint32_t hi, float* o) {
  LUMETTO_INNER_MEANS
}
#undef LUMETTO_INNER_MEANS

// skin::box_mean of a plane whose rows come top to bottom a few at a time. It keeps only the
// summed-area rows that later means still read, in a ring, and adds in the same order as
// box_mean over the whole plane, so the means are the same bytes however the rows come.
class StreamedBoxMean {
 public:
  // `strip_rows`: how many rows a feed brings at most, after a first of up to strip_rows + 2r.
  StreamedBoxMean(std::uint32_t width, std::uint32_t height, std::uint32_t radius,
                  std::uint32_t strip_rows)
      : width_(width),
        height_(height),
        radius_(radius),
        stride_(std::size_t{width} + 1),
        slots_(std::min<std::size_t>(std::size_t{strip_rows} + 2 * std::size_t{radius} + 2,
                                     std::size_t{height} + 1)),
        table_(zeroed_buffer<double>(slots_ * stride_)) {}

  // Back to no rows fed, for the same plane again.
  void restart() {
    fed_ = 0;
    std::fill_n(row(0), stride_, 0.0);
  }

  // The next `count` rows of the plane, count x width values.
  void feed(const float* rows, std::uint32_t count) {
    const std::uint32_t from = fed_ + 1;
    // Row prefix sums four rows side by side, so that each row's chain of additions overlaps
    // the others'.
    parallel_for<std::uint32_t>(0, (count + 3) / 4, [&](std::uint32_t group) {
      const std::uint32_t y0 = 4 * group, n = std::min(4u, count - y0);
      double* t[4];
      const float* p[4];
      for (std::uint32_t j = 0; j < 4; ++j) {
        const std::uint32_t y = y0 + std::min(j, n - 1);  // short groups repeat their last row
        t[j] = row(from + y);
        p[j] = rows + std::size_t{y} * width_;
      }
      double sum[4] = {0, 0, 0, 0};
      for (std::uint32_t j = 0; j < 4; ++j) t[j][0] = 0;
      for (std::uint32_t x = 0; x < width_; ++x) {
        for (std::uint32_t j = 0; j < 4; ++j) t[j][x + 1] = sum[j] = sum[j] + p[j][x];
      }
    });
    parallel_for(tbb::blocked_range<std::size_t>(1, stride_, 256),
                 [&](const tbb::blocked_range<std::size_t>& cols) {
                   for (std::uint32_t y = 0; y < count; ++y) {
                     double* t = row(from + y);
                     const double* above = row(from + y - 1);
                     for (std::size_t x = cols.begin(); x != cols.end(); ++x) t[x] += above[x];
                   }
                 });
    fed_ += count;
  }

  // Means of rows first..last-1 into out, the rows after the last call's; the plane must be
  // fed through row min(last + radius, height) - 1.
  void means(std::uint32_t first, std::uint32_t last, Rows& out) {
    const std::uint32_t r = radius_, w = width_, h = height_;
    out.resize(std::size_t{last - first} * w);
    parallel_for(tbb::blocked_range<std::uint32_t>(first, last),
                 [&](const tbb::blocked_range<std::uint32_t>& rows) {
                   for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                     const std::uint32_t y0 = y > r ? y - r : 0;
                     const std::uint32_t y1 = static_cast<std::uint32_t>(
                         std::min<std::uint64_t>(std::uint64_t{y} + r + 1, h));
                     const double* top = row(y0);
                     const double* bottom = row(y1);
                     float* o = out.data() + std::size_t{y - first} * w;
                     const auto edge = [&](std::uint32_t x) {
                       const std::uint32_t x0 = x > r ? x - r : 0;
                       const std::uint32_t x1 = static_cast<std::uint32_t>(
                           std::min<std::uint64_t>(std::uint64_t{x} + r + 1, w));
                       const double sum = bottom[x1] - top[x1] - bottom[x0] + top[x0];
                       const double n = static_cast<double>(x1 - x0) * (y1 - y0);
                       o[x] = static_cast<float>(sum / n);
                     };
                     // Columns whose window lies inside the row share one pixel count.
                     const std::uint32_t inner_lo = std::min(r + 1, w);
                     const std::uint32_t inner_hi = w > r + 1 ? std::max(w - r - 1, inner_lo)
                                                              : inner_lo;
                     for (std::uint32_t x = 0; x < inner_lo; ++x) edge(x);
                     const double n = static_cast<double>(2 * r + 1) * (y1 - y0);
                     const auto inner = use_avx2() ? inner_means_avx2 : inner_means;
                     inner(top, bottom, r, n, inner_lo, inner_hi, o);
                     for (std::uint32_t x = inner_hi; x < w; ++x) edge(x);
                   }
                 });
  }

 private:
  // Summed-area row t (0..height), row 0 all zeros. A fed row takes the slot of one that no
  // later mean reads: those read rows from r above the next row asked for.
  double* row(std::uint32_t t) { return table_.data() + t % slots_ * stride_; }

  std::uint32_t width_, height_, radius_;
  std::size_t stride_, slots_;
  std::vector<double> table_;
  std::uint32_t fed_ = 0;
};

// The guided filter of each channel with the window's luma as guide, made strip by strip in
// row order: each mean reads its rows only once they are in, and every value comes out as
// from the whole window at once.
class GuidedSmoothing {
 public:
  GuidedSmoothing(const RgbImage& picture, const Window& win, std::uint32_t r,
                  std::uint32_t strip_rows)
      : picture_(picture),
        win_(win),
        r_(r),
        mean_i_(win.width(), win.height(), r, strip_rows),
        corr_ii_(win.width(), win.height(), r, strip_rows) {
    for (int k = 0; k < 3; ++k) {
      for (auto* means : {&mean_p_, &corr_ip_, &mean_a_, &mean_b_})
        means->emplace_back(win.width(), win.height(), r, strip_rows);
    }
  }

  // Back to the first strip.
  void restart() {
    inputs_fed_ = coefficients_fed_ = 0;
    mean_i_.restart();
    corr_ii_.restart();
    for (auto* means : {&mean_p_, &corr_ip_, &mean_a_, &mean_b_}) {
      for (StreamedBoxMean& m : *means) m.restart();
    }
  }

  // Smoothed channels of window rows first..last-1, the rows after the last call's; answers
  // the channels of those rows.
  const WindowRows& next_rows(std::uint32_t first, std::uint32_t last, Rows (&s)[3]) {
    const std::uint32_t h = win_.height();
    // The coefficient means of a strip read coefficients r rows below it, and those read the
    // channels r rows further down.
    const std::uint32_t coefficients_to = std::min<std::uint32_t>(h, last + r_);
    const std::uint32_t inputs_to = std::min<std::uint32_t>(h, coefficients_to + r_);
    if (inputs_to > inputs_fed_) feed_inputs(inputs_fed_, inputs_to);
    if (coefficients_to > coefficients_fed_) feed_coefficients(coefficients_fed_, coefficients_to);
    here_.load(picture_, win_, first, last);
    Rows& mean_a = scratch_[0];
    Rows& mean_b = scratch_[1];
    for (int k = 0; k < 3; ++k) {
      mean_a_[k].means(first, last, mean_a);
      mean_b_[k].means(first, last, mean_b);
      s[k].resize(mean_a.size());
      const Rows& i = here_.guide;
      parallel_for(tbb::blocked_range<std::size_t>(0, mean_a.size(), 1 << 14),
                   [&](const tbb::blocked_range<std::size_t>& part) {
                     for (std::size_t n = part.begin(); n != part.end(); ++n)
                       s[k][n] = mean_a[n] * i[n] + mean_b[n];
                   });
    }
    return here_;
  }

 private:
  void feed_inputs(std::uint32_t first, std::uint32_t last) {
    ahead_.load(picture_, win_, first, last);
    const Rows& i = ahead_.guide;
    Rows& product = scratch_[0];
    product.resize(i.size());
    const auto each = [&](auto&& fn) {
      parallel_for(tbb::blocked_range<std::size_t>(0, i.size(), 1 << 14),
                   [&](const tbb::blocked_range<std::size_t>& part) {
                     for (std::size_t n = part.begin(); n != part.end(); ++n) fn(n);
                   });
    };
    each([&](std::size_t n) { product[n] = i[n] * i[n]; });
    mean_i_.feed(i.data(), last - first);
    corr_ii_.feed(product.data(), last - first);
    for (int k = 0; k < 3; ++k) {
      const Rows& p = ahead_.c[k];
      each([&](std::size_t n) { product[n] = i[n] * p[n]; });
      mean_p_[k].feed(p.data(), last - first);
      corr_ip_[k].feed(product.data(), last - first);
    }
    inputs_fed_ = last;
  }

  void feed_coefficients(std::uint32_t first, std::uint32_t last) {
    auto& [mean_i, corr_ii, mean_p, corr_ip, a, b] = scratch_;
    mean_i_.means(first, last, mean_i);
    corr_ii_.means(first, last, corr_ii);
    a.resize(mean_i.size());
    b.resize(mean_i.size());
    for (int k = 0; k < 3; ++k) {
      mean_p_[k].means(first, last, mean_p);
      corr_ip_[k].means(first, last, corr_ip);
      parallel_for(tbb::blocked_range<std::size_t>(0, a.size(), 1 << 14),
                   [&](const tbb::blocked_range<std::size_t>& part) {
                     for (std::size_t n = part.begin(); n != part.end(); ++n) {
                       a[n] = (corr_ip[n] - mean_i[n] * mean_p[n]) /
                              (corr_ii[n] - mean_i[n] * mean_i[n] + 0.0025f);
                       b[n] = mean_p[n] - a[n] * mean_i[n];
                     }
                   });
      mean_a_[k].feed(a.data(), last - first);
      mean_b_[k].feed(b.data(), last - first);
    }
    coefficients_fed_ = last;
  }

  const RgbImage& picture_;
  Window win_;
  std::uint32_t r_;
  WindowRows ahead_, here_;  // rows fed to the first means; rows of the strip
  std::array<Rows, 6> scratch_;  // kept from strip to strip, so their pages are mapped once
  StreamedBoxMean mean_i_, corr_ii_;
  std::vector<StreamedBoxMean> mean_p_, corr_ip_, mean_a_, mean_b_;
  std::uint32_t inputs_fed_ = 0, coefficients_fed_ = 0;
};

// The strips of the window in row order, with the channels c and the smoothed channels s
// (the channels themselves without smoothing) of their rows; as often as asked.
class WindowStrips {
 public:
  WindowStrips(const RgbImage& picture, const Window& win, bool smoothing, std::uint32_t r,
               std::uint32_t strip_rows)
      : picture_(picture), win_(win), strip_rows_(strip_rows) {
    if (smoothing) guided_.emplace(picture, win, r, strip_rows);
  }

  // use(first, last, c, s) for each strip.
  template <class Use>
  void each(const Use& use) {
    if (guided_) guided_->restart();
    for (std::uint32_t first = 0; first < win_.height(); first += strip_rows_) {
      const std::uint32_t last = std::min(win_.height(), first + strip_rows_);
      if (guided_) {
        use(first, last, guided_->next_rows(first, last, s_).c, s_);
      } else {
        plain_.load(picture_, win_, first, last);
        use(first, last, plain_.c, plain_.c);
      }
    }
  }

 private:
  const RgbImage& picture_;
  Window win_;
  std::uint32_t strip_rows_;
  std::optional<GuidedSmoothing> guided_;
  WindowRows plain_;
  Rows s_[3];
};

}  // namespace

std::uint32_t retouch_radius(float scale, float face_width) {
  return static_cast<std::uint32_t>(std::max(std::round(scale * face_width * 0.015f), 1.0f));
}

void retouch_stage(RgbImage& picture, const edit::EditOp::Retouch& op, const Mask& skin_in,
                   const Mask& eyes_in, float face_width, float scale, std::uint32_t strip_rows) {
  const float smooth = std::clamp(op.smooth / 100.0f, 0.0f, 1.0f);
  const float brighten = op.brighten / 100.0f, even = op.even_tone / 100.0f;
  const float eyes = op.eyes / 100.0f;
  const std::uint32_t r = retouch_radius(scale, face_width);
  strip_rows = std::max(strip_rows, 1u);
  Window win{};
  if (smooth > 0 || even > 0 || brighten > 0) {
    const Mask skin = mask_at_size(skin_in, picture.width, picture.height);
    if (skin_window(skin, 2 * r + 2, win)) {
      const std::uint32_t w = win.width();
      const auto weight = [&](std::uint32_t y, std::uint32_t x) {
        return skin.row(win.y0 + y)[win.x0 + x] / 255.0f;
      };
      // The weighted mean of the smoothed skin, summed in row order as one sum: the strips
      // are made twice, once for the mean and once for the change it steers.
      WindowStrips strips(picture, win, smooth > 0, r, strip_rows);
      float mean[3] = {0, 0, 0};
      if (even > 0) {
        double sum_m = 0, sum[3] = {0, 0, 0};
        strips.each([&](std::uint32_t first, std::uint32_t last, const Rows(&)[3],
                           const Rows(&s)[3]) {
                         for (std::uint32_t y = first; y < last; ++y) {
                           const std::size_t row = std::size_t{y - first} * w;
                           for (std::uint32_t x = 0; x < w; ++x) {
                             const float m = weight(y, x);
                             sum_m += m;
                             for (int k = 0; k < 3; ++k) sum[k] += double{m} * s[k][row + x];
                           }
                         }
                       });
        if (sum_m > 0) {
          for (int k = 0; k < 3; ++k) mean[k] = static_cast<float>(sum[k] / sum_m);
        }
      }
      const float mean_y = 0.2126f * mean[0] + 0.7152f * mean[1] + 0.0722f * mean[2];
      strips.each(
          [&](std::uint32_t first, std::uint32_t last, const Rows(&c)[3], const Rows(&s)[3]) {
            parallel_for<std::uint32_t>(first, last, [&](std::uint32_t y) {
              std::uint8_t* px = picture.row(win.y0 + y) + std::size_t{win.x0} * 3;
              const std::uint8_t* mask = skin.row(win.y0 + y) + win.x0;
              const std::size_t row = std::size_t{y - first} * w;
              const float* const cs[3] = {c[0].data() + row, c[1].data() + row,
                                          c[2].data() + row};
              const float* const ss[3] = {s[0].data() + row, s[1].data() + row,
                                          s[2].data() + row};
              for (std::uint32_t x = 0; x < w; ++x) {
                const float m = mask[x] / 255.0f;
                if (m <= 0) continue;
                const float t = 0.75f * smooth * m;
                float v[3];
                for (int k = 0; k < 3; ++k) v[k] = (1 - t) * cs[k][x] + t * ss[k][x];
                if (even > 0) {
                  const float luma = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
                  const float pull = 0.5f * even * m;
                  for (int k = 0; k < 3; ++k) v[k] += pull * ((mean[k] - mean_y) - (v[k] - luma));
                }
                if (brighten > 0) {
                  for (int k = 0; k < 3; ++k) v[k] += (1 - v[k]) * 0.18f * brighten * m;
                }
                for (int k = 0; k < 3; ++k) px[x * 3 + k] = unit_to_byte(v[k]);
              }
            });
          });
    }
  }
  if (eyes > 0) {
    skin::brighten_eyes(picture, mask_at_size(eyes_in, picture.width, picture.height), eyes);
  }
}

}  // namespace lumetto::render
