/*
 * Lays out text items, turns them into planes of coverage between 0 and 1, and blends those planes
 * into an RGB picture. For each item due at the given time, the layout picks a letter size that
 * fits, FreeType rasterises the placed outlines, and a box, shadow or outline is derived from the
 * same layout. Coverage holds no colour, so a small cache shared by all threads can serve it again
 * for later frames. The two bundled fonts are parsed on first use, and each has a mutex that
 * guards its FreeType calls.
 */
#include "core/edit/render/text_draw.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "base/error/utf8.h"
#include "core/edit/color.h"
#include "core/edit/render/pixel_lanes.h"
#include "core/edit/render/text_font_data.h"

namespace lumetto::text {

// ---- fonts ----

struct Font::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  int ascender = 0;
  int descender = 0;
  // Not recursive: code that holds it must not call glyph(), advance() or kerning() on the same
  // font, since they lock it themselves. ascender() and descender() take no lock.
  std::mutex mutex;  // FreeType faces hold per-glyph state
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because unique_ptr needs the complete Impl to destroy
// it.
Font::~Font() = default;

int Font::units_per_em() const { return impl_->face->units_per_EM; }
int Font::ascender() const { return impl_->ascender; }
int Font::descender() const { return impl_->descender; }

// Returns 0 when the font has no glyph for the character; the layout code relies on that value.
std::uint32_t Font::glyph(char32_t c) const {
  std::lock_guard lock(impl_->mutex);
  return FT_Get_Char_Index(impl_->face, c);
}

// The result is in font units, so callers multiply it by the layout's scale to get pixels.
int Font::advance(std::uint32_t glyph) const {
  std::lock_guard lock(impl_->mutex);
  FT_Fixed advance = 0;
  FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE, &advance);
  return static_cast<int>(advance);
}

int Font::kerning(std::uint32_t left, std::uint32_t right) const {
  if (!FT_HAS_KERNING(impl_->face)) return 0;
  std::lock_guard lock(impl_->mutex);
  FT_Vector k{0, 0};
  FT_Get_Kerning(impl_->face, left, right, FT_KERNING_UNSCALED, &k);
  return static_cast<int>(k.x);
}

namespace {

[[noreturn]] void bundled_font_fault() {
  std::fputs("fatal: the bundled font is valid\n", stderr);
  std::abort();
}

// FreeType reads the face from these bytes without copying them, so they must outlive the font.
// Any failure ends the program, so callers never see a null font.
std::unique_ptr<Font> parse_font(std::span<const unsigned char> file) {
  auto impl = std::make_unique<Font::Impl>();
  if (FT_Init_FreeType(&impl->library) != 0 ||
      FT_New_Memory_Face(impl->library, file.data(), static_cast<FT_Long>(file.size()), 0,
                         &impl->face) != 0 ||
      !FT_IS_SCALABLE(impl->face)) {
    bundled_font_fault();
  }
  // The line metrics come from the OS/2 typographic values when the font asks for them by bit 7 of
  // fsSelection, then from hhea, then from the face itself. FreeType marks a missing OS/2 table
  // with version 0xFFFF.
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(impl->face, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(impl->face, FT_SFNT_HHEA));
  constexpr FT_UShort kUseTypoMetrics = 1 << 7;
  if (os2 && os2->version != 0xFFFF && (os2->fsSelection & kUseTypoMetrics)) {
    impl->ascender = os2->sTypoAscender;
    impl->descender = os2->sTypoDescender;
  } else if (hhea) {
    impl->ascender = hhea->Ascender;
    impl->descender = hhea->Descender;
  } else {
    impl->ascender = impl->face->ascender;
    impl->descender = impl->face->descender;
  }
  // fit_item divides by ascender - descender, so the difference has to be positive.
  if (impl->ascender <= impl->descender) bundled_font_fault();
  return std::make_unique<Font>(std::move(impl));
}

}  // namespace

const Font& regular_font() {
  // A static local is initialised once even when several threads make the first call together.
  static const Font* font = parse_font(regular_font_file()).release();  // never released
  return *font;
}
const Font& bold_font() {
  static const Font* font = parse_font(bold_font_file()).release();
  return *font;
}

