/*
 * Resizes small pictures and masks and checks the bytes against flat colours, averages that can be
 * worked out by hand, the same result reached by another route, or stored checksums. The route
 * comparisons also drive the two passes directly: a column pass fills a float line, and line
 * passes then read stretches of it, so a row's column pass has to come first. Those comparisons
 * are exact, with no tolerance. Random input comes from fixed seeds, so a failure repeats.
 */
#include "core/edit/render/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/edit/render/composite.h"
#include "core/edit/render/resample_rows.h"

namespace lumetto::render {
namespace {

TEST(Resample, SameSizeIsACopyAndUniformStaysUniform) {
  RgbImage p(64, 48);
  std::fill(p.pixels.begin(), p.pixels.end(), 77);
  for (Filter f : {Filter::triangle, Filter::lanczos3}) {
    EXPECT_EQ(resize(p, 64, 48, f), p);
    // Weights are divided by their sum even where the border cuts taps off, so a flat 77 has to
    // survive both reduction and enlargement.
    for (auto [w, h] : {std::pair{16u, 12u}, {100u, 30u}, {1u, 1u}, {257u, 190u}}) {
      const RgbImage out = resize(p, w, h, f);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      EXPECT_TRUE(
          std::all_of(out.pixels.begin(), out.pixels.end(), [](auto b) { return b == 77; }));
    }
  }
}

TEST(Resample, ReductionAveragesFineDetail) {
  // Alternating black and white columns average to grey once the support covers both.
  RgbImage stripes(400, 10);
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 400; ++x) {
      std::fill_n(stripes.row(y) + x * 3, 3, (x % 2) ? 255 : 0);
    }
  }
  for (Filter f : {Filter::triangle, Filter::lanczos3}) {
    const RgbImage out = resize(stripes, 40, 10, f);
    // At 10 to 1 the triangle reaches 10 source pixels either side: output 2 is centred on 25 and
    // weighs 15 to 35. The stripes' mean is 127.5. The two outermost pixels on each side are
    // skipped because the border cuts deepest into their taps.
    for (std::uint32_t x = 2; x < 38; ++x) EXPECT_NEAR(out.row(5)[x * 3], 128, 2) << x;
  }
}

TEST(Resample, MaskEnlargementKeepsEdgesInPlace) {
  Mask m(8, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) m.row(y)[x] = 255;
  }
  const Mask big = resize(m, 80, 40, Filter::triangle);
  EXPECT_EQ(big.row(20)[10], 255);
  EXPECT_EQ(big.row(20)[70], 0);
  // Output 40 is centred at 40.5 / 10 = 4.05 in source units, between white pixel 3 (centre 3.5,
  // weight 0.45) and black pixel 4 (weight 0.55), which gives about 115. A shift of half a source
  // pixel either way would leave the tolerance.
  EXPECT_NEAR(big.row(20)[40], 128, 20);
}

