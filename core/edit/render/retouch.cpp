#include "core/edit/render/retouch.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/edit/render/buffers.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/rgb_avx2.h"
#include "core/edit/render/skin.h"
#include "platform/cpu/avx2.h"

namespace lumetto::render {
namespace {

// AVX2 code that also takes fused multiply-adds.
bool use_fma() {
  static const bool machine_has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return machine_has && cpu::use_avx2();
}

struct Window {
  std::uint32_t x0, y0, x1, y1;  // half-open
  std::uint32_t width() const { return x1 - x0; }
  std::uint32_t height() const { return y1 - y0; }
};

// One block for all of the stage's working rows, on huge pages where the system gives them:
// faulting tens of megabytes in page by page costs more than the passes over them. Parts are
// handed out in turn, each from a cache line of its own; every value in them is written before
// it is read.
class Scratch {
 public:
  // Bytes a part of n values of T takes.
  template <class T>
  static constexpr std::size_t room(std::size_t n) {
    return (n * sizeof(T) + kLine - 1) / kLine * kLine;
  }

  explicit Scratch(std::size_t bytes)
      : block_(static_cast<std::byte*>(::operator new(bytes, kAlignment))), size_(bytes) {
    prepare_pages(block_.get(), bytes);
  }

  template <class T>
  T* take(std::size_t n) {
    T* part = reinterpret_cast<T*>(block_.get() + used_);
    used_ += room<T>(n);
    assert(used_ <= size_);
    return part;
  }

 private:
  static constexpr std::size_t kLine = 64;
  static constexpr std::align_val_t kAlignment{std::size_t{2} << 20};  // a huge page
  struct Free {
    void operator()(std::byte* p) const { ::operator delete(p, kAlignment); }
  };
  std::unique_ptr<std::byte, Free> block_;
  std::size_t size_, used_ = 0;
};

// Rows of one float value per window pixel, a part of the stage's scratch block.
class Rows {
 public:
  static constexpr std::size_t room(std::size_t count) { return Scratch::room<float>(count); }
  void take(Scratch& scratch, std::size_t count) { values_ = scratch.take<float>(count); }
  // The rows from value `at` on.
  Rows part(std::size_t at) const {
    Rows rows;
    rows.values_ = values_ + at;
    return rows;
  }
  float* data() { return values_; }
  const float* data() const { return values_; }

 private:
  float* values_ = nullptr;
};

// Input plane q of n pixels px into v: the guide I (the luma), I·I, a channel p (0..1) or
// I·p. Plain loops over contiguous values that the compiler turns into
// vector code where it can, with the same IEEE operations either way.
#define LUMETTO_INPUT_VALUES                                                              \
  const auto unit = [px](std::size_t x, int k) { return px[x * 3 + k] / 255.0f; };       \
  const auto luma = [&](std::size_t x) {                                                 \
    return 0.2126f * unit(x, 0) + 0.7152f * unit(x, 1) + 0.0722f * unit(x, 2);          \
  };                                                                                     \
  if (q == 0) {                                                                          \
    for (std::size_t x = 0; x < n; ++x) v[x] = luma(x);                                 \
  } else if (q == 1) {                                                                   \
    for (std::size_t x = 0; x < n; ++x) v[x] = luma(x) * luma(x);                       \
  } else if (q < 5) {                                                                    \
    for (std::size_t x = 0; x < n; ++x) v[x] = unit(x, q - 2);                          \
  } else {                                                                               \
    for (std::size_t x = 0; x < n; ++x) v[x] = luma(x) * unit(x, q - 5);                \
  }
void input_values(int q, const std::uint8_t* __restrict px, std::size_t n, float* __restrict v) {
  LUMETTO_INPUT_VALUES
}
// The same with the channels of eight pixels split from their bytes at a time, then the plain
// loops for the pixels left.
__attribute__((target("avx2"))) void input_values_avx2(int q, const std::uint8_t* __restrict px,
                                                       std::size_t n, float* __restrict v) {
  const RgbSplit split = rgb_split();
  const __m256 scale = _mm256_set1_ps(255.0f);
  const __m256 weight[3] = {_mm256_set1_ps(0.2126f), _mm256_set1_ps(0.7152f),
                            _mm256_set1_ps(0.0722f)};
  std::size_t x = 0;
  for (; 3 * x + 28 <= 3 * n; x += 8, v += 8) {  // load_eight_rgb reads 28 bytes
    const __m256i pixels = load_eight_rgb(px + 3 * x);
    const auto unit = [&](int k) __attribute__((target("avx2"))) {
      return _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixels, split.channel[k])),
                           scale);
    };
    if (q >= 2 && q < 5) {
      _mm256_storeu_ps(v, unit(q - 2));
      continue;
    }
    const __m256 u[3] = {unit(0), unit(1), unit(2)};
    const __m256 luma =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(weight[0], u[0]), _mm256_mul_ps(weight[1], u[1])),
                      _mm256_mul_ps(weight[2], u[2]));
    _mm256_storeu_ps(v, q == 0   ? luma
                        : q == 1 ? _mm256_mul_ps(luma, luma)
                                 : _mm256_mul_ps(luma, u[q - 5]));
  }
  px += 3 * x;
  n -= x;
  LUMETTO_INPUT_VALUES
}
#undef LUMETTO_INPUT_VALUES

