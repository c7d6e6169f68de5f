/*
 * Runs the depth blur on small synthetic pictures and compares the result with hand-worked sizes,
 * the untouched input or fixed checksums. The planning, box blur and focus depth steps are tested
 * alone; the remaining tests call depth_blur on a copy, because it writes in place and the
 * original is the reference. The depth planes use 255 for near and 0 for far, and a focus mask
 * value of 255 means the pixel must not change. The last two tests compare whole outputs byte for
 * byte, so they also notice changes in rounding or in how work is split.
 */
#include "core/edit/render/depth_blur.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <optional>

namespace lumetto::render {
namespace {

// Red flips between 20 and 230 every three columns and blue every four rows, so a blur in either
// direction shows up; green doubles the row number and wraps from row 128 on.
RgbImage stripes(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.row(y) + x * 3;
      px[0] = (x / 3) % 2 ? 230 : 20;
      px[1] = static_cast<std::uint8_t>(y * 2);
      px[2] = (y / 4) % 2 ? 200 : 40;
    }
  }
  return p;
}

// Left third near (depth 255), the rest far (0).
Mask near_left(std::uint32_t w, std::uint32_t h) {
  // The division drops the remainder: 120 columns give near columns 0 to 39, and 39 columns give 0
  // to 12.
  Mask m(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w / 3; ++x) m.row(y)[x] = 255;
  }
  return m;
}

TEST(DepthBlur, SizesOfALargePhoto) {
  struct Case {
    std::uint32_t w, h;
    float amount, edge, radius, divisor;
    std::uint32_t small_w, small_h, e, k;
    std::array<std::uint32_t, 4> levels;
  };
  // In these rows the radius equals shorter side x amount / 4000: 3000 x 50 / 4000 = 37.5 and 200
  // x 100 / 4000 = 5. The first photo is reduced by 7.5, so 4000 becomes 533 (533.3 cut) and 3000
  // becomes 400. The first two rows differ in edge alone, and only e may move with it.
  const Case cases[] = {
      {4000, 3000, 50, 0, 37.5f, 7.5f, 533, 400, 0, 12, {1, 3, 4, 5}},
      {4000, 3000, 50, 100, 37.5f, 7.5f, 533, 400, 6, 12, {1, 3, 4, 5}},
      {100, 100, 2, 0, 0.05f, 1, 100, 100, 0, 3, {1, 1, 1, 1}},
      {300, 200, 100, 0, 5, 1, 300, 200, 0, 6, {1, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const DepthBlurPlan plan = depth_blur_plan(c.w, c.h, c.amount, c.edge);
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " amount " << c.amount);
    EXPECT_FLOAT_EQ(plan.max_radius, c.radius);
    EXPECT_FLOAT_EQ(plan.divisor, c.divisor);
    EXPECT_EQ(plan.small_width, c.small_w);
    EXPECT_EQ(plan.small_height, c.small_h);
    EXPECT_EQ(plan.edge_radius, c.e);
    EXPECT_EQ(plan.min_radius, c.k);
    EXPECT_EQ(plan.level_radii, c.levels);
  }
}

TEST(DepthBlur, EdgeCases) {
  const RgbImage p = stripes(120, 90);
  const Mask depth = near_left(120, 90);
  // The stage overwrites its picture, so out is reset from an untouched copy before each call.
  RgbImage out = p;
  depth_blur(out, 0, 0, depth, std::nullopt);
  EXPECT_EQ(out, p) << "amount 0";
  // A side of 39 at amount 100 gives a radius of 39 / 40 = 0.975, just below the 1 at which the
  // stage starts to work.
  const RgbImage small = stripes(39, 60);
  out = small;
  depth_blur(out, 100, 0, near_left(39, 60), std::nullopt);
  EXPECT_EQ(out, small) << "shorter side under 40";

  // Without focus: the 90th percentile is the near depth 255, so the near third stays and the
  // far part (255 away) takes level 4 alone.
  out = p;
  // A third of the depth values are 255, more than the top tenth, which is why the percentile
  // lands on near.
  depth_blur(out, 100, 0, depth, std::nullopt);
  for (std::uint32_t y = 0; y < 90; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.row(y)[x * 3 + c], p.row(y)[x * 3 + c]);
    }
  }
  // Column 90 starts a dark stripe (red 20) right beside a bright one (230), so blurring has to
  // move its red value.
  EXPECT_NE(out.row(45)[90 * 3], p.row(45)[90 * 3]);

  // With a focus mask: every pixel under 255 keeps its colour, whatever the depth.
  Mask focus(120, 90, 0);
  // The box crosses the depth border at column 40. Of its 90 columns 30 are near, a mean depth of
  // 85, so near and far both lie away from the focus depth and only the mask can hold the colours.
  for (std::uint32_t y = 30; y < 60; ++y) {
    for (std::uint32_t x = 10; x < 100; ++x) focus.row(y)[x] = 255;
  }
  for (float edge : {0.0f, 100.0f}) {
    out = p;
    depth_blur(out, 100, edge, depth, focus);
    std::size_t changed = 0;
    for (std::uint32_t y = 0; y < 90; ++y) {
      for (std::uint32_t x = 0; x < 120; ++x) {
        for (int c = 0; c < 3; ++c) {
          const std::size_t at = (std::size_t{y} * 120 + x) * 3 + c;
          // A softened edge (edge > 0) keeps exactly only beyond the softening's reach.
          const std::uint32_t in = edge > 0 ? 6 : 0;
          // With the inset of 6 the exact area shrinks from columns 10 to 99 and rows 30 to 59 to
          // columns 16 to 93 and rows 36 to 53.
          if (x >= 10 + in && x < 100 - in && y >= 30 + in && y < 60 - in) {
            ASSERT_EQ(out.pixels[at], p.pixels[at]) << x << "," << y << " edge " << edge;
          }
          changed += out.pixels[at] != p.pixels[at];
        }
      }
    }
    // Without this a stage that did nothing would pass the checks above.
    EXPECT_GT(changed, 0u);
  }
}

