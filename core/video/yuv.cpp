#include "core/video/yuv.h"

#include <algorithm>

#include "core/edit/render/parallel.h"

namespace lumetto::video {

namespace {

// Fixed point with 16 fraction bits; limited range: luma 16..235, chroma 16..240 around 128.
constexpr int kShift = 16;
constexpr int kHalf = 1 << (kShift - 1);

constexpr int fixed(double x) { return static_cast<int>(x * (1 << kShift) + (x < 0 ? -0.5 : 0.5)); }

struct FromYuv {
  int y, r_v, g_u, g_v, b_u;
};

constexpr FromYuv from_yuv(double kr, double kb) {
  const double kg = 1 - kr - kb, luma = 255.0 / 219, chroma = 255.0 / 224;
  return {fixed(luma), fixed(chroma * 2 * (1 - kr)), fixed(chroma * 2 * kb * (1 - kb) / kg),
          fixed(chroma * 2 * kr * (1 - kr) / kg), fixed(chroma * 2 * (1 - kb))};
}

constexpr double kKr709 = 0.2126, kKb709 = 0.0722;
constexpr FromYuv kFrom601 = from_yuv(0.299, 0.114);
constexpr FromYuv kFrom709 = from_yuv(kKr709, kKb709);

std::uint8_t clamp_byte(int fixed_value) {
  return static_cast<std::uint8_t>(std::clamp((fixed_value + kHalf) >> kShift, 0, 255));
}

// Row pairs split over the pool: each pair shares one chroma row.
template <class Body>
void each_row_pair(std::uint32_t height, const Body& body) {
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, height / 2, 8),
                       [&](const tbb::blocked_range<std::uint32_t>& pairs) {
                         for (std::uint32_t pair = pairs.begin(); pair != pairs.end(); ++pair) {
                           body(pair);
                         }
                       });
}

}  // namespace

void yuv_to_rgb(const YuvImage& yuv, YuvMatrix matrix, render::RgbImage& rgb) {
  const FromYuv k = matrix == YuvMatrix::Bt709 ? kFrom709 : kFrom601;
  const std::uint32_t width = yuv.width, half = width / 2;
  const std::uint8_t* luma = yuv.bytes.data();
  const std::uint8_t* u_plane = luma + std::size_t{width} * yuv.height;
  const std::uint8_t* v_plane = u_plane + std::size_t{half} * (yuv.height / 2);
  each_row_pair(yuv.height, [&](std::uint32_t pair) {
    const std::uint8_t* u_row = u_plane + std::size_t{pair} * half;
    const std::uint8_t* v_row = v_plane + std::size_t{pair} * half;
    const std::uint8_t* y_rows[2] = {luma + std::size_t{pair} * 2 * width,
                                     luma + (std::size_t{pair} * 2 + 1) * width};
    std::uint8_t* out_rows[2] = {rgb.row(pair * 2), rgb.row(pair * 2 + 1)};
    // Each chroma sample's terms once, for the four pixels of its block.
    for (std::uint32_t cx = 0; cx < half; ++cx) {
      const int d = u_row[cx] - 128, e = v_row[cx] - 128;
      const int red = k.r_v * e, green = -k.g_u * d - k.g_v * e, blue = k.b_u * d;
      for (int r = 0; r < 2; ++r) {
        for (std::uint32_t x = 2 * cx; x < 2 * cx + 2; ++x) {
          const int c = k.y * (y_rows[r][x] - 16);
          std::uint8_t* out = out_rows[r] + 3 * x;
          out[0] = clamp_byte(c + red);
          out[1] = clamp_byte(c + green);
          out[2] = clamp_byte(c + blue);
        }
      }
    }
  });
}

void rgb_to_yuv709(const render::RgbImage& rgb, YuvImage& yuv) {
  constexpr double kr = kKr709, kb = kKb709, kg = 1 - kr - kb;
  constexpr double luma = 219.0 / 255, chroma = 224.0 / 255;
  constexpr int yr = fixed(luma * kr), yg = fixed(luma * kg), yb = fixed(luma * kb);
  // Chroma of a block's summed RGB: a quarter of each coefficient, two more bits of shift.
  constexpr double u_scale = chroma / (2 * (1 - kb)), v_scale = chroma / (2 * (1 - kr));
  constexpr int ur = fixed(-u_scale * kr), ug = fixed(-u_scale * kg), ub = fixed(u_scale * (1 - kb));
  constexpr int vr = fixed(v_scale * (1 - kr)), vg = fixed(-v_scale * kg), vb = fixed(-v_scale * kb);
  constexpr int kLumaBase = (16 << kShift) + kHalf;
  constexpr int kChromaBase = (128 << (kShift + 2)) + (1 << (kShift + 1));

  const std::uint32_t width = rgb.width, half = width / 2;
  std::uint8_t* luma_plane = yuv.bytes.data();
  std::uint8_t* u_plane = luma_plane + std::size_t{width} * rgb.height;
  std::uint8_t* v_plane = u_plane + std::size_t{half} * (rgb.height / 2);
  each_row_pair(rgb.height, [&](std::uint32_t pair) {
    const std::uint8_t* top = rgb.row(pair * 2);
    const std::uint8_t* bottom = rgb.row(pair * 2 + 1);
    std::uint8_t* y_top = luma_plane + std::size_t{pair} * 2 * width;
    std::uint8_t* y_bottom = y_top + width;
    std::uint8_t* u_row = u_plane + std::size_t{pair} * half;
    std::uint8_t* v_row = v_plane + std::size_t{pair} * half;
    for (std::uint32_t x = 0; x < width; ++x) {
      y_top[x] = static_cast<std::uint8_t>(
          (yr * top[3 * x] + yg * top[3 * x + 1] + yb * top[3 * x + 2] + kLumaBase) >> kShift);
      y_bottom[x] = static_cast<std::uint8_t>(
          (yr * bottom[3 * x] + yg * bottom[3 * x + 1] + yb * bottom[3 * x + 2] + kLumaBase) >>
          kShift);
    }
    for (std::uint32_t cx = 0; cx < half; ++cx) {
      const std::size_t i = std::size_t{cx} * 6;
      const int r = top[i] + top[i + 3] + bottom[i] + bottom[i + 3];
      const int g = top[i + 1] + top[i + 4] + bottom[i + 1] + bottom[i + 4];
      const int b = top[i + 2] + top[i + 5] + bottom[i + 2] + bottom[i + 5];
      u_row[cx] = static_cast<std::uint8_t>((ur * r + ug * g + ub * b + kChromaBase) >> (kShift + 2));
      v_row[cx] = static_cast<std::uint8_t>((vr * r + vg * g + vb * b + kChromaBase) >> (kShift + 2));
    }
  });
}

}  // namespace lumetto::video