// The coefficient a or (offset) b of n pixels into v from the means of the guide I, of I·I, of
// the channel p and of I·p, in vector code where the machine has it.
#define LUMETTO_COEFFICIENT_VALUES                                                            \
  const auto a = [&](std::size_t x) {                                                         \
    return (mip[x] - mi[x] * mp[x]) / (mii[x] - mi[x] * mi[x] + 0.0025f);                     \
  };                                                                                          \
  if (offset) {                                                                               \
    for (std::size_t x = 0; x < n; ++x) v[x] = mp[x] - a(x) * mi[x];                         \
  } else {                                                                                    \
    for (std::size_t x = 0; x < n; ++x) v[x] = a(x);                                         \
  }
void coefficient_values(bool offset, const float* __restrict mi, const float* __restrict mii,
                        const float* __restrict mp, const float* __restrict mip, std::size_t n,
                        float* __restrict v) {
  LUMETTO_COEFFICIENT_VALUES
}
__attribute__((target("avx2"))) void coefficient_values_avx2(
    bool offset, const float* __restrict mi, const float* __restrict mii,
    const float* __restrict mp, const float* __restrict mip, std::size_t n, float* __restrict v) {
  LUMETTO_COEFFICIENT_VALUES
}
#undef LUMETTO_COEFFICIENT_VALUES

// o[x - lo] for x in lo..hi-1 (r <= lo, hi + r < the row's length) from the summed-area rows
// above and below windows of a fixed count n of pixels.
void inner_means(const double* top, const double* bottom, std::uint32_t r, double n,
                 std::uint32_t lo, std::uint32_t hi, float* o) {
  const double *bh = bottom + lo + r + 1, *th = top + lo + r + 1, *bl = bottom + (lo - r),
               *tl = top + (lo - r);
  for (std::size_t i = 0, count = hi - lo; i < count; ++i) {
    o[i] = static_cast<float>((bh[i] - th[i] - bl[i] + tl[i]) / n);
  }
}
// The same with the quotient from the reciprocal y of n, corrected once with the exact
// remainder: for a whole count n far below 2^50 that is the rounded quotient itself, as the
// remainder leaves the sum too far from any halfway point between doubles to round otherwise.
__attribute__((target("avx2,fma"))) void inner_means_fma(const double* top, const double* bottom,
                                                         std::uint32_t r, double n,
                                                         std::uint32_t lo, std::uint32_t hi,
                                                         float* o) {
  const double *bh = bottom + lo + r + 1, *th = top + lo + r + 1, *bl = bottom + (lo - r),
               *tl = top + (lo - r);
  const __m256d count = _mm256_set1_pd(n), y = _mm256_set1_pd(1.0 / n);
  const auto mean = [&](std::size_t i) __attribute__((target("avx2,fma"))) {
    const __m256d sum = _mm256_add_pd(
        _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(bh + i), _mm256_loadu_pd(th + i)),
                      _mm256_loadu_pd(bl + i)),
        _mm256_loadu_pd(tl + i));
    const __m256d q = _mm256_mul_pd(sum, y);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(_mm256_fnmadd_pd(q, count, sum), y, q));
  };
  const std::size_t count_all = hi - lo;
  std::size_t i = 0;
  for (; i + 8 <= count_all; i += 8) {
    _mm256_storeu_ps(o + i, _mm256_set_m128(mean(i + 4), mean(i)));
  }
  for (; i < count_all; ++i) o[i] = static_cast<float>((bh[i] - th[i] - bl[i] + tl[i]) / n);
}

// The summed-area rows t[0..3] of four plane rows v[0..3] under the row above, as in
// StreamedBoxMean::feed_rows: the running sums of the four rows go side by side in one vector
// and each group of four columns is turned over to add the rows above. Columns up to the
// answered one are made; sum holds the rows' running sums there.
__attribute__((target("avx2"))) std::uint32_t summed_rows_avx2(const float* const (&v)[4],
                                                              const double* above,
                                                              double* const (&t)[4],
                                                              std::uint32_t w, double (&sum)[4]) {
  __m256d running = _mm256_setzero_pd();  // lane j: row j
  std::uint32_t x = 0;
  for (; x + 4 <= w; x += 4) {
    __m128 c0 = _mm_loadu_ps(v[0] + x), c1 = _mm_loadu_ps(v[1] + x), c2 = _mm_loadu_ps(v[2] + x),
           c3 = _mm_loadu_ps(v[3] + x);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c_i: column x + i of the four rows
    const __m256d s0 = running = _mm256_add_pd(running, _mm256_cvtps_pd(c0));
    const __m256d s1 = running = _mm256_add_pd(running, _mm256_cvtps_pd(c1));
    const __m256d s2 = running = _mm256_add_pd(running, _mm256_cvtps_pd(c2));
    const __m256d s3 = running = _mm256_add_pd(running, _mm256_cvtps_pd(c3));
    const __m256d lo01 = _mm256_unpacklo_pd(s0, s1), hi01 = _mm256_unpackhi_pd(s0, s1);
    const __m256d lo23 = _mm256_unpacklo_pd(s2, s3), hi23 = _mm256_unpackhi_pd(s2, s3);
    const __m256d rows[4] = {_mm256_permute2f128_pd(lo01, lo23, 0x20),
                             _mm256_permute2f128_pd(hi01, hi23, 0x20),
                             _mm256_permute2f128_pd(lo01, lo23, 0x31),
                             _mm256_permute2f128_pd(hi01, hi23, 0x31)};
    __m256d up = _mm256_loadu_pd(above + x + 1);
    for (int j = 0; j < 4; ++j) {
      up = _mm256_add_pd(rows[j], up);
      _mm256_storeu_pd(t[j] + x + 1, up);
    }
  }
  _mm256_storeu_pd(sum, running);
  return x;
}

// Columns a pass over a row of pixels takes at a time, so that its rows of values stay in
// the core's own cache.
constexpr std::uint32_t kSpan = 512;

