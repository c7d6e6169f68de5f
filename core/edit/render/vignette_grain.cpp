#include "core/edit/render/vignette_grain.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cpu/avx2.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/rgb_avx2.h"

namespace lumetto::render {
namespace {

constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;

// (v / 32767.5 - 1) in double, then to float, for v in 0 .. 65535. In float the difference is
// exact and one division rounds it: the same float for every v (checked over all of them).
float lattice_value(std::uint32_t v) {
  constexpr float kHalfRange = 32767.5f;
  return (static_cast<float>(v) - kHalfRange) / kHalfRange;
}

float lattice(std::int64_t i, std::int64_t j, std::uint32_t seed) {
  std::uint32_t h = (static_cast<std::uint32_t>(i) * 0x8DA6B343u) ^ (seed * 0xCB1AB31Fu) ^
                    (static_cast<std::uint32_t>(j) * 0xD8163841u);
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  h ^= h >> 15;
  return lattice_value(h & 0xFFFFu);
}

float smooth(float t) { return t * t * (3 - 2 * t); }

// n floats of scratch for one task, kept by its thread from task to task: zeroing fresh rows
// for every task cost more than the work of its rows.
float* scratch(std::size_t n) {
  thread_local std::vector<float> floats;
  if (floats.size() < n) floats.resize(n);
  return floats.data();
}

// Tasks of at least this many rows (or row pairs).
constexpr std::uint32_t kRowsPerTask = 16;

// The vignette's pixel loops in SSE, four floats at a time (the compiler keeps them scalar,
// as its comparisons might trap). Each lane does the scalar tail's IEEE operations in the same
// order, so the bytes are the same.
void vignette_weights(float* weight, std::uint32_t from, std::uint32_t width, float cx, float dy2,
                      float radius, float inner, float strength) {
  const __m128 vcx = _mm_set1_ps(cx), vdy2 = _mm_set1_ps(dy2), vradius = _mm_set1_ps(radius);
  const __m128 vinner = _mm_set1_ps(inner), span = _mm_set1_ps(1 - inner);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1), two = _mm_set1_ps(2);
  const __m128 three = _mm_set1_ps(3), vstrength = _mm_set1_ps(strength);
  const __m128i lanes = _mm_set_epi32(3, 2, 1, 0);
  std::uint32_t x = from;
  for (; x + 4 <= width; x += 4) {
    const __m128i xs = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(x)), lanes);
    const __m128 dx = _mm_sub_ps(_mm_cvtepi32_ps(xs), vcx);
    const __m128 d = _mm_div_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), vdy2)), vradius);
    // clamp(v, 0, 1) as max then min: the same for the finite values here.
    const __m128 t = _mm_min_ps(_mm_max_ps(_mm_div_ps(_mm_sub_ps(d, vinner), span), zero), one);
    const __m128 smoothed = _mm_mul_ps(_mm_mul_ps(t, t), _mm_sub_ps(three, _mm_mul_ps(two, t)));
    _mm_storeu_ps(weight + x, _mm_mul_ps(vstrength, smoothed));
  }
  for (; x < width; ++x) {
    const float dx = static_cast<float>(x) - cx;
    const float d = std::sqrt(dx * dx + dy2) / radius;
    weight[x] = strength * smooth(std::clamp((d - inner) / (1 - inner), 0.0f, 1.0f));
  }
}

// Sixteen bytes at a time: `shade` takes four bytes as floats and the index of the first,
// and gives values already within 0..255, written back rounded half up as round_to_byte
// does. Answers where the scalar tail starts.
template <class Shade>
std::size_t shade_bytes(std::uint8_t* bytes, std::size_t n, Shade shade) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i zeroi = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i lo = _mm_unpacklo_epi8(in, zeroi), hi = _mm_unpackhi_epi8(in, zeroi);
    const __m128i wide[4] = {_mm_unpacklo_epi16(lo, zeroi), _mm_unpackhi_epi16(lo, zeroi),
                             _mm_unpacklo_epi16(hi, zeroi), _mm_unpackhi_epi16(hi, zeroi)};
    __m128i out[4];
    for (int k = 0; k < 4; ++k) {
      const __m128 c = shade(_mm_cvtepi32_ps(wide[k]), i + 4 * k);
      const __m128i whole = _mm_cvttps_epi32(c);
      const __m128 up = _mm_cmpge_ps(_mm_sub_ps(c, _mm_cvtepi32_ps(whole)), half);
      out[k] = _mm_sub_epi32(whole, _mm_castps_si128(up));
    }
    const __m128i packed =
        _mm_packus_epi16(_mm_packs_epi32(out[0], out[1]), _mm_packs_epi32(out[2], out[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), packed);
  }
  return i;
}

