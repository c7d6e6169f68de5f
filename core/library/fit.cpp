/*
 * Works out how a picture sits in a post's frame, then builds that frame. fit_to_aspect deals in
 * sizes alone and fit_image follows its numbers: a crop is cut and scaled in one resize, while the
 * other two fits scale the whole picture, prepare a background of the frame's size and paste the
 * picture over its middle. The blurred background is made from the scaled content, so the content
 * has to exist first.
 */
#include "core/library/fit.h"

#include <algorithm>
#include <cmath>

#include "core/edit/render/box_blur.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/resample.h"

namespace lumetto::library {

namespace {

// Round half away from zero; a negative result becomes 0.
std::uint32_t rounded(double v) { return static_cast<std::uint32_t>(std::max(std::round(v), 0.0)); }

// For Original the ratio is the picture's own, so the region in fit_to_aspect comes out as the
// whole picture and nothing is cut or padded.
double ratio_of(edit::AspectRatio aspect, std::uint32_t width, std::uint32_t height) {
  return aspect == edit::AspectRatio::Original ? static_cast<double>(width) / height
                                               : geometry::aspect_ratio(aspect);
}

render::RgbImage sized(const render::RgbImage& picture, std::uint32_t width, std::uint32_t height,
                       render::Filter filter) {
  // At an equal size the filter is skipped, so unscaled content keeps its exact pixel values.
  if (picture.width == width && picture.height == height) return picture;
  return render::resize(picture, width, height, filter);
}

// The blurred, darkened background, made from a picture an eighth of the frame's size.
render::RgbImage blurred_background(const render::RgbImage& content, const FrameGeometry& g,
                                    float amount) {
  // A 400 x 711 frame gives 50 x 88. Sides below 16 give 1, so the integer division can't reach 0.
  const std::uint32_t sw = g.frame_width >= 16 ? g.frame_width / 8 : 1;
  const std::uint32_t sh = g.frame_height >= 16 ? g.frame_height / 8 : 1;
  // The larger of the two scales lets the content cover both sides, and ceil with max stops
  // rounding from leaving it a pixel short. For 400 x 300 content over 50 x 88 the scales are
  // 0.125 and about 0.293; the second makes the width 118, and 34 columns are cut from the left
  // and from the right.
  const double cover = std::max(static_cast<double>(sw) / content.width,
                                static_cast<double>(sh) / content.height);
  const std::uint32_t cover_w =
      std::max(static_cast<std::uint32_t>(std::ceil(cover * content.width)), sw);
  const std::uint32_t cover_h =
      std::max(static_cast<std::uint32_t>(std::ceil(cover * content.height)), sh);
  const render::RgbImage covered =
      render::resize(content, cover_w, cover_h, render::Filter::triangle);
  const std::uint32_t left = std::min(cover_w, (cover_w - sw) / 2);
  const std::uint32_t top = std::min(cover_h, (cover_h - sh) / 2);
  render::RgbImage small = render::crop_picture(
      covered, {left, top, std::min(sw, cover_w - left), std::min(sh, cover_h - top)});

  const float strength = std::clamp(amount / 100.0f, 0.0f, 1.0f);
  // Runs from about 2% to about 10% of the shorter small side, and is at least 1, so an amount of
  // 0 still blurs.
  const auto radius = static_cast<std::uint32_t>(std::max(
      (strength * 0.08f + 0.02f) * static_cast<float>(std::min(sw, sh)), 1.0f));
  // Repeating a box blur brings it close to a Gaussian one.
  for (int round = 0; round < 3; ++round) {
    overlay::box_blur_pass(small, radius, true);
    overlay::box_blur_pass(small, radius, false);
  }
  // A call writes only its own row, so the rows need no lock between them. A value of 90 becomes
  // 77.
  render::parallel_for<std::uint32_t>(0, small.height, [&](std::uint32_t y) {
    std::uint8_t* row = small.row(y);
    for (std::size_t i = 0; i < std::size_t{small.width} * 3; ++i) {
      row[i] = static_cast<std::uint8_t>(std::min(std::round(row[i] * 0.85f), 255.0f));
    }
  });
  return render::resize(small, g.frame_width, g.frame_height, render::Filter::triangle);
}

}  // namespace

// Finds the region of the wanted shape at the picture's own scale, then shrinks it by one factor
// s. A crop region lies inside the picture, a padded one encloses it. For 4000 x 3000 at 4:5
// within 1080 x 1350, the crop region is 2400 x 3000 and s is 0.45; the padded region is 4000 x
// 5000 and s is 0.27, which makes the content 1080 x 810.
FrameGeometry fit_to_aspect(std::uint32_t w, std::uint32_t h, edit::AspectRatio aspect,
                            bool padded, std::uint32_t largest_width,
                            std::uint32_t largest_height) {
  const double r = ratio_of(aspect, w, h);
  const bool wider = static_cast<double>(w) / h > r;
  FrameGeometry g;
  std::uint32_t region_w = 0, region_h = 0;
  if (padded) {
    region_w = std::max(wider ? w : rounded(r * h), w);
    region_h = std::max(wider ? rounded(w / r) : h, h);
    g.source_width = w;
    g.source_height = h;
  } else {
    region_w = std::clamp(wider ? rounded(r * h) : w, 1u, std::max(w, 1u));
    region_h = std::clamp(wider ? h : rounded(w / r), 1u, std::max(h, 1u));
    g.source_width = region_w;
    g.source_height = region_h;
  }
  // One factor for both sides keeps the shape, and the 1.0 is what prevents enlarging.
  const double s = std::min({static_cast<double>(largest_width) / region_w,
                             static_cast<double>(largest_height) / region_h, 1.0});
  g.frame_width = std::max(rounded(s * region_w), 1u);
  g.frame_height = std::max(rounded(s * region_h), 1u);
  if (padded) {
    // Held within the frame, so that the content can be pasted without reaching over an edge.
    g.content_width = std::clamp(rounded(s * w), 1u, g.frame_width);
    g.content_height = std::clamp(rounded(s * h), 1u, g.frame_height);
  } else {
    g.content_width = g.frame_width;
    g.content_height = g.frame_height;
  }
  return g;
}

CoreResult<render::RgbImage> fit_image(const render::RgbImage& picture, edit::AspectRatio aspect,
                                       const Fit& fit, std::uint32_t largest_width,
                                       std::uint32_t largest_height) {
  if (picture.empty()) return fail(ImageError{"a picture without pixels cannot be fitted"});
  const std::uint32_t w = picture.width, h = picture.height;
  const FrameGeometry g = fit_to_aspect(w, h, aspect, !std::holds_alternative<CropFit>(fit),
                                        largest_width, largest_height);
  if (const auto* crop = std::get_if<CropFit>(&fit)) {
    // Centres the window on the focus, then pushes it back inside the side. With side 400 and
    // window 240, focus 0.5 gives 200 - 120 = 80, focus 0 gives -120 and so 0, and focus 1 gives
    // 280, cut to 160.
    auto edge = [](std::uint32_t side, float focus, std::uint32_t window) {
      if (window >= side) return 0u;
      return std::min(rounded(side * static_cast<double>(focus) - window / 2.0), side - window);
    };
    const geometry::Window window{edge(w, crop->focus[0], g.source_width),
                                  edge(h, crop->focus[1], g.source_height),
                                  std::min(g.source_width, w), std::min(g.source_height, h)};
    return render::resize(picture, window, g.frame_width, g.frame_height,
                          render::Filter::lanczos3);
  }
  const render::RgbImage content =
      sized(picture, g.content_width, g.content_height, render::Filter::lanczos3);
  render::RgbImage frame;
  if (const auto* pad = std::get_if<PadFit>(&fit)) {
    frame = render::RgbImage(g.frame_width, g.frame_height);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
      std::copy(pad->color.begin(), pad->color.end(), frame.pixels.begin() + i);
    }
  } else {
    // std::get can't throw here: CropFit has returned above and PadFit took the other branch.
    frame = blurred_background(content, g, std::get<BlurFit>(fit).amount);
  }
  // An odd remainder puts the extra pixel at the right or bottom: 300 rows in 711 leave 205 above
  // and 206 below.
  render::paste_picture(frame, content,
                        g.frame_width > g.content_width ? (g.frame_width - g.content_width) / 2 : 0,
                        g.frame_height > g.content_height ? (g.frame_height - g.content_height) / 2 : 0);
  return frame;
}

}  // namespace lumetto::library
