#include "core/video/yuv.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cpu/avx2.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/rgb_avx2.h"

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

// BT.709 from RGB. Chroma of a block's summed RGB: a quarter of each coefficient, two more
// bits of shift.
struct ToYuv {
  static constexpr double kr = kKr709, kb = kKb709, kg = 1 - kr - kb;
  static constexpr double luma = 219.0 / 255, chroma = 224.0 / 255;
  static constexpr double u_scale = chroma / (2 * (1 - kb)), v_scale = chroma / (2 * (1 - kr));
  static constexpr int yr = fixed(luma * kr), yg = fixed(luma * kg), yb = fixed(luma * kb);
  static constexpr int ur = fixed(-u_scale * kr), ug = fixed(-u_scale * kg);
  static constexpr int ub = fixed(u_scale * (1 - kb));
  static constexpr int vr = fixed(v_scale * (1 - kr)), vg = fixed(-v_scale * kg);
  static constexpr int vb = fixed(-v_scale * kb);
  static constexpr int luma_base = (16 << kShift) + kHalf;
  static constexpr int chroma_base = (128 << (kShift + 2)) + (1 << (kShift + 1));
};

std::uint8_t clamp_byte(int fixed_value) {
  return static_cast<std::uint8_t>(std::clamp((fixed_value + kHalf) >> kShift, 0, 255));
}

// Two rows of pixels and the chroma row they share; one side is read, the other written.
template <class Rgb, class Yuv>
struct RowPair {
  Rgb* rgb[2];
  Yuv* luma[2];
  Yuv* u;
  Yuv* v;
  std::uint32_t width;
};
using ToRgb = RowPair<std::uint8_t, const std::uint8_t>;
using FromRgb = RowPair<const std::uint8_t, std::uint8_t>;

// The vector loops work on 16 (AVX2) or 8 (SSE2) pixels of each row at a time in 32-bit
// lanes: the same integer sums as the scalar loops, so the same bytes. They stop where a
// 16-byte load or store could pass the end of a row and answer that column; scalar loops
// finish the rows. Pixels of an RGB row move as one 32-bit lane each (red | green << 8 |
// blue << 16).
template <std::uint32_t kStep>
bool step_fits(std::uint32_t x, std::uint32_t width) {
  return x + kStep + 2 <= width;
}

__attribute__((target("avx2"))) std::uint32_t rgb_avx2(const ToRgb& rows, const FromYuv& k) {
  constexpr std::uint32_t kStep = 16;
  const __m256i ky = _mm256_set1_epi32(k.y), rv = _mm256_set1_epi32(k.r_v);
  const __m256i gu = _mm256_set1_epi32(k.g_u), gv = _mm256_set1_epi32(k.g_v);
  const __m256i bu = _mm256_set1_epi32(k.b_u);
  const __m256i c128 = _mm256_set1_epi32(128), c16 = _mm256_set1_epi32(16);
  const __m256i half = _mm256_set1_epi32(kHalf), zero = _mm256_setzero_si256();
  // Each chroma lane twice, for the first and for the last eight pixels.
  const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i last = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  // Four pixels' reds, greens and blues to their twelve bytes in order, in each half.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                              0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
  std::uint32_t x = 0;
  for (; step_fits<kStep>(x, rows.width); x += kStep) {
    const std::uint32_t cx = x / 2;
    const __m256i d = _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows.u + cx))), c128);
    const __m256i e = _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows.v + cx))), c128);
    const __m256i terms[3] = {_mm256_mullo_epi32(rv, e),
                              _mm256_sub_epi32(_mm256_sub_epi32(zero, _mm256_mullo_epi32(gu, d)),
                                               _mm256_mullo_epi32(gv, e)),
                              _mm256_mullo_epi32(bu, d)};
    for (int r = 0; r < 2; ++r) {
      const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.luma[r] + x));
      for (int h = 0; h < 2; ++h) {
        const __m256i y = _mm256_cvtepu8_epi32(h == 0 ? luma : _mm_srli_si128(luma, 8));
        const __m256i c = _mm256_mullo_epi32(ky, _mm256_sub_epi32(y, c16));
        __m256i value[3];
        for (int i = 0; i < 3; ++i) {
          const __m256i term = _mm256_permutevar8x32_epi32(terms[i], h == 0 ? first : last);
          value[i] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(c, term), half), kShift);
        }
        // Saturating packs clamp to 0..255: four reds, greens, blues and blues again per half.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(value[0], value[1]),
                                                  _mm256_packs_epi32(value[2], value[2]));
        const __m256i packed = _mm256_shuffle_epi8(bytes, interleave);
        // Sixteen-byte stores in order: each overwrites the four spare bytes of the last.
        std::uint8_t* out = rows.rgb[r] + 3 * (x + 8 * h);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(packed, 1));
      }
    }
  }
  return x;
}