// Each byte v / 255 darkened to v (1 - 0.7 w) or lightened to v + 0.5 w (1 - v), written back
// as unit_to_byte does: clamped to 0..1, times 255, rounded half up.
void vignette_bytes(std::uint8_t* bytes, const float* weight, std::size_t n, bool darken) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1), half = _mm_set1_ps(0.5f);
  const __m128 v255 = _mm_set1_ps(255), k07 = _mm_set1_ps(0.7f);
  std::size_t i = shade_bytes(bytes, n, [&](__m128 byte, std::size_t at) {
    const __m128 v = _mm_div_ps(byte, v255);
    const __m128 w = _mm_loadu_ps(weight + at);
    const __m128 shaded = darken ? _mm_mul_ps(v, _mm_sub_ps(one, _mm_mul_ps(k07, w)))
                                 : _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(half, w), _mm_sub_ps(one, v)));
    // v > 0 ? v : 0 (NaN to 0), then v > 1 ? 1 : v, then times 255.
    return _mm_mul_ps(_mm_min_ps(_mm_max_ps(shaded, zero), one), v255);
  });
  for (; i < n; ++i) {
    const float v = bytes[i] / 255.0f, w = weight[i];
    bytes[i] = unit_to_byte(darken ? v * (1 - 0.7f * w) : v + 0.5f * w * (1 - v));
  }
}

// One row's grain offsets, a float per pixel, four pixels at a time in SSE, from the noise
// of the lattice rows above and below at each column. Each lane does the scalar tail's
// operations in the same order, so the bytes are the same.
void grain_offsets(float* offset, const std::uint8_t* p, std::uint32_t from, std::uint32_t width,
                   const float* above, const float* below, float ty, float strength) {
  const __m128 vty = _mm_set1_ps(ty), vstrength = _mm_set1_ps(strength);
  const __m128 red = _mm_set1_ps(kRed), green = _mm_set1_ps(kGreen), blue = _mm_set1_ps(kBlue);
  const __m128 one = _mm_set1_ps(1), v255 = _mm_set1_ps(255.0f);
  const __m128 k26 = _mm_set1_ps(2.6f), k035 = _mm_set1_ps(0.35f);
  std::uint32_t x = from;
  p += std::size_t{from} * 3;
  for (; x + 4 <= width; x += 4, p += 12) {
    const __m128 top = _mm_loadu_ps(above + x), bottom = _mm_loadu_ps(below + x);
    const __m128 noise = _mm_add_ps(top, _mm_mul_ps(vty, _mm_sub_ps(bottom, top)));
    const __m128 r = _mm_set_ps(p[9], p[6], p[3], p[0]);
    const __m128 g = _mm_set_ps(p[10], p[7], p[4], p[1]);
    const __m128 b = _mm_set_ps(p[11], p[8], p[5], p[2]);
    const __m128 l = _mm_div_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(red, r), _mm_mul_ps(green, g)), _mm_mul_ps(blue, b)),
        v255);
    const __m128 tone = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(k26, l), _mm_sub_ps(one, l)), k035);
    _mm_storeu_ps(offset + x,
                  _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(tone, vstrength), noise), v255));
  }
  for (; x < width; ++x, p += 3) {
    const float top = above[x], bottom = below[x];
    const float noise = top + ty * (bottom - top);
    const float l = (kRed * p[0] + kGreen * p[1] + kBlue * p[2]) / 255.0f;
    offset[x] = (2.6f * l * (1 - l) + 0.35f) * strength * noise * 255.0f;
  }
}

