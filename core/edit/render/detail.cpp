#include "core/edit/render/detail.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/edit/render/box_blur.h"
#include "core/edit/render/buffers.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/pixel_lanes.h"

namespace lumetto::spatial {
namespace {

constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;

void store_rgb(std::uint8_t* p, render::Int4 bytes) {
  for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(bytes[c]);
}

}  // namespace

void denoise_plane(Plane& plane, std::uint32_t width, std::uint32_t height, float sigma, float e,
                   Plane* room) {
  Plane blurred = gaussian_blur(plane, width, height, sigma, room ? std::move(*room) : Plane{});
  const float e2 = e * e;
  render::parallel_for<std::uint32_t>(0, height, [&](std::uint32_t y) {
    const std::size_t start = std::size_t{y} * width;
    for (std::size_t i = start; i < start + width; ++i) {
      const float b = blurred[i], d = plane[i] - b, d2 = d * d;
      plane[i] = d2 > e2 ? b + d * (1 - e2 / d2) : b;
    }
  });
  if (room) *room = std::move(blurred);
}

void unsharp_plane(Plane& plane, const Plane& blurred, float k) {
  render::parallel_for(tbb::blocked_range<std::size_t>(0, plane.size(), 1 << 14),
                       [&](const tbb::blocked_range<std::size_t>& part) {
                         for (std::size_t i = part.begin(); i != part.end(); ++i)
                           plane[i] += k * (plane[i] - blurred[i]);
                       });
}

void add_luma_change(render::RgbImage& picture, const Plane& luma) {
  const std::uint32_t width = picture.width;
  render::parallel_for<std::uint32_t>(0, picture.height, [&](std::uint32_t y) {
    std::uint8_t* p = picture.row(y);
    const float* l = luma.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x, p += 3) {
      // One lane a channel: the same divisions and sums as channel by channel, and
      // clamp_to_bytes(v x 255) rounds exactly as unit_to_byte(v).
      const render::Float4 c = render::rgb_lanes(p) / render::Float4{255.0f, 255.0f, 255.0f, 1};
      const float delta = l[x] - (kRed * c[0] + kGreen * c[1] + kBlue * c[2]);
      store_rgb(p, render::clamp_to_bytes((c + delta) * 255.0f));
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
      store_rgb(p, render::clamp_to_bytes(render::Float4{r, g, b, 0} * 255.0f));
    }
  });
}

}  // namespace lumetto::spatial

namespace lumetto::render {
namespace {

constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;
// Blurs thinner than this many pixels change nothing worth the work.
constexpr float kMinSigma = 0.3f;
// Rows of a strip of the detail stage; its float planes, a few per pixel, are the working set.
constexpr std::uint32_t kStripRows = 512;

// The Gaussian's kernel radius for sigma.
std::uint32_t gaussian_reach(float sigma) {
  return static_cast<std::uint32_t>(std::max(static_cast<int>(std::ceil(2.5f * sigma)), 1));
}

std::uint32_t glow_radius(std::uint32_t short_side) {
  return static_cast<std::uint32_t>(std::max(0.018f * static_cast<float>(short_side), 1.0f));
}

}  // namespace

namespace {

// The stage's float planes, kept from strip to strip so that each strip reuses their memory.
struct DetailPlanes {
  spatial::Plane luma, blue_diff, red_diff, blurred;
};

// The stage over a whole picture, one float plane per quantity.
void detail_planes(RgbImage& picture, const FoldedOps& folded, float scale, DetailPlanes& planes) {
  const std::uint32_t w = picture.width, h = picture.height;
  using spatial::Plane;
  Plane& luma = planes.luma;
  luma = spatial::pixel_plane(
      picture, [](float r, float g, float b) { return kRed * r + kGreen * g + kBlue * b; },
      std::move(luma));
  bool chroma = false;
  const float n = folded.denoise;
  if (n > 0) {
    if (4 * scale >= kMinSigma) {
      chroma = true;
      planes.blue_diff = spatial::pixel_plane(
          picture,
          [](float r, float g, float b) { return b - (kRed * r + kGreen * g + kBlue * b); },
          std::move(planes.blue_diff));
      planes.red_diff = spatial::pixel_plane(
          picture,
          [](float r, float g, float b) { return r - (kRed * r + kGreen * g + kBlue * b); },
          std::move(planes.red_diff));
      spatial::denoise_plane(planes.blue_diff, w, h, 4 * scale, 0.12f * n, &planes.blurred);
      spatial::denoise_plane(planes.red_diff, w, h, 4 * scale, 0.12f * n, &planes.blurred);
    }
    if (1.2f * scale >= kMinSigma) {
      spatial::denoise_plane(luma, w, h, 1.2f * scale, 0.03f * n, &planes.blurred);
    }
  }
  if (folded.sharpen && scale * folded.sharpen->radius >= kMinSigma) {
    planes.blurred = spatial::gaussian_blur(luma, w, h, scale * folded.sharpen->radius,
                                            std::move(planes.blurred));
    spatial::unsharp_plane(luma, planes.blurred, 1.5f * folded.sharpen->amount);
  }
  if (chroma)
    spatial::recombine_planes(picture, luma, planes.blue_diff, planes.red_diff);
  else
    spatial::add_luma_change(picture, luma);
}

}  // namespace

void detail_stage(RgbImage& picture, const FoldedOps& folded, float scale) {
  const std::uint32_t width = picture.width, height = picture.height;
  if (width == 0 || height == 0) return;
  // Strips of rows, each with the rows within reach above and below as context, so that the
  // planes are a strip's size and not the picture's; the context makes each strip's rows come
  // out as from the whole picture.
  const std::uint32_t reach = detail_reach(folded, scale);
  const std::uint32_t rows = std::max(kStripRows, 16 * reach);
  DetailPlanes planes;
  if (height <= rows + 2 * reach) return detail_planes(picture, folded, scale, planes);
  const std::size_t row_bytes = std::size_t{width} * 3;
  // Strips are tens of megabytes: their rows are copied on the pool.
  const auto copy_rows = [row_bytes](std::uint8_t* to, const std::uint8_t* from,
                                     std::uint32_t count) {
    render::parallel_for<std::uint32_t>(0, count, [&](std::uint32_t r) {
      std::memcpy(to + r * row_bytes, from + r * row_bytes, row_bytes);
    });
  };
  // One strip buffer for all strips; every row of it is written before it is read.
  RgbImage part;
  part.width = width;
  part.pixels = zeroed_buffer<std::uint8_t>(std::size_t{rows + 2 * reach} * row_bytes);
  std::vector<std::uint8_t> above;  // the upper context, as it was before the last strip
  for (std::uint32_t y0 = 0; y0 < height; y0 += rows) {
    const std::uint32_t y1 = std::min(height, y0 + rows);
    const std::uint32_t lo = y0 - std::min(y0, reach), hi = std::min(height, y1 + reach);
    part.height = hi - lo;
    part.pixels.resize(std::size_t{part.height} * row_bytes);
    copy_rows(part.row(0), above.data(), y0 - lo);
    copy_rows(part.row(y0 - lo), picture.row(y0), hi - y0);
    const std::uint32_t kept = std::min(y1, reach);
    above.resize(std::size_t{kept} * row_bytes);
    copy_rows(above.data(), picture.row(y1 - kept), kept);
    detail_planes(part, folded, scale, planes);
    copy_rows(picture.row(y0), part.row(y0 - lo), y1 - y0);
  }
  // The strips' buffers go back to the system before the next stage copies the picture.
  planes = DetailPlanes{};
  part = RgbImage{};
  above = {};
  release_free_memory();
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

}  // namespace lumetto::render