// Rows of means taken at a time, each after the rows it reads are fed: a new row goes into
// the slot of one the means just read, and the means read it while it is still in the
// core's own cache.
constexpr std::uint32_t kMeanRows = 4;

// skin::box_mean of a plane whose rows come top to bottom. It keeps only the summed-area rows
// that later means still read, in a ring, and adds in the same order as box_mean over the
// whole plane, so the means are the same bytes however the rows come.
class StreamedBoxMean {
 public:
  StreamedBoxMean(std::uint32_t width, std::uint32_t height, std::uint32_t radius,
                  Scratch& scratch)
      : width_(width),
        height_(height),
        radius_(radius),
        stride_(std::size_t{width} + 1),
        slots_(slots(height, radius)),
        table_(scratch.take<double>(slots_ * stride_)),
        values_(scratch.take<float>(std::size_t{4} * width)) {}

  // Scratch bytes one takes.
  static std::size_t room(std::uint32_t width, std::uint32_t height, std::uint32_t radius) {
    return Scratch::room<double>(slots(height, radius) * (std::size_t{width} + 1)) +
           Scratch::room<float>(std::size_t{4} * width);
  }

  // Back to no rows fed, for the same plane again.
  void restart() {
    fed_ = 0;
    std::fill_n(row(0), stride_, 0.0);
  }

  // Means of rows first..last-1 (the rows after the last call's) into out, row after row,
  // feeding the rows they read, whose values fill(y, v) writes for row y into v. Each
  // summed-area value is its row's prefix sum plus the value above it, as over the whole
  // plane; four rows go side by side, so that each row's chain of additions overlaps the
  // others'.
  template <class Fill>
  void next_means(std::uint32_t first, std::uint32_t last, const Fill& fill, float* out) {
    for (std::uint32_t m0 = first; m0 < last; m0 += kMeanRows) {
      const std::uint32_t m1 = std::min(last, m0 + kMeanRows);
      const std::uint32_t to = std::min<std::uint32_t>(height_, m1 + radius_);
      std::uint32_t y = fed_;
      for (; y + 4 <= to; y += 4) feed_rows<4>(y, fill);
      for (; y < to; ++y) feed_rows<1>(y, fill);
      fed_ = std::max(fed_, to);
      for (std::uint32_t m = m0; m < m1; ++m) {
        means(m, 0, width_, out + std::size_t{m - first} * width_);
      }
    }
  }

 private:
  // Means of row y (fed through min(y + radius, height - 1)), columns x0..x1-1, into o.
  void means(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, float* o) {
    const std::uint32_t r = radius_, w = width_, h = height_;
    const std::uint32_t ya = y > r ? y - r : 0;
    const std::uint32_t yb =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{y} + r + 1, h));
    const double* top = row(ya);
    const double* bottom = row(yb);
    const auto edge = [&](std::uint32_t x) {
      const std::uint32_t xa = x > r ? x - r : 0;
      const std::uint32_t xb =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + r + 1, w));
      const double sum = bottom[xb] - top[xb] - bottom[xa] + top[xa];
      const double n = static_cast<double>(xb - xa) * (yb - ya);
      o[x - x0] = static_cast<float>(sum / n);
    };
    // Columns whose window lies inside the row share one pixel count.
    const std::uint32_t inner_lo = std::min(r + 1, w);
    const std::uint32_t inner_hi = w > r + 1 ? std::max(w - r - 1, inner_lo) : inner_lo;
    const std::uint32_t lo = std::clamp(inner_lo, x0, x1), hi = std::clamp(inner_hi, lo, x1);
    for (std::uint32_t x = x0; x < lo; ++x) edge(x);
    const double n = static_cast<double>(2 * r + 1) * (yb - ya);
    if (hi > lo) {
      (use_fma() ? inner_means_fma : inner_means)(top, bottom, r, n, lo, hi, o + (lo - x0));
    }
    for (std::uint32_t x = hi; x < x1; ++x) edge(x);
  }

  // Plane rows y0..y0+N-1.
  template <int N, class Fill>
  void feed_rows(std::uint32_t y0, const Fill& fill) {
    const std::uint32_t w = width_;
    const double* above = row(y0);
    const float* v[N];
    double* t[N];
    double sum[N];
    for (int j = 0; j < N; ++j) {
      float* values = values_ + static_cast<std::size_t>(j) * w;
      fill(y0 + j, values);
      v[j] = values, t[j] = row(y0 + 1 + j), t[j][0] = 0, sum[j] = 0;
    }
    std::uint32_t x = 0;
    if constexpr (N == 4) {
      if (cpu::use_avx2()) x = summed_rows_avx2(v, above, t, w, sum);
    }
    for (; x < w; ++x) {
      for (int j = 0; j < N; ++j) {
        sum[j] += v[j][x];
        t[j][x + 1] = sum[j] + (j == 0 ? above : t[j - 1])[x + 1];
      }
    }
  }

  // Summed-area row t (0..height), row 0 all zeros. A fed row takes the slot of one that no
  // later mean reads: those read rows from r above the next row asked for.
  double* row(std::uint32_t t) { return table_ + t % slots_ * stride_; }

  static std::size_t slots(std::uint32_t height, std::uint32_t radius) {
    return std::min<std::size_t>(std::size_t{kMeanRows} + 2 * std::size_t{radius} + 2,
                                 std::size_t{height} + 1);
  }

  std::uint32_t width_, height_, radius_;
  std::size_t stride_, slots_;
  double* table_;
  float* values_;  // values of the rows being fed
  std::uint32_t fed_ = 0;
};

