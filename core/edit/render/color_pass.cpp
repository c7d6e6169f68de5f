#include "core/edit/render/color_pass.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/cpu/avx2.h"
#include "core/edit/render/color_tables.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/rgb_avx2.h"

namespace lumetto::render {
namespace {

constexpr float kHslCentres[8] = {0, 30, 60, 120, 180, 240, 280, 320};
constexpr float kGreyEpsilon = 1.1920929e-7f;  // 2^-23

float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// -180 <= result < 180
float wrapped_degrees(float d) {
  float w = std::fmod(d + 180.0f, 360.0f);
  if (w < 0.0f) w += 360.0f;
  return w - 180.0f;
}

struct Prepared {
  const ColorParams& p;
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
    const std::array<float, 256>& to_linear = color::srgb_to_linear_table();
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

  static float encode(float linear) {
    const std::array<float, 4097>& to_srgb = color::linear_to_srgb_table();
    float l = std::clamp(linear, 0.0f, 1.0f);
    float q = 4096.0f * l;
    int j = std::min(static_cast<int>(q), 4095);
    return to_srgb[j] + (q - static_cast<float>(j)) * (to_srgb[j + 1] - to_srgb[j]);
  }
};

// The pixel loop works on a vector of pixels at a time, one float lane each: four lanes for
// the SSE2 baseline, eight with AVX2. Every lane runs the same IEEE operations in the same
// order as one pixel would on its own, and branches become selects, so the bytes do not depend
// on the vector width or the instruction set.
// The lane helpers are always inlined, so no vector crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

#define LUMETTO_LANES [[gnu::always_inline]] inline

template <class F, class I>
struct Lanes {
  static constexpr int kCount = sizeof(F) / sizeof(float);

  LUMETTO_LANES static F splat(float v) { return F{} + v; }
  LUMETTO_LANES static F to_float(const I& v) { return __builtin_convertvector(v, F); }
  LUMETTO_LANES static I truncate(const F& v) { return __builtin_convertvector(v, I); }
  LUMETTO_LANES static F pick(const I& mask, const F& yes, const F& no) { return mask ? yes : no; }
  LUMETTO_LANES static F pick(const I& mask, float yes, const F& no) {
    return mask ? splat(yes) : no;
  }
  LUMETTO_LANES static F pick(const I& mask, const F& yes, float no) {
    return mask ? yes : splat(no);
  }
  LUMETTO_LANES static F abs(const F& v) {
    return reinterpret_cast<F>(reinterpret_cast<I>(v) & 0x7fffffff);
  }
  // std::max, std::min and std::clamp exactly, including which operand wins on ties.
  LUMETTO_LANES static F max(const F& a, const F& b) { return pick(a < b, b, a); }
  LUMETTO_LANES static F min(const F& a, const F& b) { return pick(b < a, b, a); }
  LUMETTO_LANES static F clamp01(const F& v) {
    return pick(v < 0.0f, 0.0f, pick(1.0f < v, 1.0f, v));
  }
  LUMETTO_LANES static bool any(const I& mask) {
    std::uint64_t words[sizeof(I) / 8];
    std::memcpy(words, &mask, sizeof mask);
    std::uint64_t bits = 0;
    for (std::uint64_t w : words) bits |= w;
    return bits != 0;
  }
  LUMETTO_LANES static F luma(const F& r, const F& g, const F& b) {
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
  }

  LUMETTO_LANES static F lookup(const float* table, const I& index) {
    F v;
    for (int k = 0; k < kCount; ++k) v[k] = table[index[k]];
    return v;
  }

  LUMETTO_LANES static F read_table(const tone::CurveTable& table, const F& value) {
    F t = pick(value > 0.0f, value, 0.0f);
    t = pick(t < 1.0f, t, 1.0f);
    const F p = 1024.0f * t;
    I j = truncate(p);
    j = j < 1023 ? j : 1023;
    const F lo = lookup(table.data(), j), hi = lookup(table.data() + 1, j);
    return lo + (p - to_float(j)) * (hi - lo);
  }

