#include "core/edit/render/geometry.h"
#include "platform/cpu/avx2.h"
#include "core/edit/render/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/edit/render/buffers.h"
#include "core/edit/render/pixel.h"
#include "core/edit/render/resample.h"

namespace lumetto::geometry {
namespace {

using render::Point;

struct Buffer {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};

Size rotated_size(const Geometry& g, std::uint32_t width, std::uint32_t height) {
  return g.quarter_turns % 2 == 1 ? Size{height, width} : Size{width, height};
}

double radians(const Geometry& g) {
  return static_cast<double>(g.degrees) * std::numbers::pi / 180.0;
}

// Rounded with halves away from zero, negative values giving 0, at most `limit`.
std::uint32_t round_to_pixels(double v, std::uint32_t limit) {
  const double r = render::round_half_away(v);
  if (!(r > 0)) return 0;
  return r >= limit ? limit : static_cast<std::uint32_t>(r);
}

template <int C>
Buffer turn_and_flip(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, const Geometry& g) {
  const int q = g.quarter_turns % 4;
  const Size out = rotated_size(g, w, h);
  Buffer dst{out.width, out.height,
             render::zeroed_buffer<std::uint8_t>(std::size_t{out.width} * out.height * C)};
  // Where output pixel (X, Y) is read, in bytes from the start of the source.
  auto source = [&](std::uint32_t X, std::uint32_t Y) {
    const std::uint32_t fx = g.horizontal ? out.width - 1 - X : X;
    const std::uint32_t fy = g.vertical ? out.height - 1 - Y : Y;
    std::uint32_t sx, sy;
    switch (q) {
      case 1:
        sx = fy, sy = h - 1 - fx;
        break;
      case 2:
        sx = w - 1 - fx, sy = h - 1 - fy;
        break;
      case 3:
        sx = w - 1 - fy, sy = fx;
        break;
      default:
        sx = fx, sy = fy;
        break;
    }
    return static_cast<std::ptrdiff_t>((std::size_t{sy} * w + sx) * C);
  };
  // Along an output row the source moves by one pixel (even turns) or one row (odd turns).
  const std::ptrdiff_t across = q % 2 == 0 ? C : static_cast<std::ptrdiff_t>(w) * C;
  const std::ptrdiff_t step = g.horizontal != (q == 1 || q == 2) ? -across : across;
  auto copy = [&](std::uint32_t Y, std::uint32_t first, std::uint32_t last) {
    std::uint8_t* to = dst.bytes.data() + (std::size_t{Y} * out.width + first) * C;
    std::ptrdiff_t at = source(first, Y);
    if (step == C) {
      std::memcpy(to, src + at, std::size_t{last - first} * C);
      return;
    }
    for (std::uint32_t X = first; X != last; ++X, to += C, at += step) {
      std::memcpy(to, src + at, C);
    }
  };
  if (q % 2 == 0) {
    render::parallel_for(std::uint32_t{0}, out.height,
                         [&](std::uint32_t Y) { copy(Y, 0, out.width); });
  } else {
    // Rows become columns: square tiles keep what they read in cache.
    using Range = tbb::blocked_range2d<std::uint32_t>;
    render::parallel_for(Range(0, out.height, 64, 0, out.width, 64), [&](const Range& r) {
      for (std::uint32_t Y = r.rows().begin(); Y != r.rows().end(); ++Y) {
        copy(Y, r.cols().begin(), r.cols().end());
      }
    });
  }
  return dst;
}

// A copy made as the buffers above are.
Buffer copy_of(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t pixel) {
  Buffer dst{w, h, render::zeroed_buffer<std::uint8_t>(std::size_t{w} * h * pixel)};
  const std::size_t row = std::size_t{w} * pixel;
  render::parallel_for(std::uint32_t{0}, h, [&](std::uint32_t y) {
    std::memcpy(dst.bytes.data() + y * row, src + y * row, row);
  });
  return dst;
}

// Bytes of W x H pixels of C channels, owned elsewhere.
struct View {
  const std::uint8_t* bytes;
  std::uint32_t width, height;
};

// What the straighten pass needs to sample the rotated picture for one output row:
// sx = (cx + cos dx) + sin dy and sy = (cy - sin dx) + cos dy, where the dx terms are the same
// on every row and so are computed once per column.
struct Sampler {
  const std::uint8_t* src;
  std::uint32_t width, height;
  double max_x, max_y;
  const double* column_x;
  const double* column_y;
};

// Output pixels first..last - 1 of the row whose dy terms are row_x and row_y.
template <int C>
void sample_row(const Sampler& s, double row_x, double row_y, std::uint32_t first,
                std::uint32_t last, std::uint8_t* out) {
  const std::size_t stride = std::size_t{s.width} * C;
  for (std::uint32_t i = first; i != last; ++i, out += C) {
    const double sx = std::clamp(s.column_x[i] + row_x, 0.0, s.max_x);
    const double sy = std::clamp(s.column_y[i] + row_y, 0.0, s.max_y);
    const auto x0 = static_cast<std::uint32_t>(sx), y0 = static_cast<std::uint32_t>(sy);
    const float ax = static_cast<float>(sx - x0), ay = static_cast<float>(sy - y0);
    // The right and lower neighbours, or the pixel itself on the last column / row.
    const std::size_t right = x0 < s.width - 1 ? C : 0;
    const std::size_t down = y0 < s.height - 1 ? stride : 0;
    const std::uint8_t* p00 = s.src + std::size_t{y0} * stride + std::size_t{x0} * C;
    const std::uint8_t* p01 = p00 + down;
    for (int c = 0; c < C; ++c) {
      const float top = p00[c] + (static_cast<float>(p00[right + c]) - p00[c]) * ax;
      const float bottom = p01[c] + (static_cast<float>(p01[right + c]) - p01[c]) * ax;
      const float v = top + (bottom - top) * ay;
      out[c] = render::round_to_byte(std::min(v, 255.0f));
    }
  }
}

#define LUMETTO_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Integer part and single-precision fraction of four clamped coordinates.
LUMETTO_AVX2 __m128 split_avx2(__m256d v, __m128i& whole) {
  whole = _mm256_cvttpd_epi32(v);
  return _mm256_cvtpd_ps(_mm256_sub_pd(v, _mm256_cvtepi32_pd(whole)));
}

LUMETTO_AVX2 __m256d clamp_avx2(__m256d v, __m256d high) {
  return _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), high);
}