// Window rows a task of a strip's last work takes.
constexpr std::uint32_t kTaskRows = 4;

// The guided filter of each channel with the window's luma as guide, made strip by strip in
// row order: each mean reads its rows only once they are in, and every value comes out as
// from the whole window at once. Strip i holds window rows i·strip.. up to i·strip + strip.
//
// The work goes in steps, each a set of tasks that run side by side: step j takes the input
// means of strip j, the coefficient means of strip j - 1 and the caller's work on the strips
// before (their smoothed values are ready). Each strip's means have two sets of rows, so that
// the steps' tasks do not share any.
class GuidedSmoothing {
 public:
  GuidedSmoothing(const RgbImage& picture, const Window& win, std::uint32_t r, std::uint32_t strip,
                  Scratch& scratch)
      : picture_(picture), win_(win), r_(r), strip_(strip) {
    means_.reserve(kInputs + kCoefficients);
    for (int q = 0; q < kInputs + kCoefficients; ++q) {
      means_.emplace_back(win.width(), win.height(), r, scratch);
    }
    const std::size_t w = win.width();
    for (int set = 0; set < 2; ++set) {
      for (Rows& plane : buffers_[set].input_means) {
        plane.take(scratch, input_rows(win, r, strip, set) * w);
      }
      for (Rows& plane : buffers_[set].coefficient_means) {
        plane.take(scratch, std::size_t{strip} * w);
      }
    }
  }

  static std::size_t room(const Window& win, std::uint32_t r, std::uint32_t strip) {
    return (kInputs + kCoefficients) * StreamedBoxMean::room(win.width(), win.height(), r) +
           set_room(win, r, strip, 0) + set_room(win, r, strip, 1);
  }

  // Scratch bytes the means of the even or odd strips take.
  static std::size_t set_room(const Window& win, std::uint32_t r, std::uint32_t strip, int set) {
    const std::size_t w = win.width();
    return kInputs * Rows::room(input_rows(win, r, strip, set) * w) +
           kCoefficients * Rows::room(std::size_t{strip} * w);
  }

  // Back to the first strip.
  void restart() {
    inputs_to_ = 0;
    for (StreamedBoxMean& m : means_) m.restart();
  }

  // Step j of the strips 0..count-1 (j up to count inclusive), with the caller's tasks
  // extra(t) for t < extras beside the step's own.
  template <class Extra>
  void step(std::uint32_t j, std::uint32_t count, std::size_t extras, const Extra& extra) {
    const bool inputs = j < count, coefficients = j >= 1 && j <= count;
    if (inputs) {
      // The input means the coefficient means of strip j read: r rows below it.
      Buffers& b = buffers_[j % 2];
      b.inputs_first = inputs_to_;
      inputs_to_ = std::max(inputs_to_, std::min(win_.height(), last(j) + r_));
      b.inputs_last = inputs_to_;
    }
    each_task(extras + kInputs + kCoefficients, [&](std::size_t t) {
      if (t < extras) {
        extra(t);
      } else if (t < extras + kInputs) {
        if (inputs) mean_inputs(j, static_cast<int>(t - extras));
      } else if (coefficients) {
        mean_coefficients(j - 1, static_cast<int>(t - extras - kInputs));
      }
    });
  }

  // The smoothed channels s of the n <= kSpan pixels from column x0 of window row y of strip
  // i, whose means are made. The guide comes from the pixels' channels c (0..1) where they are
  // given: the same values as from the bytes.
  void smoothed(std::uint32_t i, std::uint32_t y, std::uint32_t x0, std::size_t n,
                float* const (&s)[3], const float* const* c = nullptr) const {
    float guide[kSpan];
    if (c) {
      for (std::size_t x = 0; x < n; ++x) {
        guide[x] = 0.2126f * c[0][x] + 0.7152f * c[1][x] + 0.0722f * c[2][x];
      }
    } else {
      const std::uint8_t* px = picture_.row(win_.y0 + y) + (std::size_t{win_.x0} + x0) * 3;
      (cpu::use_avx2() ? input_values_avx2 : input_values)(0, px, n, guide);
    }
    const std::size_t at = std::size_t{y - first(i)} * win_.width() + x0;
    const Buffers& b = buffers_[i % 2];
    for (int k = 0; k < 3; ++k) {
      const float* a = b.coefficient_means[k].data() + at;
      const float* o = b.coefficient_means[3 + k].data() + at;
      for (std::size_t x = 0; x < n; ++x) s[k][x] = a[x] * guide[x] + o[x];
    }
  }

  // Smoothed channels s (from the strip's first row) of window row y of strip i.
  void smoothed_row(std::uint32_t i, std::uint32_t y, Rows (&s)[3]) const {
    const std::uint32_t w = win_.width();
    const std::size_t row = std::size_t{y - first(i)} * w;
    for (std::uint32_t x0 = 0; x0 < w; x0 += kSpan) {
      const std::size_t at = row + x0;
      float* const out[3] = {s[0].data() + at, s[1].data() + at, s[2].data() + at};
      smoothed(i, y, x0, std::min(w - x0, kSpan), out);
    }
  }

  std::uint32_t first(std::uint32_t i) const { return i * strip_; }
  std::uint32_t last(std::uint32_t i) const { return std::min(win_.height(), first(i) + strip_); }

 private:
  // The planes whose means are taken: the guide I, I·I, the channels p and I·p; then the
  // coefficients a and b of each channel.
  static constexpr int kInputs = 8, kCoefficients = 6;