void rgb_scalar(const ToRgb& rows, const FromYuv& k, std::uint32_t from) {
  // Each chroma sample's terms once, for the four pixels of its block.
  for (std::uint32_t cx = from / 2; cx < rows.width / 2; ++cx) {
    const int d = rows.u[cx] - 128, e = rows.v[cx] - 128;
    const int red = k.r_v * e, green = -k.g_u * d - k.g_v * e, blue = k.b_u * d;
    for (int r = 0; r < 2; ++r) {
      for (std::uint32_t x = 2 * cx; x < 2 * cx + 2; ++x) {
        const int c = k.y * (rows.luma[r][x] - 16);
        std::uint8_t* out = rows.rgb[r] + 3 * x;
        out[0] = clamp_byte(c + red);
        out[1] = clamp_byte(c + green);
        out[2] = clamp_byte(c + blue);
      }
    }
  }
}

// Two coefficients as the 16-bit word pair a multiply-add takes: `low` for the low word.
constexpr std::uint32_t word_pair(int low, int high) {
  return (static_cast<std::uint32_t>(low) & 0xFFFFu) | (static_cast<std::uint32_t>(high) << 16);
}
constexpr bool fits_word(int v) { return v >= -32768 && v <= 32767; }
static_assert(fits_word(ToYuv::yr) && fits_word(ToYuv::yb) && fits_word(ToYuv::yg / 2) &&
              fits_word(ToYuv::yg - ToYuv::yg / 2) && fits_word(ToYuv::ur) &&
              fits_word(ToYuv::ug) && fits_word(ToYuv::ub) && fits_word(ToYuv::vr) &&
              fits_word(ToYuv::vg) && fits_word(ToYuv::vb));

// Each pixel's lane holds two 16-bit words, red and blue in one vector and green twice in
// another, so one multiply-add of word pairs per vector gives the weighted sum of the three:
// the same integers as the scalar loop. Sums of up to four pixels stay below 2^16 per word.
__attribute__((target("avx2"))) std::uint32_t yuv_avx2(const FromRgb& rows) {
  constexpr std::uint32_t kStep = 16;
  using T = ToYuv;
  const __m256i red_blue = _mm256_setr_epi8(0, -1, 2, -1, 3, -1, 5, -1, 6, -1, 8, -1, 9, -1, 11, -1,
                                            0, -1, 2, -1, 3, -1, 5, -1, 6, -1, 8, -1, 9, -1, 11, -1);
  const __m256i green_twice = _mm256_setr_epi8(1, -1, 1, -1, 4, -1, 4, -1, 7, -1, 7, -1, 10, -1,
                                               10, -1, 1, -1, 1, -1, 4, -1, 4, -1, 7, -1, 7, -1,
                                               10, -1, 10, -1);
#define LUMETTO_PAIRS(low, high) _mm256_set1_epi32(static_cast<int>(word_pair(low, high)))
  const __m256i y_rb = LUMETTO_PAIRS(T::yr, T::yb);
  const __m256i y_gg = LUMETTO_PAIRS(T::yg / 2, T::yg - T::yg / 2);
  const __m256i to_chroma[2][2] = {{LUMETTO_PAIRS(T::ur, T::ub), LUMETTO_PAIRS(T::ug, 0)},
                                   {LUMETTO_PAIRS(T::vr, T::vb), LUMETTO_PAIRS(T::vg, 0)}};
#undef LUMETTO_PAIRS
  const __m256i luma_base = _mm256_set1_epi32(T::luma_base);
  const __m256i chroma_base = _mm256_set1_epi32(T::chroma_base);
  // hadd leaves the chroma lanes as 0 1 4 5 | 2 3 6 7.
  const __m256i chroma_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  std::uint32_t x = 0;
  for (; step_fits<kStep>(x, rows.width); x += kStep) {
    __m256i sums[2][2];  // red-blue and green words, the two rows' sums of each half's pixels
    for (int r = 0; r < 2; ++r) {
      __m256i luma[2];
      for (int h = 0; h < 2; ++h) {
        const std::uint8_t* in = rows.rgb[r] + 3 * (x + 8 * h);
        const __m256i bytes = render::load_eight_rgb(in);
        const __m256i words[2] = {_mm256_shuffle_epi8(bytes, red_blue),
                                  _mm256_shuffle_epi8(bytes, green_twice)};
        for (int k = 0; k < 2; ++k) {
          sums[k][h] = r == 0 ? words[k] : _mm256_add_epi32(sums[k][h], words[k]);
        }
        luma[h] = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(words[0], y_rb),
                                              _mm256_madd_epi16(words[1], y_gg)),
                             luma_base),
            kShift);
      }
      // 0-3 8-11 | 4-7 12-15, then 0-7 | 8-15, then bytes.
      const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(luma[0], luma[1]), 0xD8);
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.luma[r] + x), _mm256_castsi256_si128(bytes));
    }
    __m256i block[2];
    for (int k = 0; k < 2; ++k) block[k] = _mm256_hadd_epi32(sums[k][0], sums[k][1]);
    __m256i chroma[2];
    for (int p = 0; p < 2; ++p) {
      const __m256i* k = to_chroma[p];
      const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(block[0], k[0]),
                                                            _mm256_madd_epi16(block[1], k[1])),
                                           chroma_base);
      chroma[p] = _mm256_permutevar8x32_epi32(_mm256_srai_epi32(sum, kShift + 2), chroma_order);
    }
    // u 0-3 v 0-3 | u 4-7 v 4-7, then u 0-7 | v 0-7, then bytes.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(chroma[0], chroma[1]), 0xD8);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const std::uint32_t cx = x / 2;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows.u + cx), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows.v + cx), _mm256_extracti128_si256(bytes, 1));
  }
  return x;
}