// Four sample coordinates: the column terms plus the row's, clamped unless known to be inside.
template <bool Inside>
LUMETTO_AVX2 __m256d coordinate_avx2(const double* column, __m256d row, __m256d high) {
  const __m256d v = _mm256_add_pd(_mm256_loadu_pd(column), row);
  return Inside ? v : clamp_avx2(v, high);
}

// The bilinear blend of eight values from their four neighbours (as 32-bit integers), rounded.
LUMETTO_AVX2 __m256i blend_avx2(__m256i i00, __m256i i10, __m256i i01, __m256i i11, __m256 ax,
                                __m256 ay) {
  const __m256 p00 = _mm256_cvtepi32_ps(i00), p10 = _mm256_cvtepi32_ps(i10);
  const __m256 p01 = _mm256_cvtepi32_ps(i01), p11 = _mm256_cvtepi32_ps(i11);
  const __m256 top = _mm256_add_ps(p00, _mm256_mul_ps(_mm256_sub_ps(p10, p00), ax));
  const __m256 bottom = _mm256_add_ps(p01, _mm256_mul_ps(_mm256_sub_ps(p11, p01), ax));
  // No limit to 255 is needed: each step stays between the two values it blends.
  const __m256 v = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), ay));
  // Truncate, then round up when the fraction is at least one half.
  const __m256i whole = _mm256_cvttps_epi32(v);
  const __m256 up =
      _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(whole)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(whole, _mm256_castps_si256(up));
}

LUMETTO_AVX2 __m256i sixteen_bytes_twice_avx2(const std::uint8_t* low, const std::uint8_t* high) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high),
                             reinterpret_cast<const __m128i*>(low));
}