  // Rows of input means a step takes at most in the set of even or odd strips: the first
  // strip's reach r rows further, a strip's rows after it.
  static std::size_t input_rows(const Window& win, std::uint32_t r, std::uint32_t strip, int set) {
    return std::min<std::size_t>(win.height(), std::size_t{strip} + (set == 0 ? r : 0));
  }

  // Means of input plane q over window rows inputs_first..inputs_last-1 of strip i's set.
  void mean_inputs(std::uint32_t i, int q) {
    Buffers& b = buffers_[i % 2];
    if (b.inputs_last <= b.inputs_first) return;
    means_[q].next_means(
        b.inputs_first, b.inputs_last,
        [&](std::uint32_t y, float* v) {
          (cpu::use_avx2() ? input_values_avx2 : input_values)(
              q, picture_.row(win_.y0 + y) + std::size_t{win_.x0} * 3, win_.width(), v);
        },
        b.input_means[q].data());
  }

  // Means of coefficient c (a of the channels, then b) over the rows of strip i; the
  // coefficients come from the input means of the strip's set.
  void mean_coefficients(std::uint32_t i, int c) {
    const std::uint32_t w = win_.width();
    Buffers& b = buffers_[i % 2];
    const int k = c % 3;
    const bool offset = c >= 3;
    const auto fill = [&](std::uint32_t y, float* v) {
      const std::size_t row = std::size_t{y - b.inputs_first} * w;
      (cpu::use_avx2() ? coefficient_values_avx2 : coefficient_values)(
          offset, b.input_means[0].data() + row, b.input_means[1].data() + row,
          b.input_means[2 + k].data() + row, b.input_means[5 + k].data() + row, w, v);
    };
    means_[kInputs + c].next_means(first(i), last(i), fill, b.coefficient_means[c].data());
  }

  struct Buffers {
    Rows input_means[8];        // means of I, I·I, p and I·p over rows from inputs_first
    Rows coefficient_means[6];  // means of a, then b, over the strip's rows
    std::uint32_t inputs_first = 0, inputs_last = 0;
  };

  const RgbImage& picture_;
  Window win_;
  std::uint32_t r_, strip_;
  Buffers buffers_[2];  // strips in turn
  std::vector<StreamedBoxMean> means_;
  std::uint32_t inputs_to_ = 0;
};

// The strips of the window in row order, with the smoothed channels s (the channels themselves
// without smoothing) of their rows: once or twice, a first time as whole rows, then (the last
// time) as spans of rows, with the channels c as well.
class WindowStrips {
 public:
  // With `twice` the strips are asked for as whole rows first: the smoothed rows of the last
  // strips, as many bytes as the picture's own, are kept from then for the spans.
  WindowStrips(const RgbImage& picture, const Window& win, bool smoothing, std::uint32_t r,
               std::uint32_t strip_rows, bool twice)
      : picture_(picture),
        win_(win),
        strip_rows_(std::min(strip_rows, win.height())),
        keep_from_(smoothing && twice ? keep_from(picture, win, r, strip_rows_) : win.height()),
        scratch_(room(win, smoothing, twice, r, strip_rows_)),
        kept_block_(3 * Rows::room(kept_count())) {
    const std::size_t count = std::size_t{strip_rows_} * win.width();
    if (smoothing) {
      guided_ = std::make_unique<GuidedSmoothing>(picture, win, r, strip_rows_, scratch_);
      for (Rows& plane : kept_) plane.take(kept_block_, kept_count());
    }
    if (twice) {
      for (int set = 0; set < (smoothing ? 2 : 1); ++set) {
        for (Rows& plane : s_[set]) plane.take(scratch_, count);
      }
    }
  }

  // use(first, last, s) for each strip in turn, the first of two times.
  template <class Use>
  void each(const Use& use) {
    const std::uint32_t count = strips(win_.height());
    if (!guided_) {
      for (std::uint32_t first = 0; first < win_.height(); first += strip_rows_) {
        const std::uint32_t last = std::min(win_.height(), first + strip_rows_);
        load_channels(first, last);
        use(first, last, s_[0]);
      }
      return;
    }
    // Step j smooths strip j - 2 and hands strip j - 3 to use, one task beside the rest.
    guided_->restart();
    for (std::uint32_t j = 0; j < count + 3; ++j) {
      const bool smooth = j >= 2 && j - 2 < count, hand = j >= 3;
      const std::uint32_t i = j - 2, handed = j - 3;
      if (smooth) {
        const std::uint32_t first = guided_->first(i);
        for (int k = 0; k < 3; ++k) {
          rows_[i % 2][k] = first < keep_from_ ? s_[i % 2][k] : kept_[k].part(kept_at(first));
        }
      }
      const std::size_t tasks = smooth ? row_tasks(guided_->first(i), guided_->last(i)) : 0;
      guided_->step(j, count, tasks + hand, [&](std::size_t t) {
        if (hand && t == 0) {
          use(guided_->first(handed), guided_->last(handed), rows_[handed % 2]);
          return;
        }
        const std::uint32_t from =
            guided_->first(i) + static_cast<std::uint32_t>(t - hand) * kTaskRows;
        const std::uint32_t to = std::min(guided_->last(i), from + kTaskRows);
        for (std::uint32_t y = from; y < to; ++y) guided_->smoothed_row(i, y, rows_[i % 2]);
      });
    }
  }