// SSE2 has no 32-bit multiply keeping the low halves: two 32 x 32 -> 64 multiplies give them.
__m128i mullo_sse2(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Four bytes as 32-bit lanes.
__m128i widen_4(const std::uint8_t* bytes) {
  std::int32_t four;
  std::memcpy(&four, bytes, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
}

std::uint32_t rgb_sse2(const ToRgb& rows, const FromYuv& k) {
  constexpr std::uint32_t kStep = 8;
  const __m128i ky = _mm_set1_epi32(k.y), rv = _mm_set1_epi32(k.r_v);
  const __m128i gu = _mm_set1_epi32(k.g_u), gv = _mm_set1_epi32(k.g_v);
  const __m128i bu = _mm_set1_epi32(k.b_u);
  const __m128i c128 = _mm_set1_epi32(128), c16 = _mm_set1_epi32(16);
  const __m128i half = _mm_set1_epi32(kHalf), zero = _mm_setzero_si128();
  const __m128i low_24 = _mm_set1_epi64x(0xFFFFFF), next_24 = _mm_set1_epi64x(0xFFFFFF000000);
  std::uint32_t x = 0;
  for (; step_fits<kStep>(x, rows.width); x += kStep) {
    const std::uint32_t cx = x / 2;
    const __m128i d = _mm_sub_epi32(widen_4(rows.u + cx), c128);
    const __m128i e = _mm_sub_epi32(widen_4(rows.v + cx), c128);
    const __m128i terms[3] = {
        mullo_sse2(rv, e), _mm_sub_epi32(_mm_sub_epi32(zero, mullo_sse2(gu, d)), mullo_sse2(gv, e)),
        mullo_sse2(bu, d)};
    for (int r = 0; r < 2; ++r) {
      for (int h = 0; h < 2; ++h) {
        const __m128i c = mullo_sse2(ky, _mm_sub_epi32(widen_4(rows.luma[r] + x + 4 * h), c16));
        __m128i value[3];
        for (int i = 0; i < 3; ++i) {
          // Each chroma lane twice: lanes 0 0 1 1 for the first four pixels, 2 2 3 3 next.
          const __m128i term = h == 0 ? _mm_unpacklo_epi32(terms[i], terms[i])
                                      : _mm_unpackhi_epi32(terms[i], terms[i]);
          value[i] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(c, term), half), kShift);
        }
        // Saturating packs clamp to 0..255: reds, greens, blues, blues as bytes.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(value[0], value[1]),
                                               _mm_packs_epi32(value[2], value[2]));
        const __m128i red_green = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4));
        const __m128i blue = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 8), zero);
        const __m128i pixels = _mm_unpacklo_epi16(red_green, blue);
        // Three bytes of each lane: six per 64 bits, then the upper six moved down by two.
        const __m128i six = _mm_or_si128(_mm_and_si128(pixels, low_24),
                                         _mm_and_si128(_mm_srli_epi64(pixels, 8), next_24));
        const __m128i twelve =
            _mm_or_si128(_mm_move_epi64(six), _mm_srli_si128(_mm_unpackhi_epi64(zero, six), 2));
        // In order, each store overwrites the four spare bytes of the last.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.rgb[r] + 3 * (x + 4 * h)), twelve);
      }
    }
  }
  return x;
}

