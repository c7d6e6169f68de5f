#include "core/edit/render/color_pass.h"
#include "core/edit/render/parallel.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/edit/render/color_tables.h"
#include "core/edit/render/pixel.h"

namespace lumetto::render {
namespace {

constexpr float kHslCentres[8] = {0, 30, 60, 120, 180, 240, 280, 320};
constexpr float kGreyEpsilon = 1.1920929e-7f;  // 2^-23

float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// std::fmod without the library call for the small values of the pixel loop: for
// m <= |x| < 4m the result is x - k m for k = 1, 2 or 3, and that subtraction is exact.
float small_fmod(float x, float m) {
  const float a = std::fabs(x);
  if (a < m) return x;
  if (!(a < 4.0f * m)) return std::fmod(x, m);
  const float k = a < 2.0f * m ? m : (a < 3.0f * m ? 2.0f * m : 3.0f * m);
  return x < 0.0f ? x + k : x - k;
}

// -180 <= result < 180
float wrapped_degrees(float d) {
  float w = small_fmod(d + 180.0f, 360.0f);
  if (w < 0.0f) w += 360.0f;
  return w - 180.0f;
}

// wrapped_degrees(hue - centre) for hue in 0..360 and centre in 0..320, where the shifted value
// lies in -140..540: the same two corrections, as selects rather than branches.
float hue_from_centre(float hue, float centre) {
  const float x = (hue - centre) + 180.0f;
  float w = x >= 360.0f ? x - 360.0f : x;
  w = w < 0.0f ? w + 360.0f : w;
  return w - 180.0f;
}

// Which of chroma, x and 0 each channel takes in sector 0..5; 6 (hue exactly 360) as 5.
constexpr int kSectorPick[7][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0},
                                   {1, 2, 0}, {0, 2, 1}, {0, 2, 1}};

struct Prepared {
  const ColorParams& p;
  const std::array<float, 256>& to_linear = color::srgb_to_linear_table();
  const std::array<float, 4097>& to_srgb = color::linear_to_srgb_table();
  bool hsl = false;
  bool saturation = false;
  float fade_offset = 0, fade_scale = 1;
  // Bands with a shift, in band order: the others only ever add +0 to the sums.
  struct Band {
    float centre, prev_span, next_span;
    HslShift shift;
  };
  Band bands[8]{};
  int band_count = 0;
  // Per-channel start of the pass for every byte: white balance and exposure, and without a
  // levels table (which mixes channels) the tone curve and contrast too.
  float start[3][256];

  explicit Prepared(const ColorParams& params) : p(params) {
    saturation = p.saturation != 1 || p.vibrance != 0;
    fade_offset = 0.16f * p.fade;
    fade_scale = 1.0f - fade_offset - 0.06f * p.fade;
    for (int b = 0; b < 8; ++b) {
      const HslShift& s = p.hsl[b];
      if (s.hue == 0 && s.saturation == 0 && s.luminance == 0) continue;
      bands[band_count++] = {kHslCentres[b],
                             wrapped_degrees(kHslCentres[(b + 7) % 8] - kHslCentres[b]),
                             wrapped_degrees(kHslCentres[(b + 1) % 8] - kHslCentres[b]), s};
    }
    hsl = band_count > 0;
    for (int i = 0; i < 3; ++i) {
      for (int v = 0; v < 256; ++v) {
        float c = encode(to_linear[v] * p.gains[i]);
        if (!p.levels) c = tone_and_contrast(c);
        start[i][v] = c;
      }
    }
  }

  float tone_and_contrast(float v) const {
    if (p.tone) v = tone::read_table(*p.tone, v);
    if (p.contrast != 1.0f) v = (v - 0.5f) * p.contrast + 0.5f;
    return v;
  }

  // Only gains, tone curve, contrast and fade: every channel depends on its own byte alone.
  bool per_channel() const { return !p.levels && !hsl && !saturation && !p.split_tone; }

  float encode(float linear) const {
    float l = clamp01(linear);
    float q = 4096.0f * l;
    int j = std::min(static_cast<int>(q), 4095);
    return to_srgb[j] + (q - static_cast<float>(j)) * (to_srgb[j + 1] - to_srgb[j]);
  }