// Two RGB pixels, k and k + 4 of a block of eight, as 32-bit channels (r, g, b, 0) in the two
// halves. Each neighbour pair is read as sixteen bytes at its left pixel: the right neighbour
// follows it. On the last column that is the next row's first pixel, but there the weight
// ax is exactly 0, so it adds exactly nothing; the same holds for ay on the last row.
template <int K>
LUMETTO_AVX2 __m256i rgb_pair_avx2(const std::uint8_t* top_base, const std::uint32_t* top,
                                   const std::uint8_t* bottom_base, const std::uint32_t* bottom,
                                   __m256 ax, __m256 ay) {
  const __m256i t = sixteen_bytes_twice_avx2(top_base + top[K], top_base + top[K + 4]);
  const __m256i b = sixteen_bytes_twice_avx2(bottom_base + bottom[K], bottom_base + bottom[K + 4]);
  const __m256i left =
      _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1,
                       1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1);
  const __m256i right =
      _mm256_setr_epi8(3, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1, 3, -1, -1, -1,
                       4, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1);
  constexpr int lanes = K * 0x55;  // lane K of each half into all four lanes of that half
  return blend_avx2(_mm256_shuffle_epi8(t, left), _mm256_shuffle_epi8(t, right),
                    _mm256_shuffle_epi8(b, left), _mm256_shuffle_epi8(b, right),
                    _mm256_shuffle_ps(ax, ax, lanes), _mm256_shuffle_ps(ay, ay, lanes));
}

// Eight 16-bit words, each a pixel and its right neighbour, from the given byte offsets.
LUMETTO_AVX2 __m256i byte_pairs_avx2(const std::uint8_t* base, const std::uint32_t* at) {
  auto word = [base, at](int k) {
    std::uint16_t w;
    std::memcpy(&w, base + at[k], 2);
    return w;
  };
  __m128i v = _mm_cvtsi32_si128(word(0));
  v = _mm_insert_epi16(v, word(1), 1);
  v = _mm_insert_epi16(v, word(2), 2);
  v = _mm_insert_epi16(v, word(3), 3);
  v = _mm_insert_epi16(v, word(4), 4);
  v = _mm_insert_epi16(v, word(5), 5);
  v = _mm_insert_epi16(v, word(6), 6);
  v = _mm_insert_epi16(v, word(7), 7);
  return _mm256_cvtepu16_epi32(v);
}