std::uint32_t yuv_sse2(const FromRgb& rows) {
  using T = ToYuv;
  constexpr std::uint32_t kStep = 8;
  const __m128i yr = _mm_set1_epi32(T::yr), yg = _mm_set1_epi32(T::yg);
  const __m128i yb = _mm_set1_epi32(T::yb), luma_base = _mm_set1_epi32(T::luma_base);
  const __m128i to_chroma[2][3] = {
      {_mm_set1_epi32(T::ur), _mm_set1_epi32(T::ug), _mm_set1_epi32(T::ub)},
      {_mm_set1_epi32(T::vr), _mm_set1_epi32(T::vg), _mm_set1_epi32(T::vb)}};
  const __m128i chroma_base = _mm_set1_epi32(T::chroma_base), byte = _mm_set1_epi32(0xFF);
  std::uint32_t x = 0;
  for (; step_fits<kStep>(x, rows.width); x += kStep) {
    __m128i sums[3][2];  // per channel, the two rows' sums of each half's pixels
    for (int r = 0; r < 2; ++r) {
      __m128i luma[2];
      for (int h = 0; h < 2; ++h) {
        const std::uint8_t* in = rows.rgb[r] + 3 * (x + 4 * h);
        std::int32_t words[4];
        for (int i = 0; i < 4; ++i) std::memcpy(&words[i], in + 3 * i, 4);
        const __m128i pixels = _mm_setr_epi32(words[0], words[1], words[2], words[3]);
        __m128i c[3];
        for (int i = 0; i < 3; ++i) {
          c[i] = _mm_and_si128(_mm_srli_epi32(pixels, 8 * i), byte);
          sums[i][h] = r == 0 ? c[i] : _mm_add_epi32(sums[i][h], c[i]);
        }
        luma[h] = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(mullo_sse2(yr, c[0]), mullo_sse2(yg, c[1])),
                                        mullo_sse2(yb, c[2])),
                          luma_base),
            kShift);
      }
      const __m128i words = _mm_packs_epi32(luma[0], luma[1]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(rows.luma[r] + x),
                       _mm_packus_epi16(words, words));
    }
    // Lanes 0 2 | 4 6 plus lanes 1 3 | 5 7: the four blocks' sums in order.
    __m128i block[3];
    for (int i = 0; i < 3; ++i) {
      const __m128 a = _mm_castsi128_ps(sums[i][0]), b = _mm_castsi128_ps(sums[i][1]);
      block[i] = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                               _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    }
    __m128i chroma[2];
    for (int p = 0; p < 2; ++p) {
      const __m128i* k = to_chroma[p];
      const __m128i sum = _mm_add_epi32(
          _mm_add_epi32(_mm_add_epi32(mullo_sse2(k[0], block[0]), mullo_sse2(k[1], block[1])),
                        mullo_sse2(k[2], block[2])),
          chroma_base);
      chroma[p] = _mm_srai_epi32(sum, kShift + 2);
    }
    const __m128i words = _mm_packs_epi32(chroma[0], chroma[1]);
    const __m128i bytes = _mm_packus_epi16(words, words);
    const std::uint32_t cx = x / 2;
    const std::int32_t u = _mm_cvtsi128_si32(bytes),
                       v = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
    std::memcpy(rows.u + cx, &u, 4);
    std::memcpy(rows.v + cx, &v, 4);
  }
  return x;
}

void yuv_scalar(const FromRgb& rows, std::uint32_t from) {
  using T = ToYuv;
  for (int r = 0; r < 2; ++r) {
    const std::uint8_t* in = rows.rgb[r];
    for (std::uint32_t x = from; x < rows.width; ++x) {
      rows.luma[r][x] = static_cast<std::uint8_t>(
          (T::yr * in[3 * x] + T::yg * in[3 * x + 1] + T::yb * in[3 * x + 2] + T::luma_base) >>
          kShift);
    }
  }
  const std::uint8_t* top = rows.rgb[0];
  const std::uint8_t* bottom = rows.rgb[1];
  for (std::uint32_t cx = from / 2; cx < rows.width / 2; ++cx) {
    const std::size_t i = std::size_t{cx} * 6;
    const int r = top[i] + top[i + 3] + bottom[i] + bottom[i + 3];
    const int g = top[i + 1] + top[i + 4] + bottom[i + 1] + bottom[i + 4];
    const int b = top[i + 2] + top[i + 5] + bottom[i + 2] + bottom[i + 5];
    rows.u[cx] = static_cast<std::uint8_t>((T::ur * r + T::ug * g + T::ub * b + T::chroma_base) >>
                                           (kShift + 2));
    rows.v[cx] = static_cast<std::uint8_t>((T::vr * r + T::vg * g + T::vb * b + T::chroma_base) >>
                                           (kShift + 2));
  }
}