// ---- characters ----

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Checks against the regular font only. A character equal to the last one reported is not
// repeated, even with drawable text between: for undrawable A and B, "AxABA" gives A, B, A.
std::vector<char32_t> undrawable_chars(std::string_view text) {
  const Font& font = regular_font();
  std::vector<char32_t> out;
  for (char32_t c : utf8::decode(text)) {
    if (utf8::is_white_space(c) || is_control(c) || font.glyph(c) != 0) continue;
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

// ---- layout ----

namespace {

struct AnchorShare {
  float ax, ay;
};
// Tells which share of the text block lies left of and above the item's point: 0 puts the point on
// the left or top edge, 1 on the right or bottom edge. The horizontal share also aligns shorter
// lines within the block.
AnchorShare anchor_share(edit::Anchor a) {
  switch (a) {
    case edit::Anchor::TopLeft:
      return {0, 0};
    case edit::Anchor::Top:
      return {0.5f, 0};
    case edit::Anchor::TopRight:
      return {1, 0};
    case edit::Anchor::Left:
      return {0, 0.5f};
    case edit::Anchor::Center:
      return {0.5f, 0.5f};
    case edit::Anchor::Right:
      return {1, 0.5f};
    case edit::Anchor::BottomLeft:
      return {0, 1};
    case edit::Anchor::Bottom:
      return {0.5f, 1};
    case edit::Anchor::BottomRight:
      return {1, 1};
  }
  return {0.5f, 0.5f};
}

const Font& font_of(const edit::TextItem& item) {
  return item.weight == edit::Weight::Bold ? bold_font() : regular_font();
}

// Width of a run as the wrapping counts it: characters without a glyph take glyph 0's advance.
float measure(const Font& font, const std::u32string& run, float s) {
  // Kerning is left out, so this sum can differ from the width set_line finds; fit_item therefore
  // checks the finished lines again.
  float w = 0;
  for (char32_t c : run) w += s * static_cast<float>(font.advance(font.glyph(c)));
  return w;
}

// Places glyphs from a pen that starts at 0, in pixels relative to the line's left end. A skipped
// character leaves `previous` alone, so kerning applies between the two glyphs that end up side by
// side. Trailing white space goes first, so that it does not count in the width used for
// alignment.
Line set_line(const Font& font, std::u32string text, float s) {
  while (!text.empty() && utf8::is_white_space(text.back())) text.pop_back();
  Line line;
  float pen = 0;
  std::optional<std::uint32_t> previous;
  for (char32_t c : text) {
    std::uint32_t g = font.glyph(c);
    if (g != 0) {
      if (previous) pen += s * static_cast<float>(font.kerning(*previous, g));
    } else if (!utf8::is_white_space(c)) {
      continue;  // nothing to draw and no room taken
    }
    line.glyphs.push_back({g, pen});
    pen += s * static_cast<float>(font.advance(g));
    previous = g;
  }
  line.width = pen;
  return line;
}

// Greedy wrapping at spaces, with a forced break at each newline. With a space of 10 and a limit
// of 100, words of 40, 40 and 30 give 40 + 10 + 40 = 90 on the first line; adding 10 + 30 would
// make 130, so the third word starts the next. A single word wider than the limit stays whole, and
// fit_item answers by shrinking the letters. An empty paragraph still yields a line, so "a\n\nb"
// takes three.
std::vector<Line> lay_out(const Font& font, const std::u32string& text, float s, float max_width) {
  std::vector<Line> lines;
  const float space = s * static_cast<float>(font.advance(font.glyph(U' ')));
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(U'\n', start);
    std::u32string paragraph = text.substr(start, end == std::u32string::npos ? end : end - start);
    std::u32string line;
    float width = 0;
    std::size_t w0 = 0;
    for (;;) {
      std::size_t w1 = paragraph.find(U' ', w0);
      std::u32string word = paragraph.substr(w0, w1 == std::u32string::npos ? w1 : w1 - w0);
      float ww = measure(font, word, s);
      if (!line.empty() && width + space + ww > max_width) {
        lines.push_back(set_line(font, line, s));
        line = word;
        width = ww;
      } else {
        if (!line.empty()) line.push_back(U' '), width += space;
        line += word;
        width += ww;
      }
      if (w1 == std::u32string::npos) break;
      w0 = w1 + 1;
    }
    lines.push_back(set_line(font, line, s));
    if (end == std::u32string::npos) break;
    start = end + 1;
  }
  return lines;
}

// If lo were above hi, hi would win; fit_item builds its ranges so that hi is at least lo.
float limited(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

Layout fit_item(const edit::TextItem& item, std::uint32_t width, std::uint32_t height) {
  const Font& font = font_of(item);
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  const std::u32string text = utf8::decode(item.text);
  const float units = static_cast<float>(font.ascender() - font.descender());
  Layout layout;
  float P = std::min(W, H) * item.size;
  // Each round shrinks the letters by 15 % and wraps afresh, since smaller letters can move the
  // breaks. In a picture 1000 high, eight lines at P = 100 need 8 x 115 = 920, over the limit of
  // 900; at P = 85 they need 782 and pass.
  for (;;) {
    const float s = P / units;
    std::vector<Line> lines = lay_out(font, text, s, 0.92f * W);
    const float L = 1.15f * P;
    const float B = L * static_cast<float>(lines.size());
    bool fits = B <= 0.9f * H;
    for (const Line& line : lines) fits = fits && line.width <= 0.92f * W;
    // Below 6 pixels the layout is taken even if it does not fit. The last test ends the loop for
    // a NaN size, which fails every other comparison.
    if (fits || P < 6 || !(P > 0)) {
      layout = Layout{P, s, L, 0.4f * P, std::move(lines), 0, B, 0, 0};
      break;
    }
    P *= 0.85f;
  }
  for (const Line& line : layout.lines)
    layout.block_width = std::max(layout.block_width, line.width);
  const auto [ax, ay] = anchor_share(item.anchor);
  const float m = layout.margin;
  // Keeps the block a margin away from the edges. With W = 1000, a margin of 40, a block 300 wide
  // and a centred anchor at x = 1, the wanted left of 850 becomes 660. When the block leaves no
  // room, hi falls back to lo and the block starts at the margin.
  const float lo_x = std::min(m, W / 2), hi_x = std::max(W - layout.block_width - m, lo_x);
  const float lo_y = std::min(m, H / 2), hi_y = std::max(H - layout.block_height - m, lo_y);
  layout.left = limited(item.x * W - layout.block_width * ax, lo_x, hi_x);
  layout.top = limited(item.y * H - layout.block_height * ay, lo_y, hi_y);
  return layout;
}

// For P = 100 this gives a blur radius and shift of 5, growth of 9, and box padding of 35 by 21.
// The radius is truncated while the shift is rounded: P = 32 gives 1.6, so radius 1 and shift 2.
EffectSizes effect_sizes(float P) {
  EffectSizes e;
  const float shadow = std::max(0.05f * P, 1.0f);
  e.blur_radius = static_cast<int>(std::trunc(shadow));
  e.shadow_shift = static_cast<int>(std::round(shadow));
  e.grow = static_cast<int>(std::round(std::max(0.09f * P, 1.0f)));
  e.box_x = 0.35f * P;
  e.box_y = 0.6f * e.box_x;
  return e;
}

// ---- planes ----

void blend_coverage(render::RgbImage& picture, std::uint32_t x0, std::uint32_t y0,
                    const std::vector<float>& plane, std::uint32_t w, std::uint32_t h,
                    const std::uint8_t colour[3], float opacity) {
  const render::Float4 ink = {static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                              static_cast<float>(colour[2]), 0};
  // The rectangle must lie inside the picture and the plane must hold w x h values, as both are
  // indexed directly. Black at opacity 0.55 and full coverage turns a channel of 200 into 200 -
  // 110 = 90.
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = picture.row(y0 + y) + std::size_t{x0} * 3;
    const float* cov = plane.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const float a = opacity * cov[x];
      if (!(a > 0)) continue;
      // The three channels side by side; rounding half away from zero, then clamping, as
      // clamp_to_bytes does for any finite value.
      std::uint8_t* px = row + std::size_t{x} * 3;
      const render::Float4 c = render::rgb_lanes(px);
      const render::Int4 out = render::clamp_to_bytes(a * (ink - c) + c);
      for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(out[k]);
    }
  }
}

namespace {

// Runs `op` over every line of the plane (a row, or a column), copied into `line`.
template <class Op>
void for_each_line(std::vector<float>& plane, std::uint32_t w, std::uint32_t h, bool along_rows,
                   Op op) {
  // `op` reads a copy, so results written back cannot disturb later reads on the same line. It has
  // to set every element of `out`, which still holds the previous line's values.
  const std::uint32_t lines = along_rows ? h : w, n = along_rows ? w : h;
  const std::size_t step = along_rows ? 1 : w;
  std::vector<float> in(n), out(n);
  for (std::uint32_t l = 0; l < lines; ++l) {
    float* base = plane.data() + (along_rows ? std::size_t{l} * w : l);
    for (std::uint32_t i = 0; i < n; ++i) in[i] = base[i * step];
    op(in, out);
    for (std::uint32_t i = 0; i < n; ++i) base[i * step] = out[i];
  }
}

}  // namespace

void blur_plane(std::vector<float>& plane, std::uint32_t w, std::uint32_t h, int r,
                bool along_rows) {
  if (r <= 0 || w == 0 || h == 0) return;
  const float count = static_cast<float>(2 * r + 1);
  for_each_line(
      plane, w, h, along_rows, [&](const std::vector<float>& in, std::vector<float>& out) {
        const long n = static_cast<long>(in.size());
        auto at = [&](long i) { return in[static_cast<std::size_t>(std::clamp(i, 0L, n - 1))]; };
        float sum = 0;
        for (long k = -r; k <= r; ++k) sum += at(k);
        for (long i = 0; i < n; ++i) {
          out[static_cast<std::size_t>(i)] = sum / count;
          sum += at(i + r + 1) - at(i - r);
        }
      });
}

// Each value becomes the largest within r along the line: with r = 1, 0, 0, 0.5, 0, 1 becomes 0,
// 0.5, 0.5, 1, 1. A pass along rows followed by one along columns grows shapes by a square.
void dilate_plane(std::vector<float>& plane, std::uint32_t w, std::uint32_t h, int r,
                  bool along_rows) {
  if (w == 0 || h == 0) return;
  for_each_line(
      plane, w, h, along_rows, [&](const std::vector<float>& in, std::vector<float>& out) {
        const long n = static_cast<long>(in.size());
        std::fill(out.begin(), out.end(), 0.0f);
        for (long i = 0; i < n; ++i) {
          const float v = in[static_cast<std::size_t>(i)];
          if (!(v > 0)) continue;
          for (long j = std::max(0L, i - r); j <= std::min(n - 1, i + r); ++j) {
            out[static_cast<std::size_t>(j)] = std::max(out[static_cast<std::size_t>(j)], v);
          }
        }
      });
}

// ---- drawing ----

namespace {

// A glyph outline moved to picture pixels (26.6, FreeType's y pointing up).
struct PlacedOutline {
  FT_Outline outline{};
  long x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // covered pixels, picture rows downwards
};

struct Plane {
  std::uint32_t x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<float> values;
};

// FreeType calls this for each row of spans. Its row y lies between y and y + 1 pointing up, which
// is picture row -y - 1: y = -11 is row 10, or row 6 of a plane starting at 4. Coverage adds up
// where glyphs overlap and is capped at 1.
void add_span(int y, int count, const FT_Span* spans, void* user) {
  auto* plane = static_cast<Plane*>(user);
  const long row = -static_cast<long>(y) - 1 - plane->y0;
  if (row < 0 || row >= static_cast<long>(plane->h)) return;
  float* line = plane->values.data() + static_cast<std::size_t>(row) * plane->w;
  for (int i = 0; i < count; ++i) {
    const float cover = static_cast<float>(spans[i].coverage) / 255.0f;
    for (long x = spans[i].x; x < spans[i].x + spans[i].len; ++x) {
      const long px = x - plane->x0;
      if (px < 0 || px >= static_cast<long>(plane->w)) continue;
      line[px] = std::min(1.0f, line[px] + cover);
    }
  }
}

// Loads and places every glyph of the layout; frees the outlines it made when done.
class PlacedText {
 public:
  PlacedText(const Font& font, const Layout& layout, float ax) : font_(font) {
    Font::Impl& f = font.impl();
    // Held over the whole loop because the face has a single glyph slot, which the next load
    // overwrites; each outline is copied out before that.
    std::lock_guard lock(f.mutex);
    for (std::size_t i = 0; i < layout.lines.size(); ++i) {
      const Line& line = layout.lines[i];
      // A line of 200 in a block of 300 starts 50 further right when centred.
      const float start = layout.left + ax * (layout.block_width - line.width);
      const float baseline = layout.top + static_cast<float>(i) * layout.line_height +
                             layout.scale * static_cast<float>(font.ascender());
      for (const PlacedGlyph& g : line.glyphs) {
        if (FT_Load_Glyph(f.face, g.glyph,
                          FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) ||
            f.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
          continue;
        }
        const FT_Outline& src = f.face->glyph->outline;
        if (src.n_points == 0) continue;
        PlacedOutline p;
        if (FT_Outline_New(f.library, src.n_points, src.n_contours, &p.outline)) continue;
        FT_Outline_Copy(&src, &p.outline);
        const double gx = start + g.x, s = layout.scale;
        FT_Pos min_x = 0, max_x = 0, min_y = 0, max_y = 0;
        for (int k = 0; k < p.outline.n_points; ++k) {
          FT_Vector& v = p.outline.points[k];
          // Turns font units into 26.6 fixed point, 64 steps to the pixel. Y is the negative of
          // the picture's: with the baseline at 100, a point 20 pixels above it gets (-100 + 20) x
          // 64 = -5120, which is picture height 80.
          v.x = static_cast<FT_Pos>(std::llround((gx + s * static_cast<double>(v.x)) * 64));
          v.y = static_cast<FT_Pos>(std::llround((-baseline + s * static_cast<double>(v.y)) * 64));
          if (k == 0 || v.x < min_x) min_x = v.x;
          if (k == 0 || v.x > max_x) max_x = v.x;
          if (k == 0 || v.y < min_y) min_y = v.y;
          if (k == 0 || v.y > max_y) max_y = v.y;
        }
        p.x0 = static_cast<long>(std::floor(min_x / 64.0));
        p.x1 = static_cast<long>(std::ceil(max_x / 64.0));
        // The sign change swaps the ends: the largest FreeType y is the top row. Rounding outwards
        // keeps partly covered pixels inside.
        p.y0 = static_cast<long>(std::floor(-max_y / 64.0));
        p.y1 = static_cast<long>(std::ceil(-min_y / 64.0));
        // FT_Outline holds pointers, so this copies the handle and not the points; the destructor
        // frees them once, through the vector.
        outlines_.push_back(p);
      }
    }
  }
  ~PlacedText() {
    std::lock_guard lock(font_.impl().mutex);
    for (PlacedOutline& p : outlines_) FT_Outline_Done(font_.impl().library, &p.outline);
  }
  PlacedText(const PlacedText&) = delete;
  PlacedText& operator=(const PlacedText&) = delete;

  // The pixels the glyphs cover, grown by `margin` and clipped to the picture.
  std::optional<Plane> plane(std::uint32_t W, std::uint32_t H, long margin) const {
    // No plane comes back when there is nothing to draw, as with text of spaces, or when the grown
    // bounds miss the picture.
    if (outlines_.empty()) return std::nullopt;
    long x0 = outlines_[0].x0, y0 = outlines_[0].y0, x1 = outlines_[0].x1, y1 = outlines_[0].y1;
    for (const PlacedOutline& p : outlines_) {
      x0 = std::min(x0, p.x0), y0 = std::min(y0, p.y0);
      x1 = std::max(x1, p.x1), y1 = std::max(y1, p.y1);
    }
    // Negative bounds must be clipped before the conversion to unsigned below.
    x0 = std::max(0L, x0 - margin), y0 = std::max(0L, y0 - margin);
    x1 = std::min(static_cast<long>(W), x1 + margin),
    y1 = std::min(static_cast<long>(H), y1 + margin);
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    Plane plane{static_cast<std::uint32_t>(x0),
                static_cast<std::uint32_t>(y0),
                static_cast<std::uint32_t>(x1 - x0),
                static_cast<std::uint32_t>(y1 - y0),
                {}};
    plane.values.assign(std::size_t{plane.w} * plane.h, 0.0f);
    return plane;
  }

  // Adds to what the plane holds, so it should start out as zeros.
  void rasterise(Plane& plane) const {
    Font::Impl& f = font_.impl();
    std::lock_guard lock(f.mutex);
    for (const PlacedOutline& p : outlines_) {
      FT_Raster_Params params{};
      params.source = &p.outline;
      // Direct mode hands spans to add_span instead of filling a bitmap. The clip box is in whole
      // pixels with y negated: plane rows 4 to 24 become -24 to -4.
      params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
      params.gray_spans = add_span;
      params.user = &plane;
      params.clip_box.xMin = plane.x0;
      params.clip_box.xMax = plane.x0 + plane.w;
      params.clip_box.yMin = -static_cast<FT_Pos>(plane.y0 + plane.h);
      params.clip_box.yMax = -static_cast<FT_Pos>(plane.y0);
      FT_Outline_Render(f.library, const_cast<FT_Outline*>(&p.outline), &params);
    }
  }

 private:
  const Font& font_;
  std::vector<PlacedOutline> outlines_;
};

// Shifts the plane right and down by `by`, filling with 0.
void shift_plane(Plane& plane, int by) {
  // A separate buffer keeps source values from being overwritten before they are read. What moves
  // past the right or bottom edge is dropped, and `by` must not be negative.
  std::vector<float> out(plane.values.size(), 0.0f);
  for (std::uint32_t y = static_cast<std::uint32_t>(by); y < plane.h; ++y) {
    for (std::uint32_t x = static_cast<std::uint32_t>(by); x < plane.w; ++x) {
      out[std::size_t{y} * plane.w + x] = plane.values[std::size_t{y - by} * plane.w + (x - by)];
    }
  }
  plane.values = std::move(out);
}

constexpr std::uint8_t kBlack[3] = {0, 0, 0};

// What an item lays over the picture, colour aside: the box, the shadow or outline and the
// letters, each drawn in that order when present.
struct Coverage {
  std::optional<Plane> box;
  std::optional<Plane> effect;
  float effect_opacity = 0;
  std::optional<Plane> letters;
};

Coverage make_coverage(const edit::TextItem& item, std::uint32_t W, std::uint32_t H) {
  const Layout layout = fit_item(item, W, H);
  const EffectSizes fx = effect_sizes(layout.letter_height);
  const PlacedText text(font_of(item), layout, anchor_share(item.anchor).ax);
  Coverage coverage;

  // The box follows the layout block, not the glyph outlines: with P = 100, a left of 40 and a
  // width of 300, it spans x from 5 to 375, clipped to the picture.
  if (item.style == edit::TextStyle::Box) {
    const float l = layout.left, t = layout.top;
    const auto x0 = static_cast<std::uint32_t>(std::trunc(std::max(l - fx.box_x, 0.0f)));
    const auto x1 = static_cast<std::uint32_t>(
        std::min(static_cast<float>(W), std::trunc(l + layout.block_width + fx.box_x)));
    const auto y0 = static_cast<std::uint32_t>(std::trunc(std::max(t - fx.box_y, 0.0f)));
    const auto y1 = static_cast<std::uint32_t>(
        std::min(static_cast<float>(H), std::trunc(t + layout.block_height + fx.box_y)));
    if (x0 < x1 && y0 < y1) {
      coverage.box = Plane{x0, y0, x1 - x0, y1 - y0,
                           std::vector<float>(std::size_t{x1 - x0} * (y1 - y0), 1.0f)};
    }
  }

  // The plane reaches as far as the effect can carry coverage, plus one zero pixel, so
  // the result equals that of a plane of the whole picture.
  long reach = 1;
  // At P = 100 a shadow reaches 1 + 5 + 5 = 11 pixels and an outline 1 + 9 = 10. A change to
  // either effect's spread has to be matched here, or its rim is cut off.
  if (item.style == edit::TextStyle::Shadow) reach += fx.blur_radius + fx.shadow_shift;
  if (item.style == edit::TextStyle::Outline) reach += fx.grow;
  std::optional<Plane> plane = text.plane(W, H, reach);
  if (!plane) return coverage;
  text.rasterise(*plane);

  if (item.style == edit::TextStyle::Shadow) {
    // The effect works on a copy, as the sharp plane is still needed for the letters.
    Plane shadow = *plane;
    blur_plane(shadow.values, shadow.w, shadow.h, fx.blur_radius, true);
    blur_plane(shadow.values, shadow.w, shadow.h, fx.blur_radius, false);
    if (static_cast<std::uint32_t>(fx.shadow_shift) >= std::min(W, H)) {
      std::fill(shadow.values.begin(), shadow.values.end(), 0.0f);
    } else {
      shift_plane(shadow, fx.shadow_shift);
    }
    coverage.effect = std::move(shadow);
    coverage.effect_opacity = 0.7f;
  } else if (item.style == edit::TextStyle::Outline) {
    Plane grown = *plane;
    dilate_plane(grown.values, grown.w, grown.h, fx.grow, true);
    dilate_plane(grown.values, grown.w, grown.h, fx.grow, false);
    coverage.effect = std::move(grown);
    coverage.effect_opacity = 0.9f;
  }
  coverage.letters = std::move(plane);
  return coverage;
}

// The coverage of the last few items drawn: every frame of a video draws the same titles at
// the same size, and laying out and rasterising them again cost more than blending them.
// At most 32 MB of coverage is kept, the oldest going first.
std::shared_ptr<const Coverage> coverage_of(const edit::TextItem& item, std::uint32_t W,
                                            std::uint32_t H) {
  struct Key {
    edit::TextItem item;  // colour, start and end left out: the coverage does not use them
    std::uint32_t width, height;
    bool operator==(const Key&) const = default;
  };
  struct Kept {
    Key key;
    std::shared_ptr<const Coverage> coverage;
    std::size_t values;
  };
  constexpr std::size_t kKept = 8;
  // Counted in floats of 4 bytes. Two full 1920 x 1080 planes take 4,147,200 values, so two such
  // entries fit and a third pushes the oldest out. Coverage above the limit on its own is returned
  // but not kept.
  constexpr std::size_t kMostValues = std::size_t{1} << 23;
  static std::mutex mutex;
  static std::list<Kept> kept;  // newest first
  static std::size_t kept_values = 0;

  // The key compares whole items, so these fields are cleared to let titles that differ only in
  // colour or timing share an entry. A field added to TextItem takes part in the comparison by
  // itself.
  Key key{item, W, H};
  key.item.color.clear();
  key.item.start.reset();
  key.item.end.reset();
  // Under the lock: the kept coverage of the key, made the newest.
  const auto find = [&]() -> std::shared_ptr<const Coverage> {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->key == key) {
        // Moves the list node to the front without copying it; `it` stays valid.
        kept.splice(kept.begin(), kept, it);
        return it->coverage;
      }
    }
    return nullptr;
  };
  {
    std::lock_guard lock(mutex);
    if (auto found = find()) return found;
  }
  // Built outside the cache lock, so a slow layout does not hold up other threads. Two threads may
  // then build the same coverage, which is why the key is looked up again before inserting.
  auto coverage = std::make_shared<const Coverage>(make_coverage(item, W, H));
  std::size_t values = 0;
  for (const std::optional<Plane>* plane : {&coverage->box, &coverage->effect, &coverage->letters}) {
    if (*plane) values += (*plane)->values.size();
  }
  if (values <= kMostValues) {
    std::lock_guard lock(mutex);
    if (find()) return coverage;  // another thread made it meanwhile
    kept.push_front({std::move(key), coverage, values});
    kept_values += values;
    // The new entry fits the limit alone, so the loop stops before reaching it at the front.
    // Coverage dropped here lives on while a caller still holds its shared_ptr.
    while (kept.size() > kKept || kept_values > kMostValues) {
      kept_values -= kept.back().values;
      kept.pop_back();
    }
  }
  return coverage;
}