TEST(Resample, RowsAndPiecesGiveTheBytesOfTheWholeResize) {
  // Reductions and enlargements, odd and tiny sizes, one and three channels.
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // 300 rows to 2 gives Lanczos a support of 450 rows, more than the picture has, so its taps are
  // clamped at both ends.
  const Case cases[] = {
      {97, 61, 13, 7}, {13, 7, 97, 61}, {1, 1, 9, 5}, {40, 30, 41, 29}, {5, 300, 3, 2}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    for (Filter f : {Filter::triangle, Filter::lanczos3}) {
      SCOPED_TRACE(::testing::Message()
                   << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h
                   << (f == Filter::triangle ? " triangle" : " lanczos"));
      RgbImage p(c.in_w, c.in_h);
      for (auto& b : p.pixels) b = static_cast<std::uint8_t>(rng());
      const RgbImage whole = resize(p, c.out_w, c.out_h, f);
      const Resampler r(c.in_w, c.in_h, c.out_w, c.out_h, 3, f);
      std::vector<float> line(r.line_size());
      // Rows in bands of three, and each row's pixels in pieces of five.
      RgbImage banded(c.out_w, c.out_h), pieces(c.out_w, c.out_h);
      for (std::uint32_t y = 0; y < c.out_h; y += 3) {
        r.rows(p.pixels.data(), y, std::min(y + 3, c.out_h), banded.row(y), line.data());
      }
      for (std::uint32_t y = 0; y < c.out_h; ++y) {
        // Rewrites the whole buffer, zero padding included, so one buffer serves row after row.
        r.column_pass(p.pixels.data(), y, line.data());
        // Pieces change how pixels are grouped: in a row of 13, pixel 4 takes the one-at-a-time
        // loop here but the four-pixel loop in `resize`.
        for (std::uint32_t x = 0; x < c.out_w; x += 5) {
          r.line_pass(line.data(), x, std::min(x + 5, c.out_w), pieces.row(y) + x * 3);
        }
      }
      EXPECT_EQ(banded, whole);
      EXPECT_EQ(pieces, whole);

      Mask m(c.in_w, c.in_h);
      for (auto& b : m.values) b = static_cast<std::uint8_t>(rng());
      const Resampler rm(c.in_w, c.in_h, c.out_w, c.out_h, 1, f);
      std::vector<float> mask_line(rm.line_size());
      Mask mask_pieces(c.out_w, c.out_h);
      for (std::uint32_t y = 0; y < c.out_h; ++y) {
        rm.column_pass(m.values.data(), y, mask_line.data());
        // Pieces of three never enter the four-pixel loop, so this sets the scalar path against
        // the vector one.
        for (std::uint32_t x = 0; x < c.out_w; x += 3) {
          rm.line_pass(mask_line.data(), x, std::min(x + 3, c.out_w), mask_pieces.row(y) + x);
        }
      }
      EXPECT_EQ(mask_pieces, resize(m, c.out_w, c.out_h, f));
    }
  }
}

TEST(Resample, AWindowGivesTheBytesOfItsCropResized) {
  struct Case {
    geometry::Window window;
    std::uint32_t out_w, out_h;
  };
  // Includes the picture's last corner pixel, a full-width band touching the bottom, and a 50x61
  // window kept at its size, which takes the plain crop path.
  const Case cases[] = {{{10, 5, 60, 40}, 17, 11},  {{0, 0, 97, 61}, 40, 25},
                        {{96, 60, 1, 1}, 3, 2},     {{3, 0, 50, 61}, 50, 61},
                        {{20, 7, 31, 23}, 62, 46},  {{0, 30, 97, 31}, 96, 30}};
  std::mt19937 rng(5);
  RgbImage p(97, 61);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(rng());
  for (const Case& c : cases) {
    for (Filter f : {Filter::triangle, Filter::lanczos3}) {
      SCOPED_TRACE(::testing::Message() << c.window.x << "," << c.window.y << " " << c.window.width
                                        << "x" << c.window.height << " -> " << c.out_w << "x"
                                        << c.out_h);
      // The pixels around the window are random too, so a tap reaching past its border would show
      // up as different bytes.
      EXPECT_EQ(resize(p, c.window, c.out_w, c.out_h, f),
                resize(crop_picture(p, c.window), c.out_w, c.out_h, f));
    }
  }
}

TEST(Resample, PinnedBytes) {
  // Fixed checksums of reductions and enlargements: the arithmetic must not drift.
  std::mt19937 rng(11);
  RgbImage p(123, 77);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(rng());
  Mask m(123, 77);
  for (auto& b : m.values) b = static_cast<std::uint8_t>(rng());
  // Depends on byte order, and a single changed byte always alters the result; the multiplication
  // wraps modulo 2^64.
  auto sum = [](const std::vector<std::uint8_t>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : v) h = (h ^ b) * 1099511628211ull;
    return h;
  };
  EXPECT_EQ(sum(resize(p, 40, 25, Filter::lanczos3).pixels), 17130050905042877324u);
  EXPECT_EQ(sum(resize(p, 301, 190, Filter::lanczos3).pixels), 13334970461609579350u);
  EXPECT_EQ(sum(resize(p, 40, 25, Filter::triangle).pixels), 12366023926142326713u);
  EXPECT_EQ(sum(resize(p, 301, 190, Filter::triangle).pixels), 9433940935628994225u);
  EXPECT_EQ(sum(resize(m, 40, 25, Filter::lanczos3).values), 3972052134013391832u);
  EXPECT_EQ(sum(resize(m, 301, 190, Filter::triangle).values), 7229660483665293469u);
}

}  // namespace
}  // namespace lumetto::render