// Row pairs split over the pool: each pair shares one chroma row.
template <class Rgb, class Yuv, class Body>
void each_row_pair(Rgb* rgb, Yuv* yuv, std::uint32_t width, std::uint32_t height,
                   const Body& body) {
  const std::uint32_t half = width / 2;
  Yuv* u_plane = yuv + std::size_t{width} * height;
  Yuv* v_plane = u_plane + std::size_t{half} * (height / 2);
  render::parallel_for(tbb::blocked_range<std::uint32_t>(0, height / 2, 8),
                       [&](const tbb::blocked_range<std::uint32_t>& pairs) {
                         for (std::uint32_t pair = pairs.begin(); pair != pairs.end(); ++pair) {
                           const std::size_t row = std::size_t{pair} * 2;
                           body(RowPair<Rgb, Yuv>{
                               {rgb + row * width * 3, rgb + (row + 1) * width * 3},
                               {yuv + row * width, yuv + (row + 1) * width},
                               u_plane + std::size_t{pair} * half,
                               v_plane + std::size_t{pair} * half,
                               width});
                         }
                       });
}

}  // namespace

void yuv_to_rgb(const YuvImage& yuv, YuvMatrix matrix, render::RgbImage& rgb) {
  const FromYuv& k = matrix == YuvMatrix::Bt709 ? kFrom709 : kFrom601;
  const bool avx2 = cpu::use_avx2();
  each_row_pair(rgb.pixels.data(), yuv.bytes.data(), yuv.width, yuv.height, [&](const ToRgb& rows) {
    rgb_scalar(rows, k, avx2 ? rgb_avx2(rows, k) : rgb_sse2(rows, k));
  });
}

void yuv_to_yuv709(const YuvImage& in, YuvMatrix matrix, YuvImage& out) {
  const FromYuv& k = matrix == YuvMatrix::Bt709 ? kFrom709 : kFrom601;
  const bool avx2 = cpu::use_avx2();
  const std::uint32_t width = in.width, height = in.height, half = width / 2;
  const std::size_t plane = std::size_t{width} * height, chroma = std::size_t{half} * (height / 2);
  const std::uint8_t* from = in.bytes.data();
  std::uint8_t* to = out.bytes.data();
  render::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, height / 2, 8),
      [&](const tbb::blocked_range<std::uint32_t>& pairs) {
        // Each row pair's RGB lives only in this small buffer, which stays in cache.
        thread_local std::vector<std::uint8_t> rgb;
        rgb.resize(std::size_t{width} * 6);
        std::uint8_t* rows[2] = {rgb.data(), rgb.data() + std::size_t{width} * 3};
        for (std::uint32_t pair = pairs.begin(); pair != pairs.end(); ++pair) {
          const std::size_t row = std::size_t{pair} * 2;
          const std::size_t c = std::size_t{pair} * half;
          const ToRgb read{{rows[0], rows[1]},
                           {from + row * width, from + (row + 1) * width},
                           from + plane + c,
                           from + plane + chroma + c,
                           width};
          rgb_scalar(read, k, avx2 ? rgb_avx2(read, k) : rgb_sse2(read, k));
          const FromRgb made{{rows[0], rows[1]},
                             {to + row * width, to + (row + 1) * width},
                             to + plane + c,
                             to + plane + chroma + c,
                             width};
          yuv_scalar(made, avx2 ? yuv_avx2(made) : yuv_sse2(made));
        }
      });
}

void rgb_to_yuv709(const render::RgbImage& rgb, YuvImage& yuv) {
  const bool avx2 = cpu::use_avx2();
  each_row_pair(
      rgb.pixels.data(), yuv.bytes.data(), rgb.width, rgb.height,
      [&](const FromRgb& rows) { yuv_scalar(rows, avx2 ? yuv_avx2(rows) : yuv_sse2(rows)); });
}

YuvMatrix decoded_matrix(std::string_view color_space) {
  for (std::string_view other : {"fcc", "smpte240m", "bt2020nc", "bt2020c"}) {
    if (color_space == other) return YuvMatrix::Bt709;
  }
  return color_space == "bt709" ? YuvMatrix::Bt709 : YuvMatrix::Bt601;
}

}  // namespace lumetto::video