  // std::fmod(x, m) in the selected lanes: for m <= |x| < 4m the result is x - k m for k = 1, 2
  // or 3, and that subtraction is exact; other lanes (rare) call the library.
  LUMETTO_LANES static F small_fmod(const F& x, float m, const I& lanes) {
    const F a = abs(x);
    const F k = pick(a < 2.0f * m, m, pick(a < 3.0f * m, 2.0f * m, splat(3.0f * m)));
    F r = pick(a < m, x, pick(x < 0.0f, x + k, x - k));
    const I slow = ~(a < 4.0f * m) & lanes;
    if (any(slow)) {
      for (int i = 0; i < kCount; ++i) {
        if (slow[i]) r[i] = std::fmod(x[i], m);
      }
    }
    return r;
  }

  LUMETTO_LANES static void tone_and_contrast(const ColorParams& p, F& v) {
    if (p.tone) v = read_table(*p.tone, v);
    if (p.contrast != 1.0f) v = (v - 0.5f) * p.contrast + 0.5f;
  }

  LUMETTO_LANES static void apply_hsl(const Prepared& p, F c[3]) {
    for (int i = 0; i < 3; ++i) c[i] = clamp01(c[i]);
    const F r = c[0], g = c[1], b = c[2];
    const F mx = max(max(r, g), b), mn = min(min(r, g), b);
    const F lightness = (mx + mn) / 2.0f;
    const F d = mx - mn;
    const I coloured = d > kGreyEpsilon;
    // Hue sector by the largest channel, red first, then green.
    const I red = mx == r, green = ~red & (mx == g);
    const F h = pick(red, g - b, pick(green, b - r, r - g)) / d;
    // With red the largest, |g - b| <= d (rounding is monotonic), so |h| <= 1 and the remainder
    // by 6 is h itself.
    const F h6 = pick(h < 0.0f, h + 6.0f, h);
    const F sector = pick(red, h6, pick(green, h + 2.0f, h + 4.0f));
    const F hue = pick(coloured, 60.0f * sector, 0.0f);
    const F sat = pick(
        coloured,
        min(d / max(1.0f - abs(2.0f * lightness - 1.0f), splat(kGreyEpsilon)), splat(1.0f)), 0.0f);
    const F chroma_weight = min(sat / 0.15f, splat(1.0f));
    F sh{}, ss{}, sl{};
    for (int k = 0; k < p.band_count; ++k) {
      const Prepared::Band& band = p.bands[k];
      // The wrapped difference: hue - centre + 180 lies in -140..540.
      const F x = (hue - band.centre) + 180.0f;
      F w = pick(x >= 360.0f, x - 360.0f, x);
      w = pick(w < 0.0f, w + 360.0f, w);
      const F delta = w - 180.0f;
      const F span = pick(delta < 0.0f, splat(band.prev_span), splat(band.next_span));
      const F weight = max(splat(0.0f), 1.0f - abs(delta / span)) * chroma_weight;
      sh += weight * band.shift.hue;
      ss += weight * band.shift.saturation;
      sl += weight * band.shift.luminance;
    }
    const I moved = (sh != 0.0f) | (ss != 0.0f) | (sl != 0.0f);
    if (!any(moved)) return;
    F h2 = small_fmod(hue + 30.0f * sh, 360.0f, moved);
    h2 = pick(h2 < 0.0f, h2 + 360.0f, h2);
    const F l2 = pick(sl >= 0.0f, lightness + (1.0f - lightness) * 0.5f * sl,
                      lightness * (1.0f + 0.5f * sl));
    const F s2 = clamp01(sat * (1.0f + ss));
    const F chroma = s2 * (1.0f - abs(2.0f * l2 - 1.0f));
    const F sector_pos = h2 / 60.0f;
    // std::fmod(sector_pos, 2) for sector_pos in 0..6.
    const F rem = pick(sector_pos < 2.0f, sector_pos,
                       pick(sector_pos < 4.0f, sector_pos - 2.0f,
                            pick(sector_pos < 6.0f, sector_pos - 4.0f, sector_pos - 6.0f)));
    const F x = chroma * (1.0f - abs(rem - 1.0f));
    const F m = l2 - chroma / 2.0f;
    // Sector 0..5 takes (C, x, 0), (x, C, 0), (0, C, x), (0, x, C), (x, 0, C), (C, 0, x); hue
    // exactly 360 (and anything unordered) takes the last.
    const I s = sector_pos < 6.0f ? truncate(sector_pos) : 6;
    const I s0 = s == 0, s1 = s == 1, s2_ = s == 2, s3 = s == 3, s4 = s == 4, s5 = s >= 5;
    const F out[3] = {pick(s0 | s5, chroma, pick(s1 | s4, x, 0.0f)),
                      pick(s1 | s2_, chroma, pick(s0 | s3, x, 0.0f)),
                      pick(s3 | s4, chroma, pick(s2_ | s5, x, 0.0f))};
    for (int i = 0; i < 3; ++i) c[i] = pick(moved, out[i] + m, c[i]);
  }

