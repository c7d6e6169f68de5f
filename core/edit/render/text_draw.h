// Text items drawn onto the edited picture with the two built-in fonts (Pretendard
// Regular and Bold, SIL Open Font License, embedded at build time).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"

namespace lumetto::text {

// A parsed face, shared read-only by every render; glyph work is serialised inside.
class Font {
 public:
  struct Impl;
  explicit Font(std::unique_ptr<Impl> impl);
  ~Font();

  int units_per_em() const;
  int ascender() const;                   // layout ascender A, font units
  int descender() const;                  // layout descender D, negative
  std::uint32_t glyph(char32_t c) const;  // 0 when the font has none
  int advance(std::uint32_t glyph) const;
  int kerning(std::uint32_t left, std::uint32_t right) const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parsed once per process; a font that does not parse ends the process.
const Font& regular_font();
const Font& bold_font();

// Draws the items in order, in place. `time` is the frame's time for video; items
// whose start/end span does not hold it are skipped. Pictures under 4 pixels on a
// side are left alone.
void draw_text_items(render::RgbImage& picture, const std::vector<edit::TextItem>& items,
                     std::optional<float> time);

// Characters the regular font cannot draw, in order, whitespace and controls left
// out, runs of one character reported once.
std::vector<char32_t> undrawable_chars(std::string_view text);

// ---- layout, exposed for tests and tools ----

struct PlacedGlyph {
  std::uint32_t glyph = 0;
  float x = 0;  // pen position in pixels from the line start
};
struct Line {
  std::vector<PlacedGlyph> glyphs;
  float width = 0;
};
struct Layout {
  float letter_height = 0;  // P
  float scale = 0;          // pixels per font unit
  float line_height = 0;
  float margin = 0;
  std::vector<Line> lines;
  float block_width = 0;
  float block_height = 0;
  float left = 0;  // block's top-left corner on the picture
  float top = 0;
};
// The item's text shrunk to fit a width × height picture and placed by its anchor.
Layout fit_item(const edit::TextItem& item, std::uint32_t width, std::uint32_t height);

// Effect sizes at letter height P.
struct EffectSizes {
  int blur_radius = 0;   // shadow
  int shadow_shift = 0;  // shadow, right and down
  int grow = 0;          // outline dilation radius
  float box_x = 0;       // box reach left and right
  float box_y = 0;       // box reach above and below
};
EffectSizes effect_sizes(float letter_height);

// ---- building blocks ----

// For every pixel with a = opacity × coverage > 0: c = a × (colour - c) + c, rounded.
void blend_coverage(render::RgbImage& picture, std::uint32_t x0, std::uint32_t y0,
                    const std::vector<float>& plane, std::uint32_t w, std::uint32_t h,
                    const std::uint8_t colour[3], float opacity);
// Box mean of 2r + 1 values along rows or columns, ends repeated.
void blur_plane(std::vector<float>& plane, std::uint32_t w, std::uint32_t h, int r,
                bool along_rows);
// Each value the largest within r along rows or columns.
void dilate_plane(std::vector<float>& plane, std::uint32_t w, std::uint32_t h, int r,
                  bool along_rows);

}  // namespace lumetto::text