// Blocks of eight output pixels from first to last (a multiple of eight apart). Inside: every
// sample of the span lies in the picture, at least two rows above its last row, so nothing
// needs clamping, the row below always exists and no read can leave the picture.
template <int C, bool Inside>
__attribute__((target("avx2"))) void blocks_avx2(const Sampler& s, double row_x, double row_y,
                                                 std::uint32_t first, std::uint32_t last,
                                                 std::uint8_t* out) {
  const auto stride = static_cast<std::int32_t>(s.width * C);
  // The furthest a read may start: RGB reads sixteen bytes, a mask two.
  const __m256i last_read = _mm256_set1_epi32(
      static_cast<std::int32_t>(static_cast<std::int64_t>(stride) * s.height - (C == 3 ? 16 : 2)));
  const __m256d max_x = _mm256_set1_pd(s.max_x), max_y = _mm256_set1_pd(s.max_y);
  const __m256d add_x = _mm256_set1_pd(row_x), add_y = _mm256_set1_pd(row_y);
  const __m256i last_y = _mm256_set1_epi32(static_cast<std::int32_t>(s.height - 1));
  const __m256i step_y = _mm256_set1_epi32(stride);
  // Two passes over up to 256 pixels: first every offset and weight, then the reads and
  // blends, so that the reads do not wait on the long chain that computes their addresses.
  constexpr std::uint32_t span = 256;
  alignas(32) std::uint32_t top[span], bottom[span];
  alignas(32) float wx[span], wy[span];
  bool scalar[span / 8];
  const std::uint8_t* bottom_base = Inside ? s.src + stride : s.src;
  const std::uint32_t* bottom_at = Inside ? top : bottom;
  for (std::uint32_t from = first; from != last;) {
    const std::uint32_t n = std::min(span, last - from);
    for (std::uint32_t k = 0; k != n; k += 8) {
      const std::uint32_t i = from + k;
      __m128i x0_lo, x0_hi, y0_lo, y0_hi;
      const __m128 ax_lo = split_avx2(coordinate_avx2<Inside>(s.column_x + i, add_x, max_x), x0_lo);
      const __m128 ax_hi =
          split_avx2(coordinate_avx2<Inside>(s.column_x + i + 4, add_x, max_x), x0_hi);
      const __m128 ay_lo = split_avx2(coordinate_avx2<Inside>(s.column_y + i, add_y, max_y), y0_lo);
      const __m128 ay_hi =
          split_avx2(coordinate_avx2<Inside>(s.column_y + i + 4, add_y, max_y), y0_hi);
      _mm256_store_ps(wx + k, _mm256_set_m128(ax_hi, ax_lo));
      _mm256_store_ps(wy + k, _mm256_set_m128(ay_hi, ay_lo));
      const __m256i x0 = _mm256_set_m128i(x0_hi, x0_lo), y0 = _mm256_set_m128i(y0_hi, y0_lo);
      const __m256i column = C == 3 ? _mm256_add_epi32(x0, _mm256_slli_epi32(x0, 1)) : x0;
      const __m256i o00 = _mm256_add_epi32(_mm256_mullo_epi32(y0, step_y), column);
      _mm256_store_si256(reinterpret_cast<__m256i*>(top + k), o00);
      if constexpr (!Inside) {
        // The row below, or the row itself on the last row (where ay is 0).
        const __m256i o01 =
            _mm256_add_epi32(o00, _mm256_and_si256(_mm256_cmpgt_epi32(last_y, y0), step_y));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bottom + k), o01);
        scalar[k / 8] =
            !_mm256_testz_si256(_mm256_cmpgt_epi32(o01, last_read), _mm256_set1_epi32(-1));
      }
    }
    // A tilted row steps into another source row every few pixels, where the hardware does
    // not guess the next lines; the first and last pixel of a block find them.
    for (std::uint32_t k = 0; k != n; k += 8) {
      _mm_prefetch(reinterpret_cast<const char*>(s.src + top[k]), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s.src + top[k + 7]), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(bottom_base + bottom_at[k]), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(bottom_base + bottom_at[k + 7]), _MM_HINT_T0);
    }
    for (std::uint32_t k = 0; k != n; k += 8, out += 8 * C) {
      if (!Inside && scalar[k / 8]) {
        sample_row<C>(s, row_x, row_y, from + k, from + k + 8, out);
        continue;
      }
      const __m256 ax = _mm256_load_ps(wx + k), ay = _mm256_load_ps(wy + k);
      const std::uint32_t* t = top + k;
      const std::uint32_t* b = bottom_at + k;
      if constexpr (C == 3) {
        const __m256i p0 = rgb_pair_avx2<0>(s.src, t, bottom_base, b, ax, ay);
        const __m256i p1 = rgb_pair_avx2<1>(s.src, t, bottom_base, b, ax, ay);
        const __m256i p2 = rgb_pair_avx2<2>(s.src, t, bottom_base, b, ax, ay);
        const __m256i p3 = rgb_pair_avx2<3>(s.src, t, bottom_base, b, ax, ay);
        // Pixels 0..3 in the low half, 4..7 in the high half, four bytes each; then twelve.
        const __m256i rgbx =
            _mm256_packus_epi16(_mm256_packs_epi32(p0, p1), _mm256_packs_epi32(p2, p3));
        const __m256i packed = _mm256_shuffle_epi8(
            rgbx, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2,
                                   4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
        const __m128i lo = _mm256_castsi256_si128(packed);
        const __m128i hi = _mm256_extracti128_si256(packed, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
        const std::uint32_t lo_tail = _mm_extract_epi32(lo, 2);
        std::memcpy(out + 8, &lo_tail, 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), hi);
        const std::uint32_t hi_tail = _mm_extract_epi32(hi, 2);
        std::memcpy(out + 20, &hi_tail, 4);
      } else {
        const __m256i tv = byte_pairs_avx2(s.src, t), bv = byte_pairs_avx2(bottom_base, b);
        const __m256i low_byte = _mm256_set1_epi32(0xFF);
        const __m256i v =
            blend_avx2(_mm256_and_si256(tv, low_byte), _mm256_srli_epi32(tv, 8),
                       _mm256_and_si256(bv, low_byte), _mm256_srli_epi32(bv, 8), ax, ay);
        const __m256i packed = _mm256_shuffle_epi8(
            v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        const std::uint32_t lo = _mm256_cvtsi256_si32(packed);
        const std::uint32_t hi = _mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1));
        std::memcpy(out, &lo, 4);
        std::memcpy(out + 4, &hi, 4);
      }
    }
    from += n;
  }
}

