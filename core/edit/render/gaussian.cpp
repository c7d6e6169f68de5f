#include "core/edit/render/gaussian.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/cpu/avx2.h"
#include "core/edit/render/parallel.h"

namespace lumetto::spatial {
namespace {

std::vector<float> gaussian_kernel(float sigma) {
  const int k = std::max(static_cast<int>(std::ceil(2.5f * sigma)), 1);
  std::vector<float> w(2 * k + 1);
  double sum = 0;
  for (int i = 0; i <= 2 * k; ++i) {
    w[i] = static_cast<float>(std::exp(-double(i - k) * (i - k) / (2.0 * sigma * sigma)));
    sum += w[i];
  }
  for (float& v : w) v = static_cast<float>(v / sum);
  return w;
}

// Vectors of eight floats (AVX) and four (SSE2). Both paths do the same IEEE operations in the
// same order: every output sums its taps 0..2k in order, starting from 0.
using Floats8 = float __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
// The helpers that take and return them are always inlined, so the calling convention the
// compiler warns about is never used.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// out[x] = sum of weights[i] * tap(i)[x] for x in 0..n. spread holds each weight eight times
// (a vector constructor would be built lane by lane here).
template <class V, class Tap>
[[gnu::always_inline]] inline void sum_taps(Tap tap, const float* weights, const float* spread,
                                            std::size_t taps, std::size_t n, float* out) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  std::size_t x = 0;
  for (; x + 4 * lanes <= n; x += 4 * lanes) {
    V a0{}, a1{}, a2{}, a3{};
    for (std::size_t i = 0; i < taps; ++i) {
      const float* src = tap(i) + x;
      const V wi = load<V>(spread + 8 * i);
      a0 = a0 + wi * load<V>(src);
      a1 = a1 + wi * load<V>(src + lanes);
      a2 = a2 + wi * load<V>(src + 2 * lanes);
      a3 = a3 + wi * load<V>(src + 3 * lanes);
    }
    store(out + x, a0);
    store(out + x + lanes, a1);
    store(out + x + 2 * lanes, a2);
    store(out + x + 3 * lanes, a3);
  }
  for (; x + lanes <= n; x += lanes) {
    V a{};
    for (std::size_t i = 0; i < taps; ++i) a = a + load<V>(spread + 8 * i) * load<V>(tap(i) + x);
    store(out + x, a);
  }
  for (; x < n; ++x) {
    float a = 0;
    for (std::size_t i = 0; i < taps; ++i) a += weights[i] * tap(i)[x];
    out[x] = a;
  }
}

// Columns x0..x1 of one row blurred along the row, which is extended by copies of its first and
// last values; out[0] is column x0.
template <class V>
[[gnu::always_inline]] inline void blur_row(const float* in, std::size_t width,
                                            const float* weights, const float* spread,
                                            std::size_t k, std::size_t x0, std::size_t x1,
                                            float* out) {
  const std::size_t taps = 2 * k + 1;
  const auto clamped = [&](std::size_t x) {
    float a = 0;
    for (std::size_t i = 0; i < taps; ++i) {
      const std::ptrdiff_t sx = std::ptrdiff_t(x + i) - std::ptrdiff_t(k);
      a += weights[i] * in[std::clamp<std::ptrdiff_t>(sx, 0, std::ptrdiff_t(width) - 1)];
    }
    out[x - x0] = a;
  };
  // Columns whose taps all fall inside the row.
  const std::size_t inner_lo = std::clamp(k, x0, x1);
  const std::size_t inner_hi = width > k ? std::clamp(width - k, inner_lo, x1) : inner_lo;
  for (std::size_t x = x0; x < inner_lo; ++x) clamped(x);
  if (inner_hi > inner_lo) {
    const float* first_tap = in + (inner_lo - k);
    sum_taps<V>([&](std::size_t i) { return first_tap + i; }, weights, spread, taps,
                inner_hi - inner_lo, out + (inner_lo - x0));
  }
  for (std::size_t x = inner_hi; x < x1; ++x) clamped(x);
}

struct Blur {
  const float* plane;
  std::size_t width, height;
  const float* weights;
  const float* spread;  // each weight eight times
  std::size_t k;
  float* result;
};

// Rows y0..y1 of the result. The picture is cut into strips of columns whose last 2k + 1
// blurred rows fit in a ring in the core's cache; each row of the strip is blurred along the
// row once, then every result row whose column taps are all in the ring is summed.
template <class V>
[[gnu::always_inline]] inline void blur_band(const Blur& blur, std::size_t y0, std::size_t y1) {
  const std::size_t k = blur.k, taps = 2 * k + 1, width = blur.width;
  constexpr std::size_t kRingFloats = std::size_t{1} << 17;
  const std::size_t strip =
      std::min(width, std::max<std::size_t>(kRingFloats / taps / 32 * 32, 64));
  std::vector<float> ring(taps * strip);
  std::vector<const float*> rows(taps);
  for (std::size_t x0 = 0; x0 < width; x0 += strip) {
    const std::size_t x1 = std::min(width, x0 + strip);
    std::size_t next = y0 - std::min(y0, k);  // the next row to blur along the row
    for (std::size_t y = y0; y < y1; ++y) {
      for (const std::size_t last = std::min(y + k, blur.height - 1); next <= last; ++next)
        blur_row<V>(blur.plane + next * width, width, blur.weights, blur.spread, k, x0, x1,
                    ring.data() + next % taps * strip);
      for (std::size_t i = 0; i < taps; ++i) {
        const std::size_t sy = std::clamp<std::ptrdiff_t>(std::ptrdiff_t(y + i) - std::ptrdiff_t(k),
                                                          0, std::ptrdiff_t(blur.height) - 1);
        rows[i] = ring.data() + sy % taps * strip;
      }
      sum_taps<V>([&](std::size_t i) { return rows[i]; }, blur.weights, blur.spread, taps, x1 - x0,
                  blur.result + y * width + x0);
    }
  }
}

__attribute__((target("avx2"))) void blur_band_avx2(const Blur& blur, std::size_t y0,
                                                    std::size_t y1) {
  blur_band<Floats8>(blur, y0, y1);
}

void blur_band_sse2(const Blur& blur, std::size_t y0, std::size_t y1) {
  blur_band<Floats4>(blur, y0, y1);
}

constexpr std::array<float, 256> byte_units() {
  std::array<float, 256> units{};
  for (int b = 0; b < 256; ++b) units[b] = b / 255.0f;
  return units;
}

}  // namespace

const std::array<float, 256> internal::kByteUnits = byte_units();

void internal::parallel_rows(std::uint32_t height,
                             void (*rows)(const void* context, std::uint32_t first,
                                          std::uint32_t last),
                             const void* context) {
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, 64),
                       [&](const tbb::blocked_range<std::uint32_t>& band) {
                         rows(context, band.begin(), band.end());
                       });
}

Plane gaussian_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma,
                    Plane room) {
  const std::vector<float> w = gaussian_kernel(sigma);
  const std::size_t k = w.size() / 2;
  Plane result = plane_of_size(plane.size(), std::move(room));
  std::vector<float> spread(8 * w.size());
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = w[i / 8];
  const Blur blur{plane.data(), width, height, w.data(), spread.data(), k, result.data()};
  const auto band_of_rows = cpu::use_avx2() ? blur_band_avx2 : blur_band_sse2;
  // Bands tall enough that the rows blurred twice, at their edges, cost little.
  const auto band = static_cast<std::uint32_t>(std::clamp<std::size_t>(8 * k, 64, 1 << 30));
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, band),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         band_of_rows(blur, rows.begin(), rows.end());
                       });
  return result;
}

}  // namespace lumetto::spatial