// Each byte plus its offset, written back as clamp_to_byte does, sixteen bytes at a time.
void offset_bytes(std::uint8_t* bytes, const float* offset, std::size_t n) {
  const __m128 zero = _mm_setzero_ps(), v255 = _mm_set1_ps(255);
  std::size_t i = shade_bytes(bytes, n, [&](__m128 byte, std::size_t at) {
    // v > 0 ? v : 0 (NaN to 0), then v > 255 ? 255 : v.
    return _mm_min_ps(_mm_max_ps(_mm_add_ps(byte, _mm_loadu_ps(offset + at)), zero), v255);
  });
  for (; i < n; ++i) bytes[i] = clamp_to_byte(static_cast<float>(bytes[i]) + offset[i]);
}

// The same loops in AVX2, eight pixels (24 bytes) at a time with no per-byte arrays: each
// pixel's value is spread over its three bytes in registers. Every lane does the SSE loops'
// IEEE operations in the same order, so the bytes are the same. Each answers the column
// where the SSE and scalar loops take over: a step reads 28 bytes and writes 24.
constexpr std::uint32_t kAvxStep = 8;
bool avx_step_fits(std::uint32_t x, std::uint32_t width) { return x + kAvxStep + 2 <= width; }

// The 24 bytes of eight pixels as floats, in byte order.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void load_24(
    const std::uint8_t* bytes, __m256 out[3]) {
  for (int k = 0; k < 3; ++k) {
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * k));
    out[k] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
  }
}

// Values already within 0..255 rounded half up, as round_to_byte does.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i rounded_half_up(
    __m256 values) {
  const __m256i i = _mm256_cvttps_epi32(values);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(values, _mm256_cvtepi32_ps(i)),
                                  _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(i, _mm256_castps_si256(up));
}

// Values already within 0..255, rounded half up, into 24 bytes.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void store_24(
    std::uint8_t* bytes, const __m256 values[3]) {
  __m256i whole[3];
  for (int k = 0; k < 3; ++k) whole[k] = rounded_half_up(values[k]);
  // Packing works within halves: four-byte groups come out as 0a 1a 2a 2a | 0b 1b 2b 2b
  // (vector, half); the permutation puts them back in byte order.
  const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(whole[0], whole[1]),
                                             _mm256_packs_epi32(whole[2], whole[2]));
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm256_castsi256_si128(ordered));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 16), _mm256_extracti128_si256(ordered, 1));
}

// Each channel's values, already within 0..255, rounded half up as round_to_byte does and
// put back together as pixel lanes for store_eight_rgb.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i rounded_lanes(
    const __m256 channel[3]) {
  __m256i lanes = _mm256_setzero_si256();
  for (int k = 0; k < 3; ++k) {
    lanes = _mm256_or_si256(lanes, _mm256_slli_epi32(rounded_half_up(channel[k]), 8 * k));
  }
  return lanes;
}

// Eight pixels' values spread over their 24 bytes.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void spread_24(__m256 value,
                                                                             __m256 out[3]) {
  out[0] = _mm256_permutevar8x32_ps(value, _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2));
  out[1] = _mm256_permutevar8x32_ps(value, _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5));
  out[2] = _mm256_permutevar8x32_ps(value, _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7));
}

// The weights of columns 0 .. n - 1, eight at a time; answers where the SSE loop takes over.
__attribute__((target("avx2"))) std::uint32_t vignette_weights_avx2(float* weight, std::uint32_t n,
                                                                    float cx, float dy2,
                                                                    float radius, float inner,
                                                                    float strength) {
  const __m256 vcx = _mm256_set1_ps(cx), vdy2 = _mm256_set1_ps(dy2),
               vradius = _mm256_set1_ps(radius);
  const __m256 vinner = _mm256_set1_ps(inner), span = _mm256_set1_ps(1 - inner);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1), two = _mm256_set1_ps(2);
  const __m256 three = _mm256_set1_ps(3), vstrength = _mm256_set1_ps(strength);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), lanes);
    const __m256 dx = _mm256_sub_ps(_mm256_cvtepi32_ps(xs), vcx);
    const __m256 d =
        _mm256_div_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), vdy2)), vradius);
    const __m256 t =
        _mm256_min_ps(_mm256_max_ps(_mm256_div_ps(_mm256_sub_ps(d, vinner), span), zero), one);
    const __m256 smoothed =
        _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(three, _mm256_mul_ps(two, t)));
    _mm256_storeu_ps(weight + x, _mm256_mul_ps(vstrength, smoothed));
  }
  return x;
}