// The same arithmetic eight pixels at a time: the coordinates in double precision, the blend
// in single precision, the neighbours loaded by plain reads (gathers are slower here).
template <int C>
__attribute__((target("avx2"))) void sample_row_avx2(const Sampler& s, double row_x, double row_y,
                                                     std::uint32_t first, std::uint32_t last,
                                                     std::uint8_t* out) {
  const std::uint32_t end = first + (last - first) / 8 * 8;
  if (end != first) {
    // The coordinates change monotonically along a row, so the two ends bound the span.
    const double x0 = s.column_x[first] + row_x, x1 = s.column_x[end - 1] + row_x;
    const double y0 = s.column_y[first] + row_y, y1 = s.column_y[end - 1] + row_y;
    const bool inside = std::min(x0, x1) >= 0 && std::max(x0, x1) <= s.max_x &&
                        std::min(y0, y1) >= 0 && std::max(y0, y1) < s.max_y - 1 &&
                        s.width * C >= 16;
    if (inside) {
      blocks_avx2<C, true>(s, row_x, row_y, first, end, out);
    } else {
      blocks_avx2<C, false>(s, row_x, row_y, first, end, out);
    }
  }
  sample_row<C>(s, row_x, row_y, end, last, out + std::size_t{end - first} * C);
}

#undef LUMETTO_AVX2

template <int C>
using SampleRow = void (*)(const Sampler&, double, double, std::uint32_t, std::uint32_t,
                           std::uint8_t*);

// Offsets into the picture are 32-bit, so pictures of 2 GB and more stay on the scalar way.
template <int C>
SampleRow<C> pick_sampler(View rotated) {
  const std::uint64_t bytes = std::uint64_t{rotated.width} * rotated.height * C;
  return cpu::use_avx2() && bytes < (1ull << 31) ? sample_row_avx2<C> : sample_row<C>;
}

template <int C>
Buffer straighten_and_crop(View rotated, const Geometry& g) {
  const std::uint32_t W = rotated.width, H = rotated.height;
  const Size frame = straightened_size(g, {W, H});
  const Window win = crop_rect(g, W, H);
  Buffer out{win.width, win.height,
             render::zeroed_buffer<std::uint8_t>(std::size_t{win.width} * win.height * C)};
  const std::uint8_t* src = rotated.bytes;
  if (g.degrees == 0) {
    const std::uint32_t x = std::min(win.x, W), y = std::min(win.y, H);
    const std::uint32_t cw = std::min(win.width, W - x), ch = std::min(win.height, H - y);
    render::parallel_for(std::uint32_t{0}, ch, [&](std::uint32_t j) {
      std::memcpy(out.bytes.data() + std::size_t{j} * win.width * C,
                  src + (std::size_t{y + j} * W + x) * C, std::size_t{cw} * C);
    });
    return out;
  }
  const double theta = radians(g);
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  const double fx = (frame.width - 1) / 2.0, fy = (frame.height - 1) / 2.0;
  std::vector<double> column_x(win.width), column_y(win.width);
  for (std::uint32_t i = 0; i < win.width; ++i) {
    const double dx = (static_cast<double>(i) + win.x) - fx;
    column_x[i] = cx + cos_t * dx;
    column_y[i] = cy - sin_t * dx;
  }
  const Sampler sampler{src, W, H, W - 1.0, H - 1.0, column_x.data(), column_y.data()};
  const SampleRow<C> sample = pick_sampler<C>(rotated);
  // Tiles rather than whole rows: a tilted output row crosses hundreds of source rows, a tile
  // reads a patch that stays in cache. Columns split in blocks of eight, so that only the end
  // of a row is left over for the scalar way.
  using Range = tbb::blocked_range2d<std::uint32_t>;
  const std::uint32_t blocks = (win.width + 7) / 8;
  render::parallel_for(Range(0, win.height, 32, 0, blocks, 32), [&](const Range& r) {
    const std::uint32_t first = r.cols().begin() * 8;
    const std::uint32_t last = std::min(r.cols().end() * 8, win.width);
    for (std::uint32_t j = r.rows().begin(); j != r.rows().end(); ++j) {
      const double dy = (static_cast<double>(j) + win.y) - fy;
      sample(sampler, sin_t * dy, cos_t * dy, first, last,
             out.bytes.data() + (std::size_t{j} * win.width + first) * C);
    }
  });
  return out;
}

template <int C>
Buffer apply(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, const Geometry& g) {
  if (g.is_identity()) return copy_of(src, w, h, C);
  if (g.quarter_turns % 4 == 0 && !g.horizontal && !g.vertical) {
    return straighten_and_crop<C>(View{src, w, h}, g);  // nothing to turn: read the source
  }
  Buffer rotated = turn_and_flip<C>(src, w, h, g);
  if (g.degrees == 0 && !g.crop) return rotated;
  return straighten_and_crop<C>(View{rotated.bytes.data(), rotated.width, rotated.height}, g);
}

}  // namespace