TEST(DepthBlur, FocusDepth) {
  std::vector<float> depth(20);
  // Values are stored from 190 down to 0, so a percentile taken without ordering them would give
  // the wrong answer.
  for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<float>(19 - i) * 10;
  EXPECT_EQ(focus_depth(depth, nullptr), 180.0f);  // index 18 of 0, 10, ..., 190
  // Exactly one half does not count as in focus, so this mask selects nothing.
  std::vector<float> focus(20, 0.5f);
  EXPECT_EQ(focus_depth(depth, &focus), 255.0f) << "no value above half";
  // The two selected depths are 190 and 180, with mean 185.
  focus[0] = focus[1] = 0.6f;
  EXPECT_EQ(focus_depth(depth, &focus), 185.0f);
}

TEST(DepthBlur, RepeatedBoxBlurKeepsFlatAndSpreadsSteps) {
  // The window of 7 is taller than the 4 rows, so the plane stays flat only if repeated end values
  // fill it and both channels are kept apart.
  std::vector<float> plane(10 * 4 * 2, 7.0f);
  repeated_box_blur(plane, 10, 4, 2, 3);
  for (float v : plane) EXPECT_FLOAT_EQ(v, 7.0f);
  std::vector<float> step(9, 0.0f);
  step[4] = 9.0f;  // one line of 9 values
  repeated_box_blur(step, 9, 1, 1, 1);
  // Two rounds give (1 2 3 2 1) / 9; the third averages the middle three, (2 + 3 + 2) / 27 = 7/27.
  // The vertical passes change nothing, since a single row is its own neighbour above and below.
  EXPECT_FLOAT_EQ(step[4], 7.0f / 3.0f);  // (1 2 3 2 1) / 9 ... at the centre 7/27 x 9
  // Three rounds of radius 1 reach three samples from index 4, so index 1 is the last one touched.
  EXPECT_FLOAT_EQ(step[0], 0.0f);
}

TEST(DepthBlur, SameBytesOnAnyThreadCount) {
  const RgbImage p = stripes(400, 300);
  const Mask depth = near_left(200, 150);
  Mask focus(400, 300, 0);
  for (std::uint32_t y = 100; y < 200; ++y) {
    for (std::uint32_t x = 150; x < 250; ++x) focus.row(y)[x] = 255;
  }
  // The arena caps how many threads the parallel loops inside may use, and each run starts from
  // its own copy of the picture.
  auto run = [&](int threads) {
    return tbb::task_arena(threads).execute([&] {
      RgbImage out = p;
      depth_blur(out, 60, 40, depth, focus);
      return out;
    });
  };
  EXPECT_EQ(run(1), run(8));
}

TEST(DepthBlur, PinnedBytes) {
  // Fixed checksums, with the reduced copy smaller than the picture and equal to it, without a
  // focus mask and with one, sharp-edged and softened.
  struct Case {
    std::uint32_t w, h;
    float amount, edge;
    bool focus;
    std::uint64_t sum;
  };
  // A deliberate change to the blur's arithmetic or rounding changes these sums, which then have
  // to be recorded again.
  const Case cases[] = {{900, 600, 60, 0, false, 7116061128398378102u},
                        {900, 600, 60, 0, true, 7238817457254035787u},
                        {900, 600, 45, 40, true, 6556482482005560345u},
                        {301, 203, 100, 20, true, 15731841585055210648u}};
  for (const Case& c : cases) {
    RgbImage p(c.w, c.h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        std::uint8_t* px = p.row(y) + x * 3;
        px[0] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
        px[1] = static_cast<std::uint8_t>((x / 5) % 2 ? 220 : 30);
        px[2] = static_cast<std::uint8_t>(y * 255 / c.h);
      }
    }
    // Far to near down the left half, near on the right.
    Mask depth(c.w / 3, c.h / 3);
    // The depth plane is about a third of the picture's size, so the stage also has to resample
    // it.
    for (std::uint32_t y = 0; y < depth.height; ++y) {
      for (std::uint32_t x = 0; x < depth.width; ++x) {
        depth.row(y)[x] =
            static_cast<std::uint8_t>(x > depth.width / 2 ? 240 : y * 255 / depth.height);
      }
    }
    std::optional<Mask> focus;
    if (c.focus) {
      focus.emplace(c.w, c.h, 0);
      // The mask covers the lower two thirds of the third quarter of the columns, within the near
      // half.
      for (std::uint32_t y = c.h / 3; y < c.h; ++y) {
        for (std::uint32_t x = c.w / 2; x < c.w * 3 / 4; ++x) focus->row(y)[x] = 255;
      }
    }
    depth_blur(p, c.amount, c.edge, depth, focus);
    std::uint64_t sum = 1469598103934665603ull;
    // Each step can be undone, because the multiplier is odd and the product wraps at 64 bits, so
    // a single differing byte always changes the sum; the order of the bytes counts too.
    for (auto b : p.pixels) sum = (sum ^ b) * 1099511628211ull;
    EXPECT_EQ(sum, c.sum) << c.w << "x" << c.h << " edge " << c.edge << " focus " << c.focus;
  }
}

}  // namespace
}  // namespace lumetto::render