  // use(y, x0, n, c, s) for the spans of n <= kSpan pixels from column x0 of each window row
  // y, the last time; rows change side by side.
  template <class Use>
  void each_span(const Use& use) {
    const std::uint32_t w = win_.width();
    // Strip i's row y; strip i is made afresh if `smoothed`, else the kept rows are read.
    const auto span_row = [&](std::uint32_t y, std::uint32_t i, bool smoothed) {
      float c[3][kSpan], s[3][kSpan];
      float* const cs[3] = {c[0], c[1], c[2]};
      float* const ss[3] = {s[0], s[1], s[2]};
      const std::uint8_t* px = picture_.row(win_.y0 + y) + std::size_t{win_.x0} * 3;
      for (std::uint32_t x0 = 0; x0 < w; x0 += kSpan) {
        const std::size_t n = std::min(w - x0, kSpan);
        for (int k = 0; k < 3; ++k) {
          (cpu::use_avx2() ? input_values_avx2 : input_values)(2 + k, px + std::size_t{x0} * 3, n,
                                                               c[k]);
        }
        if (smoothed) {
          guided_->smoothed(i, y, x0, n, ss, cs);
          use(y, x0, n, cs, ss);
        } else if (guided_) {
          const std::size_t at = kept_at(y) + x0;
          const float* const ks[3] = {kept_[0].data() + at, kept_[1].data() + at,
                                      kept_[2].data() + at};
          use(y, x0, n, cs, ks);
        } else {
          use(y, x0, n, cs, cs);
        }
      }
    };
    if (guided_) {
      // Step j changes the rows of strip j - 2, beside the means of the strips after it.
      const std::uint32_t count = strips(keep_from_);
      guided_->restart();
      for (std::uint32_t j = 0; count > 0 && j < count + 2; ++j) {
        const std::uint32_t i = j - 2;
        const std::size_t tasks = j >= 2 ? row_tasks(guided_->first(i), guided_->last(i)) : 0;
        guided_->step(j, count, tasks, [&](std::size_t t) {
          const std::uint32_t from = guided_->first(i) + static_cast<std::uint32_t>(t) * kTaskRows;
          const std::uint32_t to = std::min(guided_->last(i), from + kTaskRows);
          for (std::uint32_t y = from; y < to; ++y) span_row(y, i, true);
        });
      }
    }
    parallel_for<std::uint32_t>(guided_ ? keep_from_ : 0, win_.height(),
                                [&](std::uint32_t y) { span_row(y, 0, false); });
  }

 private:
  // Strips that rows 0..rows-1 take.
  std::uint32_t strips(std::uint32_t rows) const { return (rows + strip_rows_ - 1) / strip_rows_; }

  // Tasks of kTaskRows rows that rows first..last-1 take.
  static std::size_t row_tasks(std::uint32_t first, std::uint32_t last) {
    return (last - first + kTaskRows - 1) / kTaskRows;
  }

  // The first kept row: a strip's first row, as many rows below it as three floats a pixel
  // take in the picture's bytes less those of the second set of strip rows (which let the
  // steps run side by side).
  static std::uint32_t keep_from(const RgbImage& picture, const Window& win, std::uint32_t r,
                                 std::uint32_t strip) {
    const std::size_t second = GuidedSmoothing::set_room(win, r, strip, 1) +
                               3 * Rows::room(std::size_t{strip} * win.width());
    const std::size_t bytes = picture.pixels.size() > second ? picture.pixels.size() - second : 0;
    const std::size_t rows = bytes / (std::size_t{12} * win.width());
    if (rows >= win.height()) return 0;
    const std::uint32_t from = win.height() - static_cast<std::uint32_t>(rows);
    return std::min((from + strip - 1) / strip * strip, win.height());
  }

  // The channels of window rows first..last-1 into s_[0].
  void load_channels(std::uint32_t first, std::uint32_t last) {
    const std::uint32_t w = win_.width();
    parallel_for<std::uint32_t>(first, last, [&](std::uint32_t y) {
      const std::uint8_t* px = picture_.row(win_.y0 + y) + std::size_t{win_.x0} * 3;
      const std::size_t at = std::size_t{y - first} * w;
      for (int k = 0; k < 3; ++k) {
        (cpu::use_avx2() ? input_values_avx2 : input_values)(2 + k, px, w, s_[0][k].data() + at);
      }
    });
  }

  std::size_t kept_count() const { return std::size_t{win_.height() - keep_from_} * win_.width(); }
  std::size_t kept_at(std::uint32_t y) const { return std::size_t{y - keep_from_} * win_.width(); }

  static std::size_t room(const Window& win, bool smoothing, bool twice, std::uint32_t r,
                          std::uint32_t strip) {
    const std::size_t count = std::size_t{strip} * win.width();
    std::size_t bytes = smoothing ? GuidedSmoothing::room(win, r, strip) : 0;
    if (twice) bytes += (smoothing ? 6 : 3) * Rows::room(count);
    return bytes;
  }

  const RgbImage& picture_;
  Window win_;
  std::uint32_t strip_rows_, keep_from_;
  Scratch scratch_, kept_block_;
  std::unique_ptr<GuidedSmoothing> guided_;
  Rows s_[2][3], kept_[3];
  Rows rows_[2][3];  // where the smoothed rows of strips go, in turn
};

// What the stage does to a skin pixel, for spans of pixels of one row.
struct SkinChange {
  float smooth, even, brighten;
  float mean[3], mean_y;
};

typedef float Float8 __attribute__((vector_size(32)));
typedef int Int8 __attribute__((vector_size(32)));
typedef std::uint8_t Byte8 __attribute__((vector_size(8)));