double aspect_ratio(edit::AspectRatio a) {
  using A = edit::AspectRatio;
  switch (a) {
    case A::R1x1:
      return 1;
    case A::R4x5:
      return 0.8;
    case A::R5x4:
      return 1.25;
    case A::R2x3:
      return 2.0 / 3.0;
    case A::R3x2:
      return 1.5;
    case A::R9x16:
      return 0.5625;
    case A::R16x9:
      return 16.0 / 9.0;
    case A::R3x4:
      return 0.75;
    case A::R4x3:
      return 4.0 / 3.0;
    case A::R191x100:
      return 1.91;
    case A::Original:
      break;
  }
  return 1;  // "original" takes the picture's own ratio in crop_rect
}

Geometry fold_geometry(std::span<const edit::EditOp> ops) {
  using Op = edit::EditOp;
  Geometry g;
  for (const Op& op : ops) {
    if (const auto* r = op.get_if<Op::Rotate>()) {
      g.quarter_turns = r->quarter_turns;
    } else if (const auto* f = op.get_if<Op::Flip>()) {
      g.horizontal = f->horizontal;
      g.vertical = f->vertical;
    } else if (const auto* s = op.get_if<Op::Straighten>()) {
      g.degrees = s->degrees;
    } else if (const auto* c = op.get_if<Op::Crop>()) {
      Crop crop{c->x, c->y, c->width, c->height, std::nullopt};
      if (c->aspect) {
        crop.aspect =
            CropAspect{*c->aspect == edit::AspectRatio::Original, aspect_ratio(*c->aspect)};
      }
      g.crop = crop;
    }
  }
  return g;
}

Size straightened_size(const Geometry& g, Size rotated) {
  if (g.degrees == 0) return rotated;
  const double theta = radians(g);
  const double w = rotated.width, h = rotated.height;
  const double s =
      1.0 / (std::fabs(std::cos(theta)) + std::max(w / h, h / w) * std::fabs(std::sin(theta)));
  auto side = [s](double n) {
    const double v = std::max(std::floor(n * s) - 1.0, 0.0);
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, n));
  };
  return {side(w), side(h)};
}

Window crop_rect(const Geometry& g, std::uint32_t rotated_width, std::uint32_t rotated_height) {
  const Size frame = straightened_size(g, {rotated_width, rotated_height});
  if (!g.crop) return {0, 0, frame.width, frame.height};
  const Crop& c = *g.crop;
  double rx = frame.width * static_cast<double>(c.x), ry = frame.height * static_cast<double>(c.y);
  double rw = frame.width * static_cast<double>(c.width);
  double rh = frame.height * static_cast<double>(c.height);
  if (c.aspect) {
    const double r =
        c.aspect->original ? static_cast<double>(rotated_width) / rotated_height : c.aspect->ratio;
    const double fw = rw / rh > r ? rh * r : rw;
    const double fh = rw / rh > r ? rh : rw / r;
    rx += (rw - fw) / 2;
    ry += (rh - fh) / 2;
    rw = fw;
    rh = fh;
  }
  Window win;
  win.width = std::max(round_to_pixels(rw, frame.width), 1u);
  win.height = std::max(round_to_pixels(rh, frame.height), 1u);
  win.x = round_to_pixels(rx, frame.width - win.width);
  win.y = round_to_pixels(ry, frame.height - win.height);
  return win;
}

Size edited_size(const Geometry& g, std::uint32_t width, std::uint32_t height) {
  const Size rotated = rotated_size(g, width, height);
  const Window win = crop_rect(g, rotated.width, rotated.height);
  return {win.width, win.height};
}

render::RgbImage rotate_and_flip(const render::RgbImage& picture, const Geometry& g) {
  Buffer b = turn_and_flip<3>(picture.pixels.data(), picture.width, picture.height, g);
  render::RgbImage out;
  out.width = b.width, out.height = b.height, out.pixels = std::move(b.bytes);
  return out;
}

render::RgbImage apply_geometry(const render::RgbImage& picture, const Geometry& g) {
  Buffer b = apply<3>(picture.pixels.data(), picture.width, picture.height, g);
  render::RgbImage out;
  out.width = b.width, out.height = b.height, out.pixels = std::move(b.bytes);
  return out;
}