// Eight columns whose weights are all 0 are left alone: a weight of 0 gives back every byte.
// weight[x] = weight[width - 1 - x] from x = half on, eight at a time; answers where the
// scalar loop takes over.
__attribute__((target("avx2"))) std::uint32_t mirror_avx2(float* weight, std::uint32_t half,
                                                          std::uint32_t width) {
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  std::uint32_t x = half;
  for (; x + 8 <= width; x += 8) {
    // Columns x .. x + 7 take width - 1 - x down to width - 8 - x, all below half.
    const __m256 from = _mm256_loadu_ps(weight + (width - 8 - x));
    _mm256_storeu_ps(weight + x, _mm256_permutevar8x32_ps(from, reverse));
  }
  return x;
}

__attribute__((target("avx2"))) std::uint32_t vignette_avx2(std::uint8_t* const rows[2],
                                                            std::uint32_t width,
                                                            const float* weight, bool darken) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1);
  const __m256 half = _mm256_set1_ps(0.5f), v255 = _mm256_set1_ps(255), k07 = _mm256_set1_ps(0.7f);
  std::uint32_t x = 0;
  for (; avx_step_fits(x, width); x += kAvxStep) {
    const __m256 w = _mm256_loadu_ps(weight + x);
    if (_mm256_testz_si256(_mm256_castps_si256(w), _mm256_castps_si256(w))) continue;
    // Each column's factor once for both rows: 1 - 0.7 w to darken, 0.5 w to lighten.
    __m256 factor[3];
    spread_24(darken ? _mm256_sub_ps(one, _mm256_mul_ps(k07, w)) : _mm256_mul_ps(half, w), factor);
    for (int r = 0; r < 2 && rows[r] != nullptr; ++r) {
      std::uint8_t* bytes = rows[r] + std::size_t{x} * 3;
      __m256 c[3];
      load_24(bytes, c);
      for (int k = 0; k < 3; ++k) {
        const __m256 v = _mm256_div_ps(c[k], v255);
        const __m256 shaded =
            darken ? _mm256_mul_ps(v, factor[k])
                   : _mm256_add_ps(v, _mm256_mul_ps(factor[k], _mm256_sub_ps(one, v)));
        c[k] = _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(shaded, zero), one), v255);
      }
      store_24(bytes, c);
    }
  }
  return x;
}

// One lattice row's noise at every column, lerped between the cells on either side; answers
// where the scalar loop takes over. Needs every eight columns within eight cells of their
// first, and eight spare cells at the end of the row.
__attribute__((target("avx2"))) std::uint32_t lerp_cells_avx2(float* out, std::uint32_t width,
                                                              const std::uint32_t* column_cell,
                                                              const float* column_t,
                                                              const float* values) {
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column_cell + x));
    const __m256 tx = _mm256_loadu_ps(column_t + x);
    // The eight cells lie within eight of the first: a load and a permutation pick the
    // same values as a gather would, at a fraction of its cost.
    const std::uint32_t first = column_cell[x];
    const __m256i at = _mm256_sub_epi32(i, _mm256_set1_epi32(static_cast<int>(first)));
    const __m256 v0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(values + first), at);
    const __m256 v1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(values + first + 1), at);
    _mm256_storeu_ps(out + x, _mm256_add_ps(v0, _mm256_mul_ps(tx, _mm256_sub_ps(v1, v0))));
  }
  return x;
}

