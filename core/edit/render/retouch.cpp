#include "core/edit/render/retouch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/edit/render/composite.h"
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

// Guided filter of p with guide i; mean_i and corr_ii are shared by the three channels.
std::vector<float> guided(const std::vector<float>& p, const std::vector<float>& i,
                          const std::vector<float>& mean_i, const std::vector<float>& corr_ii,
                          std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  std::vector<float> ip(p.size());
  for (std::size_t n = 0; n < p.size(); ++n) ip[n] = i[n] * p[n];
  const std::vector<float> mean_p = skin::box_mean(p, w, h, r);
  const std::vector<float> corr_ip = skin::box_mean(ip, w, h, r);
  std::vector<float> a(p.size()), b(p.size());
  for (std::size_t n = 0; n < p.size(); ++n) {
    a[n] = (corr_ip[n] - mean_i[n] * mean_p[n]) / (corr_ii[n] - mean_i[n] * mean_i[n] + 0.0025f);
    b[n] = mean_p[n] - a[n] * mean_i[n];
  }
  const std::vector<float> mean_a = skin::box_mean(a, w, h, r);
  const std::vector<float> mean_b = skin::box_mean(b, w, h, r);
  std::vector<float> out(p.size());
  for (std::size_t n = 0; n < p.size(); ++n) out[n] = mean_a[n] * i[n] + mean_b[n];
  return out;
}

}  // namespace

std::uint32_t retouch_radius(float scale, float face_width) {
  return static_cast<std::uint32_t>(std::max(std::round(scale * face_width * 0.015f), 1.0f));
}

void retouch_stage(RgbImage& picture, const edit::EditOp::Retouch& op, const Mask& skin_in,
                   const Mask& eyes_in, float face_width, float scale) {
  const float smooth = std::clamp(op.smooth / 100.0f, 0.0f, 1.0f);
  const float brighten = op.brighten / 100.0f, even = op.even_tone / 100.0f;
  const float eyes = op.eyes / 100.0f;
  const std::uint32_t r = retouch_radius(scale, face_width);
  Window win{};
  if (smooth > 0 || even > 0 || brighten > 0) {
    const Mask skin = mask_at_size(skin_in, picture.width, picture.height);
    if (skin_window(skin, 2 * r + 2, win)) {
      const std::uint32_t w = win.width(), h = win.height();
      const std::size_t count = std::size_t{w} * h;
      std::vector<float> c[3] = {std::vector<float>(count), std::vector<float>(count),
                                 std::vector<float>(count)};
      std::vector<float> guide(count), weight(count);
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* px = picture.row(win.y0 + y) + std::size_t{win.x0} * 3;
        const std::uint8_t* m = skin.row(win.y0 + y) + win.x0;
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t n = std::size_t{y} * w + x;
          for (int k = 0; k < 3; ++k) c[k][n] = px[x * 3 + k] / 255.0f;
          guide[n] = 0.2126f * c[0][n] + 0.7152f * c[1][n] + 0.0722f * c[2][n];
          weight[n] = m[x] / 255.0f;
        }
      }
      std::vector<float> s[3];
      if (smooth > 0) {
        std::vector<float> ii(count);
        for (std::size_t n = 0; n < count; ++n) ii[n] = guide[n] * guide[n];
        const std::vector<float> mean_i = skin::box_mean(guide, w, h, r);
        const std::vector<float> corr_ii = skin::box_mean(ii, w, h, r);
        for (int k = 0; k < 3; ++k) s[k] = guided(c[k], guide, mean_i, corr_ii, w, h, r);
      } else {
        for (int k = 0; k < 3; ++k) s[k] = c[k];
      }
      double sum_m = 0, sum[3] = {0, 0, 0};
      for (std::size_t n = 0; n < count; ++n) {
        sum_m += weight[n];
        for (int k = 0; k < 3; ++k) sum[k] += double{weight[n]} * s[k][n];
      }
      float mean[3] = {0, 0, 0};
      if (sum_m > 0) {
        for (int k = 0; k < 3; ++k) mean[k] = static_cast<float>(sum[k] / sum_m);
      }
      const float mean_y = 0.2126f * mean[0] + 0.7152f * mean[1] + 0.0722f * mean[2];
      for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* px = picture.row(win.y0 + y) + std::size_t{win.x0} * 3;
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t n = std::size_t{y} * w + x;
          const float m = weight[n];
          if (m <= 0) continue;
          const float t = 0.75f * smooth * m;
          float v[3];
          for (int k = 0; k < 3; ++k) v[k] = (1 - t) * c[k][n] + t * s[k][n];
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
      }
    }
  }
  if (eyes > 0) {
    skin::brighten_eyes(picture, mask_at_size(eyes_in, picture.width, picture.height), eyes);
  }
}

}  // namespace lumetto::render