  // unit_to_byte in every lane.
  LUMETTO_LANES static I to_bytes(const F& value) {
    F v = pick(value > 0.0f, value, 0.0f);
    v = pick(v > 1.0f, 1.0f, v);
    v = v * 255.0f;
    const I i = truncate(v);
    return i - ((v - to_float(i)) >= 0.5f);  // a true mask is -1
  }

  // One vector of pixels, one vector per channel; gives each pixel's bytes as red | green << 8 |
  // blue << 16. The vector goes out through a reference: clang refuses a call that returns a
  // 256-bit vector across the AVX2 function's boundary, even one that is inlined.
  LUMETTO_LANES static void one_vector(const Prepared& p, F c[3], I& bytes) {
    const ColorParams& params = p.p;
    if (params.levels) {
      const F y = luma(c[0], c[1], c[2]);
      const F mapped = read_table(*params.levels, y);
      const I lit = y > 0.0001f;
      const F k = mapped / y;
      for (int i = 0; i < 3; ++i) {
        c[i] = pick(lit, c[i] * k, mapped);
        tone_and_contrast(params, c[i]);
      }
    }
    if (p.hsl) apply_hsl(p, c);
    if (p.saturation) {
      // Without vibrance the factor is the saturation itself (1 + 0 * finite is 1), so the
      // per-pixel chroma and its division are skipped.
      F k = splat(params.saturation);
      if (params.vibrance != 0.0f) {
        const F mx = max(max(c[0], c[1]), c[2]), mn = min(min(c[0], c[1]), c[2]);
        const F s = pick(mx > 0.0f, clamp01((mx - mn) / mx), 0.0f);
        k = params.saturation * (1.0f + params.vibrance * (1.0f - s));
      }
      const F y = luma(c[0], c[1], c[2]);
      for (int i = 0; i < 3; ++i) c[i] = y + (c[i] - y) * k;
    }
    if (params.fade != 0.0f) {
      for (int i = 0; i < 3; ++i) c[i] = p.fade_offset + p.fade_scale * clamp01(c[i]);
    }
    if (params.split_tone) {
      const SplitTone& st = *params.split_tone;
      const F y = luma(c[0], c[1], c[2]);
      F t = clamp01((y - st.balance_point + 0.3f) / 0.6f);
      t = t * t * (3.0f - 2.0f * t);
      for (int i = 0; i < 3; ++i) c[i] = c[i] + st.highlight[i] * t + st.shadow[i] * (1.0f - t);
    }
    bytes = to_bytes(c[0]) | to_bytes(c[1]) << 8 | to_bytes(c[2]) << 16;
  }