__attribute__((target("avx2"))) std::uint32_t grain_avx2(std::uint8_t* row, std::uint32_t width,
                                                         const float* above, const float* below,
                                                         float ty, float strength) {
  const __m256 vty = _mm256_set1_ps(ty), vstrength = _mm256_set1_ps(strength);
  const __m256 red = _mm256_set1_ps(kRed), green = _mm256_set1_ps(kGreen);
  const __m256 blue = _mm256_set1_ps(kBlue), one = _mm256_set1_ps(1);
  const __m256 zero = _mm256_setzero_ps(), v255 = _mm256_set1_ps(255.0f);
  const __m256 k26 = _mm256_set1_ps(2.6f), k035 = _mm256_set1_ps(0.35f);
  const RgbSplit split = rgb_split();
  std::uint32_t x = 0;
  for (; avx_step_fits(x, width); x += kAvxStep) {
    const __m256 top = _mm256_loadu_ps(above + x), bottom = _mm256_loadu_ps(below + x);
    const __m256 noise = _mm256_add_ps(top, _mm256_mul_ps(vty, _mm256_sub_ps(bottom, top)));
    std::uint8_t* bytes = row + std::size_t{x} * 3;
    const __m256i pixels = load_eight_rgb(bytes);
    __m256 rgb[3];
    for (int k = 0; k < 3; ++k)
      rgb[k] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixels, split.channel[k]));
    const __m256 l = _mm256_div_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(red, rgb[0]), _mm256_mul_ps(green, rgb[1])),
                      _mm256_mul_ps(blue, rgb[2])),
        v255);
    const __m256 tone =
        _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(k26, l), _mm256_sub_ps(one, l)), k035);
    // The pixel's offset added to each of its channels, as clamp_to_byte would.
    const __m256 offset =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(tone, vstrength), noise), v255);
    for (int k = 0; k < 3; ++k) {
      rgb[k] = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(rgb[k], offset), zero), v255);
    }
    store_eight_rgb(bytes, rounded_lanes(rgb));
  }
  return x;
}

// One row of lattice values in AVX2, as lattice_value() gives them.
__attribute__((target("avx2"))) std::size_t lattice_avx2(float* out, std::size_t cells,
                                                         std::int64_t j, std::uint32_t seed) {
  const __m256i fixed = _mm256_set1_epi32(
      static_cast<int>((seed * 0xCB1AB31Fu) ^ (static_cast<std::uint32_t>(j) * 0xD8163841u)));
  const __m256i column = _mm256_set1_epi32(static_cast<int>(0x8DA6B343u));
  const __m256i mix = _mm256_set1_epi32(0x5BD1E995), low = _mm256_set1_epi32(0xFFFF);
  const __m256 half_range = _mm256_set1_ps(32767.5f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t i = 0;
  for (; i + 8 <= cells; i += 8) {
    const __m256i is = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)), lanes);
    __m256i h = _mm256_xor_si256(_mm256_mullo_epi32(is, column), fixed);
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 13));
    h = _mm256_mullo_epi32(h, mix);
    h = _mm256_and_si256(_mm256_xor_si256(h, _mm256_srli_epi32(h, 15)), low);
    const __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(h), half_range);
    _mm256_storeu_ps(out + i, _mm256_div_ps(v, half_range));
  }
  return i;
}
}  // namespace

void vignette_rows(RgbImage& picture, float amount, float midpoint) {
  const std::uint32_t width = picture.width;
  const float cx = (static_cast<float>(width) - 1) / 2;
  const float cy = (static_cast<float>(picture.height) - 1) / 2;
  const float radius = std::max(std::sqrt(cx * cx + cy * cy), 1.0f);
  const float inner = 0.9f * midpoint, strength = std::fabs(amount);
  const bool avx2 = cpu::use_avx2(), darken = amount < 0;
  const std::uint32_t height = picture.height;
  // Row y and row height - 1 - y lie as far from the centre (the differences are exact), so
  // each pair shares its weights.
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, (height + 1) / 2, kRowsPerTask),
      [&](const tbb::blocked_range<std::uint32_t>& pairs) {
        // A weight per pixel, then per byte of the row for the loops past the AVX2 one.
        float* const weight = scratch(std::size_t{width} * 4);
        float* const byte_weight = weight + width;
        const std::size_t row_bytes = std::size_t{width} * 3;
        for (std::uint32_t y = pairs.begin(); y != pairs.end(); ++y) {
          const float dy = static_cast<float>(y) - cy;
          const std::uint32_t mirror = height - 1 - y;
          std::uint8_t* const rows[2] = {picture.row(y),
                                         mirror != y ? picture.row(mirror) : nullptr};
          // Columns x and width - 1 - x lie as far from the centre too: half a row of
          // weights gives the whole row.
          const std::uint32_t half = (width + 1) / 2;
          const std::uint32_t computed =
              avx2 ? vignette_weights_avx2(weight, half, cx, dy * dy, radius, inner,
                                           strength)
                   : 0;
          vignette_weights(weight, computed, half, cx, dy * dy, radius, inner, strength);
          std::uint32_t x = avx2 ? mirror_avx2(weight, half, width) : half;
          for (; x < width; ++x) weight[x] = weight[width - 1 - x];
          const std::uint32_t done = avx2 ? vignette_avx2(rows, width, weight, darken) : 0;
          const std::size_t first = std::size_t{done} * 3;
          for (std::size_t i = first; i < row_bytes; ++i) byte_weight[i] = weight[i / 3];
          for (std::uint8_t* row : rows) {
            if (row == nullptr) continue;
            vignette_bytes(row + first, byte_weight + first, row_bytes - first,
                           darken);
          }
        }
      });
}

