#include "core/edit/render/gaussian.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

Plane gaussian_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma) {
  const std::vector<float> w = gaussian_kernel(sigma);
  const std::size_t taps = w.size(), k = taps / 2;
  Plane result(plane.size());
  // Bands of rows, each with its own row pass over the rows its column pass reaches; a row's
  // values do not depend on the band it falls in.
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, height, 32),
      [&](const tbb::blocked_range<std::uint32_t>& band) {
        const std::uint32_t lo = band.begin() - std::min<std::uint32_t>(band.begin(), k);
        const std::uint32_t hi = std::min<std::uint32_t>(band.end() + k, height);
        std::vector<float> extended(width + 2 * k), across(std::size_t{hi - lo} * width);
        for (std::uint32_t y = lo; y < hi; ++y) {
          const float* in = plane.data() + std::size_t{y} * width;
          std::fill_n(extended.begin(), k, in[0]);
          std::copy_n(in, width, extended.begin() + k);
          std::fill_n(extended.begin() + k + width, k, in[width - 1]);
          float* out = across.data() + std::size_t{y - lo} * width;
          for (std::size_t i = 0; i < taps; ++i) {
            const float wi = w[i];
            const float* src = extended.data() + i;
            for (std::uint32_t x = 0; x < width; ++x) out[x] += wi * src[x];
          }
        }
        for (std::uint32_t y = band.begin(); y != band.end(); ++y) {
          float* out = result.data() + std::size_t{y} * width;
          for (std::size_t i = 0; i < taps; ++i) {
            const std::int64_t sy = std::clamp<std::int64_t>(
                std::int64_t{y} + std::int64_t(i) - std::int64_t(k), 0, std::int64_t{height} - 1);
            const float wi = w[i];
            const float* src = across.data() + std::size_t(sy - lo) * width;
            for (std::uint32_t x = 0; x < width; ++x) out[x] += wi * src[x];
          }
        }
      });
  return result;
}

}  // namespace lumetto::spatial