// The change of one pixel or of eight side by side (F a float or a Float8), the same IEEE
// operations either way; answers the values before rounding.
template <bool Even, bool Brighten, class F>
[[gnu::always_inline]] inline void changed(const SkinChange& k, const F& m, const F (&c)[3],
                                           const F (&s)[3], F (&v)[3]) {
  const F t = 0.75f * k.smooth * m;
  for (int j = 0; j < 3; ++j) v[j] = (1 - t) * c[j] + t * s[j];
  if (Even) {
    const F luma = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
    const F pull = 0.5f * k.even * m;
    for (int j = 0; j < 3; ++j) v[j] += pull * ((k.mean[j] - k.mean_y) - (v[j] - luma));
  }
  if (Brighten) {
    for (int j = 0; j < 3; ++j) v[j] += (1 - v[j]) * 0.18f * k.brighten * m;
  }
}

// The new bytes of n pixels (mask values m8, channels c, smoothed channels s) into o, eight at
// a time; unit_to_byte on each lane, with the same operations.
#define LUMETTO_SKIN_CHANGE                                                               \
  std::size_t x = 0;                                                                      \
  for (; x + 8 <= n; x += 8) {                                                            \
    Byte8 bytes;                                                                          \
    std::memcpy(&bytes, m8 + x, 8);                                                       \
    const Float8 m = __builtin_convertvector(bytes, Float8) / 255.0f;                     \
    Float8 cv[3], sv[3], v[3];                                                            \
    for (int j = 0; j < 3; ++j) {                                                         \
      std::memcpy(&cv[j], c[j] + x, sizeof(Float8));                                      \
      std::memcpy(&sv[j], s[j] + x, sizeof(Float8));                                      \
    }                                                                                     \
    changed<Even, Brighten>(k, m, cv, sv, v);                                             \
    for (int j = 0; j < 3; ++j) {                                                         \
      const Float8 zero = {}, one = zero + 1.0f;                                          \
      Float8 u = v[j] > zero ? v[j] : zero; /* also maps NaN to 0 */                      \
      u = (u > one ? one : u) * 255.0f;                                                   \
      const Int8 i = __builtin_convertvector(u, Int8);                                    \
      store_bytes(i - (u - __builtin_convertvector(i, Float8) >= 0.5f), o[j] + x);        \
    }                                                                                     \
  }                                                                                       \
  for (; x < n; ++x) {                                                                    \
    const float cv[3] = {c[0][x], c[1][x], c[2][x]}, sv[3] = {s[0][x], s[1][x], s[2][x]}; \
    float v[3];                                                                           \
    const float m = m8[x] / 255.0f;                                                       \
    changed<Even, Brighten>(k, m, cv, sv, v);                                             \
    for (int j = 0; j < 3; ++j) o[j][x] = unit_to_byte(v[j]);                             \
  }
template <bool Even, bool Brighten>
void skin_change(const SkinChange& k, std::size_t n, const std::uint8_t* m8,
                 const float* const (&c)[3], const float* const (&s)[3],
                 std::uint8_t (&o)[3][kSpan]) {
  const auto store_bytes = [](const Int8& b, std::uint8_t* to) {
    for (int e = 0; e < 8; ++e) to[e] = static_cast<std::uint8_t>(b[e]);
  };
  LUMETTO_SKIN_CHANGE
}
template <bool Even, bool Brighten>
__attribute__((target("avx2"))) void skin_change_avx2(const SkinChange& k, std::size_t n,
                                                      const std::uint8_t* m8,
                                                      const float* const (&c)[3],
                                                      const float* const (&s)[3],
                                                      std::uint8_t (&o)[3][kSpan]) {
  // Lanes of 0..255 packed to their bytes.
  const auto store_bytes = [](const Int8& b, std::uint8_t* to) __attribute__((target("avx2"))) {
    __m256i lanes;
    std::memcpy(&lanes, &b, sizeof lanes);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(lanes),
                                           _mm256_extracti128_si256(lanes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(words, words));
  };
  LUMETTO_SKIN_CHANGE
}
#undef LUMETTO_SKIN_CHANGE

using SkinChangeFn = void (*)(const SkinChange&, std::size_t, const std::uint8_t*,
                              const float* const (&)[3], const float* const (&)[3],
                              std::uint8_t (&)[3][kSpan]);

SkinChangeFn skin_change_for(const SkinChange& k) {
  static constexpr SkinChangeFn kPortable[2][2] = {
      {skin_change<false, false>, skin_change<false, true>},
      {skin_change<true, false>, skin_change<true, true>}};
  static constexpr SkinChangeFn kAvx2[2][2] = {
      {skin_change_avx2<false, false>, skin_change_avx2<false, true>},
      {skin_change_avx2<true, false>, skin_change_avx2<true, true>}};
  return (cpu::use_avx2() ? kAvx2 : kPortable)[k.even > 0][k.brighten > 0];
}