void grain_rows(RgbImage& picture, float amount, float size, float scale, std::uint32_t seed) {
  const float cell = std::max(scale * size, 1.0f);
  const float strength = 0.1f * amount * std::sqrt(std::clamp(scale * size, 0.05f, 1.0f));
  const std::uint32_t width = picture.width;
  if (width == 0) return;
  // Where each column falls in the lattice is the same on every row, and a row's lattice
  // values are shared by its columns: both are worked out once, not per pixel.
  std::vector<std::uint32_t> column_cell(width);
  std::vector<float> column_t(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    const float fx = static_cast<float>(x) / cell;
    const float floor_x = std::floor(fx);
    column_cell[x] = static_cast<std::uint32_t>(floor_x);
    column_t[x] = smooth(fx - floor_x);
  }
  const std::size_t cells = std::size_t{column_cell[width - 1]} + 2;
  // The AVX2 lerp needs every eight columns to fall within eight cells of their first (the
  // cells are at least a pixel wide, so only rounding could spoil it), and eight spare cells
  // at the end of a row to load from.
  bool near_cells = true;
  for (std::uint32_t x = 0; x + 8 <= width; ++x) {
    near_cells = near_cells && column_cell[x + 7] - column_cell[x] < 8;
  }
  const bool avx2 = cpu::use_avx2();
  const std::size_t row_cells = cells + 8;
  // Lattice row j's noise at every column: the same for each pixel row between rows j and
  // j + 1, where it is the noise above, and for those between j - 1 and j, where it is below.
  const auto lerp_row = [&](float* values, float* out, std::int64_t j) {
    std::size_t i = avx2 ? lattice_avx2(values, cells, j, seed) : 0;
    for (; i < cells; ++i) values[i] = lattice(static_cast<std::int64_t>(i), j, seed);
    std::uint32_t x = avx2 && near_cells ? lerp_cells_avx2(out, width, column_cell.data(),
                                                           column_t.data(), values)
                                         : 0;
    for (; x < width; ++x) {
      const std::uint32_t c = column_cell[x];
      out[x] = values[c] + column_t[x] * (values[c + 1] - values[c]);
    }
  };
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, picture.height, kRowsPerTask),
      [&](const tbb::blocked_range<std::uint32_t>& rows) {
        const std::size_t row_bytes = std::size_t{width} * 3;
        float* const values = scratch(row_cells + std::size_t{width} * 6);
        float* above = values + row_cells;
        float* below = above + width;
        float* const offset = below + width;
        float* const byte_offset = offset + width;
        std::optional<std::int64_t> filled;
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
          const float fy = static_cast<float>(y) / cell;
          const float floor_y = std::floor(fy);
          const auto j = static_cast<std::int64_t>(floor_y);
          const float ty = smooth(fy - floor_y);
          if (filled && j == *filled + 1) {
            std::swap(above, below);  // the row below becomes the row above
            lerp_row(values, below, j + 1);
          } else if (j != filled) {
            lerp_row(values, above, j);
            lerp_row(values, below, j + 1);
          }
          filled = j;
          std::uint8_t* p = picture.row(y);
          const std::uint32_t done =
              avx2 ? grain_avx2(p, width, above, below, ty, strength) : 0;
          grain_offsets(offset, p, done, width, above, below, ty, strength);
          const std::size_t first = std::size_t{done} * 3;
          for (std::size_t i = first; i < row_bytes; ++i) byte_offset[i] = offset[i / 3];
          offset_bytes(p + first, byte_offset + first, row_bytes - first);
        }
      });
}

}  // namespace lumetto::render