  void apply_hsl(float c[3]) const {
    for (int i = 0; i < 3; ++i) c[i] = clamp01(c[i]);
    const float r = c[0], g = c[1], b = c[2];
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float lightness = (mx + mn) / 2.0f;
    const float d = mx - mn;
    float hue = 0, sat = 0;
    if (d > kGreyEpsilon) {
      float h;
      if (mx == r) {
        h = small_fmod((g - b) / d, 6.0f);
        if (h < 0.0f) h += 6.0f;
      } else if (mx == g) {
        h = (b - r) / d + 2.0f;
      } else {
        h = (r - g) / d + 4.0f;
      }
      hue = 60.0f * h;
      sat = std::min(d / std::max(1.0f - std::fabs(2.0f * lightness - 1.0f), kGreyEpsilon), 1.0f);
    }
    const float chroma_weight = std::min(sat / 0.15f, 1.0f);
    float sh = 0, ss = 0, sl = 0;
    for (int k = 0; k < band_count; ++k) {
      const Band& band = bands[k];
      const float delta = hue_from_centre(hue, band.centre);
      const float span = delta < 0.0f ? band.prev_span : band.next_span;
      const float w = std::max(0.0f, 1.0f - std::fabs(delta / span)) * chroma_weight;
      sh += w * band.shift.hue;
      ss += w * band.shift.saturation;
      sl += w * band.shift.luminance;
    }
    if (sh == 0.0f && ss == 0.0f && sl == 0.0f) return;
    float h2 = small_fmod(hue + 30.0f * sh, 360.0f);
    if (h2 < 0.0f) h2 += 360.0f;
    const float l2 =
        sl >= 0.0f ? lightness + (1.0f - lightness) * 0.5f * sl : lightness * (1.0f + 0.5f * sl);
    const float s2 = clamp01(sat * (1.0f + ss));
    const float chroma = s2 * (1.0f - std::fabs(2.0f * l2 - 1.0f));
    const float sector_pos = h2 / 60.0f;
    // small_fmod(sector_pos, 2) for sector_pos in 0..6.
    const float rem = sector_pos < 2.0f   ? sector_pos
                      : sector_pos < 4.0f ? sector_pos - 2.0f
                      : sector_pos < 6.0f ? sector_pos - 4.0f
                                          : sector_pos - 6.0f;
    const float x = chroma * (1.0f - std::fabs(rem - 1.0f));
    const float m = l2 - chroma / 2.0f;
    const float picks[3] = {chroma, x, 0.0f};
    const int* pick = kSectorPick[sector_pos < 6.0f ? static_cast<int>(sector_pos) : 6];
    const float out[3] = {picks[pick[0]], picks[pick[1]], picks[pick[2]]};
    for (int i = 0; i < 3; ++i) c[i] = out[i] + m;
  }

  void pixel(const std::uint8_t in[3], std::uint8_t out[3]) const {
    float c[3] = {start[0][in[0]], start[1][in[1]], start[2][in[2]]};
    if (p.levels) {
      const float y = luma(c[0], c[1], c[2]);
      const float mapped = tone::read_table(*p.levels, y);
      if (y > 0.0001f) {
        const float k = mapped / y;
        for (float& v : c) v *= k;
      } else {
        c[0] = c[1] = c[2] = mapped;
      }
      for (float& v : c) v = tone_and_contrast(v);
    }
    if (hsl) apply_hsl(c);
    if (saturation) {
      const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
      const float s = mx > 0.0f ? clamp01((mx - mn) / mx) : 0.0f;
      const float k = p.saturation * (1.0f + p.vibrance * (1.0f - s));
      const float y = luma(c[0], c[1], c[2]);
      for (float& v : c) v = y + (v - y) * k;
    }
    if (p.fade != 0.0f) {
      for (float& v : c) v = fade_offset + fade_scale * clamp01(v);
    }
    if (p.split_tone) {
      const SplitTone& st = *p.split_tone;
      const float y = luma(c[0], c[1], c[2]);
      float t = clamp01((y - st.balance_point + 0.3f) / 0.6f);
      t = t * t * (3.0f - 2.0f * t);
      for (int i = 0; i < 3; ++i) c[i] = c[i] + st.highlight[i] * t + st.shadow[i] * (1.0f - t);
    }
    for (int i = 0; i < 3; ++i) out[i] = unit_to_byte(c[i]);
  }
};

}  // namespace

