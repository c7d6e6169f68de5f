// Internal: eight packed RGB pixels split into their channels' 32-bit lanes, for AVX2 loops
// over pictures and video frames.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace lumetto::render {

// Reads 28 bytes: the four pixels at p in the low half, the four after them in the high half.
__attribute__((target("avx2"), always_inline)) inline __m256i load_eight_rgb(
    const std::uint8_t* p) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
}

// Shuffles taking the twelve bytes of four pixels in each half to one channel's 32-bit lanes;
// made once before a loop.
struct RgbSplit {
  __m256i channel[3];
};

__attribute__((target("avx2"), always_inline)) inline RgbSplit rgb_split() {
  return {{_mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 0, -1, -1,
                            -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1),
           _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 1, -1, -1,
                            -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1),
           _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 2, -1, -1,
                            -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1)}};
}

// Eight pixels' bytes, each lane red | green << 8 | blue << 16, written as their 24 bytes.
__attribute__((target("avx2"), always_inline)) inline void store_eight_rgb(std::uint8_t* p,
                                                                           __m256i lanes) {
  // Each lane's three low bytes to the front of its half, then the halves' twelve bytes
  // side by side.
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, squeeze),
                                                  _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(out));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(out, 1));
}

}  // namespace lumetto::render