  // Pixels in batches through small per-channel arrays: the byte shuffling stays scalar and
  // simple, the arithmetic works on whole vectors.
  LUMETTO_LANES static void pixels_in_batches(const Prepared& p, std::uint8_t* px,
                                              std::size_t count) {
    constexpr std::size_t kBatch = 64;
    // Lanes past the end of the last batch compute on stale but finite values and are dropped.
    alignas(32) float channels[3][kBatch] = {};
    alignas(32) std::int32_t packed[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
      const std::size_t n = std::min(kBatch, count - first);
      std::uint8_t* q = px + 3 * first;
      for (std::size_t k = 0; k < n; ++k) {
        for (int i = 0; i < 3; ++i) channels[i][k] = p.start[i][q[3 * k + i]];
      }
      for (std::size_t k = 0; k < n; k += kCount) {
        F c[3];
        for (int i = 0; i < 3; ++i) std::memcpy(&c[i], &channels[i][k], sizeof(F));
        I bytes;
        one_vector(p, c, bytes);
        std::memcpy(&packed[k], &bytes, sizeof(I));
      }
      for (std::size_t k = 0; k < n; ++k) {
        for (int i = 0; i < 3; ++i) q[3 * k + i] = static_cast<std::uint8_t>(packed[k] >> (8 * i));
      }
    }
  }
};

#undef LUMETTO_LANES

// Eight pixels at a time straight from and to their 24 bytes, with no trip through
// per-channel arrays. Each start value is read on its own: 24 loads cost less than three
// gathers on the machines measured. The last pixels go the batched way.
__attribute__((target("avx2"))) void pixels_avx2(const Prepared& p, std::uint8_t* px,
                                                 std::size_t count) {
  using L = Lanes<F8, I8>;
  std::size_t done = 0;
  for (; done + L::kCount <= count; done += L::kCount) {
    std::uint8_t* bytes = px + 3 * done;
    F8 c[3];
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < L::kCount; ++k) c[i][k] = p.start[i][bytes[3 * k + i]];
    }
    I8 lanes;
    L::one_vector(p, c, lanes);
    store_eight_rgb(bytes, reinterpret_cast<__m256i>(lanes));
  }
  L::pixels_in_batches(p, px + 3 * done, count - done);
}

void pixels_portable(const Prepared& p, std::uint8_t* px, std::size_t count) {
  Lanes<F4, I4>::pixels_in_batches(p, px, count);
}

using PixelsFn = void (*)(const Prepared&, std::uint8_t*, std::size_t);

void run_pass(RgbImage& picture, const ColorParams& params, PixelsFn pixels) {
  const Prepared prepared(params);
  const std::size_t row_pixels = picture.width;
  if (prepared.per_channel()) {
    // Same bytes as the full pass, read from one table per channel.
    std::uint8_t lut[256 * 3];
    for (int v = 0; v < 256; ++v) lut[3 * v] = lut[3 * v + 1] = lut[3 * v + 2] = v;
    pixels(prepared, lut, 256);
    render::parallel_for(tbb::blocked_range<std::uint32_t>(0, picture.height),
                         [&](const tbb::blocked_range<std::uint32_t>& rows) {
                           for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                             std::uint8_t* px = picture.row(y);
                             for (std::size_t i = 0; i < row_pixels * 3; i += 3) {
                               px[i] = lut[3 * px[i]];
                               px[i + 1] = lut[3 * px[i + 1] + 1];
                               px[i + 2] = lut[3 * px[i + 2] + 2];
                             }
                           }
                         });
    return;
  }
  // Rows have no gaps, so a range of rows is one run of pixels.
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, picture.height),
                       [&](const tbb::blocked_range<std::uint32_t>& rows) {
                         pixels(prepared, picture.row(rows.begin()),
                                row_pixels * (rows.end() - rows.begin()));
                       });
}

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
  run_pass(picture, params, cpu::use_avx2() ? pixels_avx2 : pixels_portable);
}

}  // namespace lumetto::render