SplitTone split_tone_offsets(float highlight_hue, float highlight_amount, float shadow_hue,
                             float shadow_amount, float balance) {
  auto offsets = [](float hue, float amount) {
    float h = std::fmod(hue, 360.0f);
    if (h < 0.0f) h += 360.0f;
    const float p = h / 60.0f;
    const float x = 1.0f - std::fabs(std::fmod(p, 2.0f) - 1.0f);
    float rgb[3];
    switch (static_cast<int>(std::floor(p))) {
      case 0:
        rgb[0] = 1, rgb[1] = x, rgb[2] = 0;
        break;
      case 1:
        rgb[0] = x, rgb[1] = 1, rgb[2] = 0;
        break;
      case 2:
        rgb[0] = 0, rgb[1] = 1, rgb[2] = x;
        break;
      case 3:
        rgb[0] = 0, rgb[1] = x, rgb[2] = 1;
        break;
      case 4:
        rgb[0] = x, rgb[1] = 0, rgb[2] = 1;
        break;
      default:
        rgb[0] = 1, rgb[1] = 0, rgb[2] = x;
        break;
    }
    const float y = luma(rgb[0], rgb[1], rgb[2]);
    std::array<float, 3> o;
    for (int i = 0; i < 3; ++i) o[i] = (rgb[i] - y) * amount * 0.3f;
    return o;
  };
  return SplitTone{offsets(highlight_hue, highlight_amount), offsets(shadow_hue, shadow_amount),
                   0.5f - 0.25f * balance};
}

std::array<float, 3> white_balance_gains(float exposure_ev, float temperature, float tint) {
  const float t = temperature * 0.3f, n = tint * 0.2f;
  const float r = 1.0f + t, g = 1.0f - n, b = 1.0f - t;
  const float k = std::exp2(exposure_ev) / luma(r, g, b);
  return {r * k, g * k, b * k};
}

bool is_neutral(const ColorParams& params) {
  bool hsl = false;
  for (const HslShift& s : params.hsl) {
    hsl = hsl || s.hue != 0 || s.saturation != 0 || s.luminance != 0;
  }
  return params.gains == std::array<float, 3>{1, 1, 1} && !params.levels && !params.tone &&
         params.contrast == 1.0f && !hsl && params.saturation == 1.0f && params.vibrance == 0 &&
         params.fade == 0 && !params.split_tone;
}

void color_pass(RgbImage& picture, const ColorParams& params) {
  const Prepared prepared(params);
  const std::size_t row_bytes = std::size_t{picture.width} * 3;
  if (prepared.per_channel()) {
    // Same bytes as the full pass, read from one table per channel.
    std::uint8_t lut[3][256];
    for (int v = 0; v < 256; ++v) {
      const std::uint8_t in[3] = {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
      std::uint8_t out[3];
      prepared.pixel(in, out);
      for (int c = 0; c < 3; ++c) lut[c][v] = out[c];
    }
    render::parallel_for(tbb::blocked_range<std::uint32_t>(0, picture.height),
                         [&](const tbb::blocked_range<std::uint32_t>& rows) {
                           for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                             std::uint8_t* px = picture.row(y);
                             for (std::size_t i = 0; i < row_bytes; i += 3) {
                               px[i] = lut[0][px[i]];
                               px[i + 1] = lut[1][px[i + 1]];
                               px[i + 2] = lut[2][px[i + 2]];
                             }
                           }
                         });
    return;
  }
  // The pass is a function of the input colour alone, and photos repeat colours a lot
  // locally: each chunk remembers its recent answers in a small hashed cache.
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, picture.height),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         constexpr int kCacheBits = 12;
                         // Entry: input colour in bits 0..23, answer in 24..47, bit 48 set
                         // when the entry is filled.
                         constexpr std::uint64_t kFilled = std::uint64_t{1} << 48;
                         std::uint64_t cache[1 << kCacheBits] = {};
                         for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                           std::uint8_t* px = picture.row(y);
                           for (std::size_t i = 0; i < row_bytes; i += 3) {
                             const std::uint32_t colour = std::uint32_t{px[i]} << 16 |
                                                          std::uint32_t{px[i + 1]} << 8 | px[i + 2];
                             const std::uint64_t key = colour | kFilled;
                             std::uint64_t& slot =
                                 cache[(colour * 2654435761u) >> (32 - kCacheBits)];
                             std::uint8_t out[3];
                             if ((slot & (kFilled | 0xffffff)) == key) {
                               out[0] = static_cast<std::uint8_t>(slot >> 40);
                               out[1] = static_cast<std::uint8_t>(slot >> 32);
                               out[2] = static_cast<std::uint8_t>(slot >> 24);
                             } else {
                               prepared.pixel(px + i, out);
                               slot = key | std::uint64_t{out[0]} << 40 |
                                      std::uint64_t{out[1]} << 32 | std::uint64_t{out[2]} << 24;
                             }
                             px[i] = out[0], px[i + 1] = out[1], px[i + 2] = out[2];
                           }
                         }
                       });
}

}  // namespace lumetto::render