void draw_item(render::RgbImage& picture, const edit::TextItem& item) {
  const std::shared_ptr<const Coverage> coverage = coverage_of(item, picture.width, picture.height);
  const auto blend = [&](const Plane& plane, const std::uint8_t colour[3], float opacity) {
    blend_coverage(picture, plane.x0, plane.y0, plane.values, plane.w, plane.h, colour, opacity);
  };
  if (coverage->box) blend(*coverage->box, kBlack, 0.55f);
  // Without letters the box may still have been drawn, but there is no effect either.
  if (!coverage->letters) return;
  if (coverage->effect) blend(*coverage->effect, kBlack, coverage->effect_opacity);
  // A colour that does not parse is drawn as white.
  const color::Rgb colour = color::parse_hex_color(item.color).value_or(color::Rgb{255, 255, 255});
  blend(*coverage->letters, colour.data(), 1.0f);
}

}  // namespace

void draw_text_items(render::RgbImage& picture, const std::vector<edit::TextItem>& items,
                     std::optional<float> time) {
  if (picture.width < 4 || picture.height < 4) return;
  for (const edit::TextItem& item : items) {
    // The end is exclusive: an item from 2 to 5 shows at 2 but not at 5, so back-to-back titles
    // never share a frame. Without a time every item is drawn, later ones on top.
    if (time && ((item.start && *time < *item.start) || (item.end && *time >= *item.end))) continue;
    draw_item(picture, item);
  }
}

}  // namespace lumetto::text
