#include "core/edit/render/detail.h"

#include <algorithm>
#include <cmath>

#include "core/edit/render/box_blur.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"

namespace lumetto::spatial {
namespace {

constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;

}  // namespace

void denoise_plane(Plane& plane, std::uint32_t width, std::uint32_t height, float sigma, float e) {
  const Plane blurred = gaussian_blur(plane, width, height, sigma);
  const float e2 = e * e;
  render::parallel_for<std::uint32_t>(0, height, [&](std::uint32_t y) {
    const std::size_t start = std::size_t{y} * width;
    for (std::size_t i = start; i < start + width; ++i) {
      const float b = blurred[i], d = plane[i] - b, d2 = d * d;
      plane[i] = d2 > e2 ? b + d * (1 - e2 / d2) : b;
    }
  });
}

void unsharp_plane(Plane& plane, const Plane& blurred, float k) {
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] += k * (plane[i] - blurred[i]);
}

void add_luma_change(render::RgbImage& picture, const Plane& luma) {
  const std::uint32_t width = picture.width;
  render::parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const float* l = luma.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x, p += 3) {
      const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
      const float delta = l[x] - (kRed * r + kGreen * g + kBlue * b);
      p[0] = render::unit_to_byte(r + delta);
      p[1] = render::unit_to_byte(g + delta);
      p[2] = render::unit_to_byte(b + delta);
    }
  });
}

void recombine_planes(render::RgbImage& picture, const Plane& luma, const Plane& blue_diff,
                      const Plane& red_diff) {
  const std::uint32_t width = picture.width;
  render::parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const std::size_t start = std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x, p += 3) {
      const float l = luma[start + x];
      const float r = l + red_diff[start + x], b = l + blue_diff[start + x];
      const float g = (l - kRed * r - kBlue * b) / kGreen;
      p[0] = render::unit_to_byte(r);
      p[1] = render::unit_to_byte(g);
      p[2] = render::unit_to_byte(b);
    }
  });
}

}  // namespace lumetto::spatial

namespace lumetto::render {
namespace {

constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;
// Blurs thinner than this many pixels change nothing worth the work.
constexpr float kMinSigma = 0.3f;

float lattice(std::int64_t i, std::int64_t j, std::uint32_t seed) {
  std::uint32_t h = (static_cast<std::uint32_t>(i) * 0x8DA6B343u) ^ (seed * 0xCB1AB31Fu) ^
                    (static_cast<std::uint32_t>(j) * 0xD8163841u);
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  h ^= h >> 15;
  return static_cast<float>((h & 0xFFFFu) / 32767.5 - 1.0);
}

float smooth(float t) { return t * t * (3 - 2 * t); }

// The Gaussian's kernel radius for sigma.
std::uint32_t gaussian_reach(float sigma) {
  return static_cast<std::uint32_t>(std::max(static_cast<int>(std::ceil(2.5f * sigma)), 1));
}

std::uint32_t glow_radius(std::uint32_t short_side) {
  return static_cast<std::uint32_t>(std::max(0.018f * static_cast<float>(short_side), 1.0f));
}

}  // namespace

void detail_stage(RgbImage& picture, const FoldedOps& folded, float scale) {
  const std::uint32_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0) return;
  using spatial::Plane;
  Plane luma = spatial::pixel_plane(
      picture, [](float r, float g, float b) { return kRed * r + kGreen * g + kBlue * b; });
  Plane blue_diff, red_diff;
  const float n = folded.denoise;
  if (n > 0) {
    if (4 * scale >= kMinSigma) {
      blue_diff = spatial::pixel_plane(picture, [](float r, float g, float b) {
        return b - (kRed * r + kGreen * g + kBlue * b);
      });
      red_diff = spatial::pixel_plane(picture, [](float r, float g, float b) {
        return r - (kRed * r + kGreen * g + kBlue * b);
      });
      spatial::denoise_plane(blue_diff, w, h, 4 * scale, 0.12f * n);
      spatial::denoise_plane(red_diff, w, h, 4 * scale, 0.12f * n);
    }
    if (1.2f * scale >= kMinSigma) spatial::denoise_plane(luma, w, h, 1.2f * scale, 0.03f * n);
  }
  if (folded.sharpen && scale * folded.sharpen->radius >= kMinSigma) {
    const Plane blurred = spatial::gaussian_blur(luma, w, h, scale * folded.sharpen->radius);
    spatial::unsharp_plane(luma, blurred, 1.5f * folded.sharpen->amount);
  }
  if (!blue_diff.empty())
    spatial::recombine_planes(picture, luma, blue_diff, red_diff);
  else
    spatial::add_luma_change(picture, luma);
}