// The new channel bytes o of n pixels into their places in the row px, where the mask m8 is
// not zero.
void put_changed(const std::uint8_t* m8, const std::uint8_t (&o)[3][kSpan], std::size_t n,
                 std::uint8_t* px) {
  for (std::size_t x = 0; x < n; ++x) {
    if (m8[x] == 0) continue;
    for (int k = 0; k < 3; ++k) px[x * 3 + k] = o[k][x];
  }
}
// The same with eight pixels' bytes interleaved and put at a time.
__attribute__((target("avx2"))) void put_changed_avx2(const std::uint8_t* m8,
                                                      const std::uint8_t (&o)[3][kSpan],
                                                      std::size_t n, std::uint8_t* px) {
  // For byte i of the 24 bytes of pixels 0..7 (pixel i / 3, channel i % 3): where it comes
  // from in the red and green bytes side by side, in the blue bytes and in the mask.
  struct Shuffles {
    alignas(16) std::int8_t from_rg[2][16], from_b[2][16], from_mask[2][16];
  };
  static constexpr Shuffles kShuffles = [] {
    Shuffles t{};
    for (int i = 0; i < 32; ++i) {
      const int p = i / 3, c = i % 3, half = i / 16, at = i % 16;
      t.from_rg[half][at] = static_cast<std::int8_t>(i < 24 && c < 2 ? 2 * p + c : -1);
      t.from_b[half][at] = static_cast<std::int8_t>(i < 24 && c == 2 ? p : -1);
      t.from_mask[half][at] = static_cast<std::int8_t>(i < 24 ? p : -1);
    }
    return t;
  }();
  const auto& [from_rg, from_b, from_mask] = kShuffles;
  const auto load = [](const void* p) __attribute__((target("avx2"))) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  };
  const auto load8 = [](const void* p) __attribute__((target("avx2"))) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
  };
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m128i rg = _mm_unpacklo_epi8(load8(o[0] + x), load8(o[1] + x));
    const __m128i b = load8(o[2] + x), m = load8(m8 + x);
    std::uint8_t* to = px + 3 * x;
    for (int half = 0; half < 2; ++half) {
      const __m128i changed = _mm_or_si128(_mm_shuffle_epi8(rg, load(from_rg[half])),
                                           _mm_shuffle_epi8(b, load(from_b[half])));
      const __m128i kept = _mm_cmpeq_epi8(_mm_shuffle_epi8(m, load(from_mask[half])),
                                          _mm_setzero_si128());
      if (half == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                         _mm_blendv_epi8(changed, load(to), kept));
      } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16),
                         _mm_blendv_epi8(changed, load8(to + 16), kept));
      }
    }
  }
  for (; x < n; ++x) {
    if (m8[x] == 0) continue;
    for (int k = 0; k < 3; ++k) px[x * 3 + k] = o[k][x];
  }
}

// Adds n weights m and the weighted values of three planes to the sums, pixel after pixel.
// Out of line, so that the sums stay in registers through the row.
[[gnu::noinline]] void add_weighted(const float* m, const float* s0, const float* s1,
                                    const float* s2, std::size_t n, double& sum_m,
                                    double (&sum)[3]) {
  double m_all = sum_m, r = sum[0], g = sum[1], b = sum[2];
  for (std::size_t x = 0; x < n; ++x) {
    const double weight = m[x];
    m_all += weight;
    r += weight * s0[x], g += weight * s1[x], b += weight * s2[x];
  }
  sum_m = m_all, sum[0] = r, sum[1] = g, sum[2] = b;
}

// The mask at the picture's size: the mask itself when it has that size, else a resized copy
// in `resized`.
const Mask& at_size(const Mask& mask, const RgbImage& picture, Mask& resized) {
  if (mask.width == picture.width && mask.height == picture.height) return mask;
  resized = mask_at_size(mask, picture.width, picture.height);
  return resized;
}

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
  if (smooth > 0 || even > 0 || brighten > 0) {
    Mask resized;
    const Mask& skin = at_size(skin_in, picture, resized);
    const geometry::Window inside = nonzero_window(skin);
    if (inside.width > 0) {
      const geometry::Window grown =
          grow_window(inside, 2 * r + 2, picture.width, picture.height);
      const Window win{grown.x, grown.y, grown.x + grown.width, grown.y + grown.height};
      const std::uint32_t w = win.width();
      // The weighted mean of the smoothed skin, summed in row order as one sum: the strips
      // are made twice, once for the mean and once for the change it steers.
      WindowStrips strips(picture, win, smooth > 0, r, strip_rows, even > 0);
      float mean[3] = {0, 0, 0};
      if (even > 0) {
        double sum_m = 0, sum[3] = {0, 0, 0};
        std::vector<float> weights(w);  // a row's mask values 0..1, made in vector code first
        strips.each(
            [&](std::uint32_t first, std::uint32_t last, const Rows(&s)[3]) {
              for (std::uint32_t y = first; y < last; ++y) {
                const std::uint8_t* mask = skin.row(win.y0 + y) + win.x0;
                for (std::size_t x = 0; x < w; ++x) weights[x] = mask[x] / 255.0f;
                const std::size_t row = std::size_t{y - first} * w;
                add_weighted(weights.data(), s[0].data() + row, s[1].data() + row,
                             s[2].data() + row, w, sum_m, sum);
              }
            });
        if (sum_m > 0) {
          for (int k = 0; k < 3; ++k) mean[k] = static_cast<float>(sum[k] / sum_m);
        }
      }
      const SkinChange change{smooth,
                              even,
                              brighten,
                              {mean[0], mean[1], mean[2]},
                              0.2126f * mean[0] + 0.7152f * mean[1] + 0.0722f * mean[2]};
      const SkinChangeFn apply = skin_change_for(change);
      strips.each_span([&](std::uint32_t y, std::uint32_t x0, std::size_t n,
                           const float* const(&c)[3], const float* const(&s)[3]) {
        std::uint8_t* px = picture.row(win.y0 + y) + (std::size_t{win.x0} + x0) * 3;
        const std::uint8_t* mask = skin.row(win.y0 + y) + win.x0 + x0;
        std::uint8_t out[3][kSpan];
        apply(change, n, mask, c, s, out);
        // Only skin pixels change.
        (cpu::use_avx2() ? put_changed_avx2 : put_changed)(mask, out, n, px);
      });
    }
  }
  if (eyes > 0) {
    Mask resized;
    skin::brighten_eyes(picture, at_size(eyes_in, picture, resized), eyes);
  }
}

}  // namespace lumetto::render