render::RgbImage apply_geometry(const render::RgbImage& picture,
                                std::span<const edit::EditOp> ops) {
  return apply_geometry(picture, fold_geometry(ops));
}

render::Mask transform_mask(const render::Mask& mask, std::uint32_t width, std::uint32_t height,
                            std::span<const edit::EditOp> ops) {
  return transform_mask(mask, width, height, fold_geometry(ops));
}

render::Mask transform_mask(const render::Mask& mask, std::uint32_t width, std::uint32_t height,
                            const Geometry& g) {
  // A single channel goes through exactly what each channel of a grey picture would.
  const render::Mask sized = mask.width == width && mask.height == height
                                 ? mask
                                 : render::resize(mask, width, height, render::Filter::triangle);
  Buffer b = apply<1>(sized.values.data(), width, height, g);
  render::Mask out;
  out.width = b.width, out.height = b.height, out.values = std::move(b.bytes);
  return out;
}

Point to_straightened_point(const Geometry& g, std::uint32_t width, std::uint32_t height,
                            Point point) {
  const double u = point.x, v = point.y;
  double a, b;
  switch (g.quarter_turns % 4) {
    case 1:
      a = 1 - v, b = u;
      break;
    case 2:
      a = 1 - u, b = 1 - v;
      break;
    case 3:
      a = v, b = 1 - u;
      break;
    default:
      a = u, b = v;
      break;
  }
  if (g.horizontal) a = 1 - a;
  if (g.vertical) b = 1 - b;
  if (g.degrees == 0) return {static_cast<float>(a), static_cast<float>(b)};
  const Size rotated = rotated_size(g, width, height);
  const Size frame = straightened_size(g, rotated);
  const double W = rotated.width, H = rotated.height, Fw = frame.width, Fh = frame.height;
  const double theta = radians(g);
  const double ox = a * W - (W - 1) / 2, oy = b * H - (H - 1) / 2;
  return {static_cast<float>((ox * std::cos(theta) - oy * std::sin(theta) + (Fw - 1) / 2) / Fw),
          static_cast<float>((ox * std::sin(theta) + oy * std::cos(theta) + (Fh - 1) / 2) / Fh)};
}

Point to_edited_point(const Geometry& g, std::uint32_t width, std::uint32_t height, Point point) {
  const Point s = to_straightened_point(g, width, height, point);
  const Size rotated = rotated_size(g, width, height);
  const Size frame = straightened_size(g, rotated);
  const Window win = crop_rect(g, rotated.width, rotated.height);
  return {(s.x * static_cast<float>(frame.width) - static_cast<float>(win.x)) /
              static_cast<float>(win.width),
          (s.y * static_cast<float>(frame.height) - static_cast<float>(win.y)) /
              static_cast<float>(win.height)};
}

Point to_original_point(const Geometry& g, std::uint32_t width, std::uint32_t height, Point point) {
  const Size rotated = rotated_size(g, width, height);
  const Size frame = straightened_size(g, rotated);
  const Window win = crop_rect(g, rotated.width, rotated.height);
  const double W = rotated.width, H = rotated.height;
  double px = static_cast<double>(point.x) * win.width + win.x;
  double py = static_cast<double>(point.y) * win.height + win.y;
  if (g.degrees != 0) {
    const double theta = radians(g);
    const double dx = px - (frame.width - 1) / 2.0, dy = py - (frame.height - 1) / 2.0;
    px = (W - 1) / 2 + std::cos(theta) * dx + std::sin(theta) * dy;
    py = (H - 1) / 2 - std::sin(theta) * dx + std::cos(theta) * dy;
  }
  double a = px / W, b = py / H;
  if (g.horizontal) a = 1 - a;
  if (g.vertical) b = 1 - b;
  double u, v;
  switch (g.quarter_turns % 4) {
    case 1:
      u = b, v = 1 - a;
      break;
    case 2:
      u = 1 - a, v = 1 - b;
      break;
    case 3:
      u = 1 - b, v = a;
      break;
    default:
      u = a, v = b;
      break;
  }
  return {static_cast<float>(std::clamp(u, 0.0, 1.0)), static_cast<float>(std::clamp(v, 0.0, 1.0))};
}

}  // namespace lumetto::geometry