std::uint32_t detail_reach(const FoldedOps& folded, float scale) {
  // Chroma and luma are denoised apart; sharpening blurs the denoised luma again.
  std::uint32_t chroma = 0, luma = 0;
  if (folded.denoise > 0) {
    if (4 * scale >= kMinSigma) chroma = gaussian_reach(4 * scale);
    if (1.2f * scale >= kMinSigma) luma = gaussian_reach(1.2f * scale);
  }
  if (folded.sharpen && scale * folded.sharpen->radius >= kMinSigma) {
    luma += gaussian_reach(scale * folded.sharpen->radius);
  }
  return std::max(chroma, luma);
}

void glow_blend(RgbImage& picture, float glow, std::uint32_t short_side) {
  RgbImage blurred = picture;
  const std::uint32_t radius = glow_radius(short_side);
  for (int round = 0; round < 3; ++round) {
    overlay::box_blur_pass(blurred, radius, true);
    overlay::box_blur_pass(blurred, radius, false);
  }
  const std::size_t row_bytes = std::size_t{picture.width} * 3;
  render::parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const std::uint8_t* q = blurred.row(y);
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const float x = p[i] / 255.0f, u = q[i] / 255.0f;
      float v = 1 - (1 - x) * (1 - 0.55f * glow * u * u);
      v += 0.22f * glow * (u - v);
      p[i] = unit_to_byte(v);
    }
  });
}

std::uint32_t glow_reach(std::uint32_t short_side) { return 3 * glow_radius(short_side); }

void vignette_rows(RgbImage& picture, float amount, float midpoint) {
  const float cx = (static_cast<float>(picture.width) - 1) / 2;
  const float cy = (static_cast<float>(picture.height) - 1) / 2;
  const float radius = std::max(std::sqrt(cx * cx + cy * cy), 1.0f);
  const float inner = 0.9f * midpoint, strength = std::fabs(amount);
  render::parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const float dy = static_cast<float>(y) - cy;
    for (std::uint32_t x = 0; x < picture.width; ++x, p += 3) {
      const float dx = static_cast<float>(x) - cx;
      const float d = std::sqrt(dx * dx + dy * dy) / radius;
      const float t = std::clamp((d - inner) / (1 - inner), 0.0f, 1.0f);
      const float w = strength * smooth(t);
      if (w == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const float v = p[c] / 255.0f;
        p[c] = unit_to_byte(amount < 0 ? v * (1 - 0.7f * w) : v + 0.5f * w * (1 - v));
      }
    }
  });
}

void grain_rows(RgbImage& picture, float amount, float size, float scale, std::uint32_t seed) {
  const float cell = std::max(scale * size, 1.0f);
  const float strength = 0.1f * amount * std::sqrt(std::clamp(scale * size, 0.05f, 1.0f));
  render::parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const float fy = static_cast<float>(y) / cell;
    const float floor_y = std::floor(fy);
    const auto j = static_cast<std::int64_t>(floor_y);
    const float ty = smooth(fy - floor_y);
    for (std::uint32_t x = 0; x < picture.width; ++x, p += 3) {
      const float fx = static_cast<float>(x) / cell;
      const float floor_x = std::floor(fx);
      const auto i = static_cast<std::int64_t>(floor_x);
      const float tx = smooth(fx - floor_x);
      const float top = lattice(i, j, seed) + tx * (lattice(i + 1, j, seed) - lattice(i, j, seed));
      const float bottom =
          lattice(i, j + 1, seed) + tx * (lattice(i + 1, j + 1, seed) - lattice(i, j + 1, seed));
      const float noise = top + ty * (bottom - top);
      const float l = (kRed * p[0] + kGreen * p[1] + kBlue * p[2]) / 255.0f;
      const float offset = (2.6f * l * (1 - l) + 0.35f) * strength * noise * 255.0f;
      for (int c = 0; c < 3; ++c) p[c] = clamp_to_byte(static_cast<float>(p[c]) + offset);
    }
  });
}

}  // namespace lumetto::render
