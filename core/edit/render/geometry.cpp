#include "core/edit/render/geometry.h"
#include "core/edit/render/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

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
             std::vector<std::uint8_t>(std::size_t{out.width} * out.height * C)};
  using Range = tbb::blocked_range2d<std::uint32_t>;
  render::parallel_for(Range(0, out.height, 64, 0, out.width, 64), [&](const Range& r) {
    for (std::uint32_t Y = r.rows().begin(); Y != r.rows().end(); ++Y) {
      const std::uint32_t fy = g.vertical ? out.height - 1 - Y : Y;
      std::uint8_t* row = dst.bytes.data() + std::size_t{Y} * out.width * C;
      for (std::uint32_t X = r.cols().begin(); X != r.cols().end(); ++X) {
        const std::uint32_t fx = g.horizontal ? out.width - 1 - X : X;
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
        std::memcpy(row + std::size_t{X} * C, src + (std::size_t{sy} * w + sx) * C, C);
      }
    }
  });
  return dst;
}

// Bytes of W x H pixels of C channels, owned elsewhere.
struct View {
  const std::uint8_t* bytes;
  std::uint32_t width, height;
};

template <int C>
Buffer straighten_and_crop(View rotated, const Geometry& g) {
  const std::uint32_t W = rotated.width, H = rotated.height;
  const Size frame = straightened_size(g, {W, H});
  const Window win = crop_rect(g, W, H);
  Buffer out{win.width, win.height,
             std::vector<std::uint8_t>(std::size_t{win.width} * win.height * C, 0)};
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
  const double max_x = W - 1, max_y = H - 1;
  const std::size_t stride = std::size_t{W} * C;
  // sx = (cx + cos dx) + sin dy and sy = (cy - sin dx) + cos dy: the dx terms are the same on
  // every row, so they are computed once per column.
  std::vector<double> column_x(win.width), column_y(win.width);
  for (std::uint32_t i = 0; i < win.width; ++i) {
    const double dx = (static_cast<double>(i) + win.x) - fx;
    column_x[i] = cx + cos_t * dx;
    column_y[i] = cy - sin_t * dx;
  }
  // Tiles rather than whole rows: a tilted output row crosses hundreds of source rows, a tile
  // reads a patch that stays in cache.
  using Range = tbb::blocked_range2d<std::uint32_t>;
  render::parallel_for(Range(0, win.height, 32, 0, win.width, 256), [&](const Range& r) {
    for (std::uint32_t j = r.rows().begin(); j != r.rows().end(); ++j) {
      std::uint8_t* row = out.bytes.data() + (std::size_t{j} * win.width + r.cols().begin()) * C;
      const double dy = (static_cast<double>(j) + win.y) - fy;
      const double row_x = sin_t * dy, row_y = cos_t * dy;
      const double* col_x = column_x.data();
      const double* col_y = column_y.data();
      for (std::uint32_t i = r.cols().begin(); i != r.cols().end(); ++i, row += C) {
        const double sx = std::clamp(col_x[i] + row_x, 0.0, max_x);
        const double sy = std::clamp(col_y[i] + row_y, 0.0, max_y);
        const auto x0 = static_cast<std::uint32_t>(sx), y0 = static_cast<std::uint32_t>(sy);
        const float ax = static_cast<float>(sx - x0), ay = static_cast<float>(sy - y0);
        // The right and lower neighbours, or the pixel itself on the last column / row.
        const std::size_t right = x0 < W - 1 ? C : 0;
        const std::size_t down = y0 < H - 1 ? stride : 0;
        const std::uint8_t* p00 = src + std::size_t{y0} * stride + std::size_t{x0} * C;
        const std::uint8_t* p01 = p00 + down;
        for (int c = 0; c < C; ++c) {
          const float top = p00[c] + (static_cast<float>(p00[right + c]) - p00[c]) * ax;
          const float bottom = p01[c] + (static_cast<float>(p01[right + c]) - p01[c]) * ax;
          const float v = top + (bottom - top) * ay;
          row[c] = render::round_to_byte(std::min(v, 255.0f));
        }
      }
    }
  });
  return out;
}

template <int C>
Buffer apply(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, const Geometry& g) {
  if (g.is_identity()) return {w, h, std::vector<std::uint8_t>(src, src + std::size_t{w} * h * C)};
  if (g.quarter_turns % 4 == 0 && !g.horizontal && !g.vertical) {
    return straighten_and_crop<C>(View{src, w, h}, g);  // nothing to turn: read the source
  }
  Buffer rotated = turn_and_flip<C>(src, w, h, g);
  if (g.degrees == 0 && !g.crop) return rotated;
  return straighten_and_crop<C>(View{rotated.bytes.data(), rotated.width, rotated.height}, g);
}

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

}  // namespace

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
