/*
 * Checks the text renderer from the inside out: the parsed faces first, then layout numbers from
 * fit_item and effect_sizes without touching pixels, then the blur, dilate and blend steps on tiny
 * arrays, and last whole pictures through draw_text_items. The drawing tests compare entire
 * pictures, either with a flat grey canvas or with an earlier drawing, so a change in a single
 * pixel counts. Coverage kept between draw calls is state these tests share, which is why one of
 * them draws the same item repeatedly. The closing test pins the four styles by hash, so a
 * deliberate change in appearance needs new hashes.
 */
#include "core/edit/render/text_draw.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/edit/render/test_pictures.h"

namespace lumetto::text {
namespace {

// The pinned hashes below started from this number (the usual start lacks its last digit).
std::uint64_t hash(const std::vector<std::uint8_t>& bytes) {
  return render::testing::fnv1a(bytes, 1469598103934665603ull);
}

// Fields other than text and size keep the defaults of edit::TextItem, so tests using this helper
// also depend on those defaults.
edit::TextItem item(std::string text, float size = 0.06f) {
  edit::TextItem t;
  t.text = std::move(text);
  t.size = size;
  return t;
}

// A flat background means that any pixel differing from 90 was put there by the drawing under
// test.
render::RgbImage grey(std::uint32_t w, std::uint32_t h) {
  render::RgbImage p(w, h);
  std::fill(p.pixels.begin(), p.pixels.end(), 90);
  return p;
}

TEST(TextFonts, BothBuiltInFontsParseWithTheirMetrics) {
  // The loop goes over pointers because Font owns its Impl through a unique_ptr and cannot be
  // copied into the list.
  for (const Font* font : {&regular_font(), &bold_font()}) {
    EXPECT_EQ(font->units_per_em(), 2048);
    EXPECT_EQ(font->ascender(), 1949);
    EXPECT_EQ(font->descender(), -494);
    EXPECT_NE(font->glyph(U'A'), 0u);
    EXPECT_NE(font->glyph(U'한'), 0u);
    EXPECT_NE(font->glyph(U'あ'), 0u);
    // The ideograph is missing from both faces, and glyph 0 is how that shows. The
    // undrawable-character test relies on the same gap.
    EXPECT_EQ(font->glyph(U'漢'), 0u);
    EXPECT_GT(font->advance(font->glyph(U'W')), font->advance(font->glyph(U'i')));
  }
  // Differing widths for one letter show that the two accessors do not hand back the same face.
  EXPECT_NE(regular_font().advance(regular_font().glyph(U'W')),
            bold_font().advance(bold_font().glyph(U'W')));
}

TEST(TextLayout, VideoFrameMetrics) {
  Layout l = fit_item(item("Hello"), 1080, 1920);
  // Size is a fraction of the picture: 0.06 × 1080 = 64.8. The other lengths follow from that
  // height: lines are 1.15 × 64.8 = 74.52 apart and the margin is 0.4 × 64.8 = 25.92.
  EXPECT_FLOAT_EQ(l.letter_height, 64.8f);
  EXPECT_FLOAT_EQ(l.line_height, 74.52f);
  EXPECT_FLOAT_EQ(l.margin, 25.92f);
  // 2443 is ascender minus descender, 1949 + 494, so the letter height spans the whole layout
  // extent of the face and not its 2048-unit em.
  EXPECT_FLOAT_EQ(l.scale, 64.8f / 2443);
  EffectSizes fx = effect_sizes(l.letter_height);
  EXPECT_EQ(fx.blur_radius, 3);
  EXPECT_EQ(fx.shadow_shift, 3);
  EXPECT_EQ(fx.grow, 6);
  EXPECT_FLOAT_EQ(fx.box_x, 22.68f);
  EXPECT_NEAR(fx.box_y, 13.608f, 1e-5);
  // a long sentence wraps into lines of at most 0.92 × 1080 = 993.6 pixels
  Layout wrapped = fit_item(item("lorem ipsum dolor sit amet, consectetur adipiscing elit, sed "
                                 "do eiusmod tempor incididunt ut labore"),
                            1080, 1920);
  EXPECT_FLOAT_EQ(wrapped.letter_height, 64.8f);
  EXPECT_GT(wrapped.lines.size(), 2u);
  for (const Line& line : wrapped.lines) EXPECT_LE(line.width, 993.6f);
}

TEST(TextLayout, ShrinksUntilTheBlockFits) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += (i ? "\nword" : "word");
  Layout l = fit_item(item(thirty, 0.2f), 1000, 1000);
  // Repeats the expected shrinking by hand. Thirty lines of 1.15 P must fit in 900 pixels, so P
  // may be at most about 26.1; from 200, steps of 0.85 pass 28.4 and stop at about 24.2. The
  // multiplications are done one by one, as a single power could round differently.
  float P = 200;
  while (!(30 * 1.15f * P <= 900) && P >= 6) P *= 0.85f;
  EXPECT_FLOAT_EQ(l.letter_height, P);
  EXPECT_EQ(l.lines.size(), 30u);

  // one word too wide for the picture: shrinks until it fits, or overflows below 6 px
  Layout wide = fit_item(item("Supercalifragilistic", 0.2f), 400, 400);
  EXPECT_LE(wide.lines[0].width, 0.92f * 400);
  // Guards against shrinking too far. The width must stay above 368 × 0.85 × 0.85, about 266
  // pixels, which is two shrink steps below the limit of 368.
  EXPECT_GT(wide.lines[0].width / 0.85f * 1.0f, 0.92f * 400 * 0.85f);
  // Starts at 0.2 × 40 = 8 pixels and goes through 6.8 to 5.78, where the 6-pixel floor ends the
  // shrinking even though the word is still wider than 36.8.
  Layout tiny = fit_item(item("Supercalifragilistic", 0.2f), 40, 40);
  EXPECT_LT(tiny.letter_height, 6.0f);
  EXPECT_GT(tiny.lines[0].width, 0.92f * 40);
}

TEST(TextLayout, ParagraphsEmptyLinesAndUndrawableCharacters) {
  Layout three = fit_item(item("a\n\nb"), 1000, 1000);
  ASSERT_EQ(three.lines.size(), 3u);
  // An empty paragraph keeps its place as a line without glyphs, so it adds a full line height to
  // the block.
  EXPECT_TRUE(three.lines[1].glyphs.empty());
  EXPECT_FLOAT_EQ(three.lines[1].width, 0);
  EXPECT_FLOAT_EQ(three.block_height, 3 * three.line_height);
  // A newline at the very end opens one more empty line, which counts towards the block height and
  // so shifts centred or bottom-anchored text.
  Layout trailing = fit_item(item("a\n"), 1000, 1000);
  EXPECT_EQ(trailing.lines.size(), 2u);
  EXPECT_FLOAT_EQ(trailing.block_height, 2 * trailing.line_height);
  // an emoji is not drawn and takes no room
  Layout with_emoji = fit_item(item("a\xF0\x9F\x98\x80"
                                    "b"),
                               1000, 1000);
  Layout without = fit_item(item("ab"), 1000, 1000);
  EXPECT_EQ(with_emoji.lines[0].glyphs.size(), 2u);
  EXPECT_FLOAT_EQ(with_emoji.lines[0].width, without.lines[0].width);
  // trailing spaces are removed; a tab is drawn as glyph 0
  EXPECT_FLOAT_EQ(fit_item(item("ab   "), 1000, 1000).lines[0].width, without.lines[0].width);
  Layout tab = fit_item(item("a\tb"), 1000, 1000);
  ASSERT_EQ(tab.lines[0].glyphs.size(), 3u);
  EXPECT_EQ(tab.lines[0].glyphs[1].glyph, 0u);
}

TEST(TextUndrawable, ReportsEachRunOnce) {
  const std::u32string smile = U"\U0001F600";
  // The space is left out before runs are compared, so the three emoji on both sides of it form
  // one run and give one entry.
  EXPECT_EQ(undrawable_chars("\xF0\x9F\x98\x80 \xF0\x9F\x98\x80\xF0\x9F\x98\x80word"),
            std::vector<char32_t>{smile[0]});
  // A different undrawable character does end a run, so the same emoji is reported again after it.
  EXPECT_EQ(undrawable_chars("\xF0\x9F\x98\x80\xE6\xBC\xA2\xF0\x9F\x98\x80"),
            (std::vector<char32_t>{smile[0], U'漢', smile[0]}));
  EXPECT_TRUE(undrawable_chars("한글 Latin ÅÉ\t\r\n\u3000\u00A0").empty());
  EXPECT_EQ(undrawable_chars("\x01\x7F"), std::vector<char32_t>{});
  // A byte that is not valid UTF-8 is decoded as U+FFFD, which the font lacks, so it is reported.
  // The literal is split because the hex escape would otherwise take the b as another digit.
  EXPECT_EQ(undrawable_chars("a\xFF"
                             "b"),
            std::vector<char32_t>{U'\uFFFD'});
}

TEST(TextLayout, AnchorsAndMargins) {
  edit::TextItem t = item("Wide line\nshort");
  t.anchor = edit::Anchor::BottomRight;
  // Position 1 would put the block's corner right on the picture's edge; the expected values show
  // it held back by the margin on both axes.
  t.x = t.y = 1;
  Layout l = fit_item(t, 800, 600);
  EXPECT_FLOAT_EQ(l.left + l.block_width, 800 - l.margin);
  EXPECT_FLOAT_EQ(l.top + l.block_height, 600 - l.margin);
  EXPECT_GT(l.lines[0].width, l.lines[1].width);

  t.anchor = edit::Anchor::TopLeft;
  t.x = t.y = 0;
  Layout tl = fit_item(t, 800, 600);
  EXPECT_FLOAT_EQ(tl.left, tl.margin);
  EXPECT_FLOAT_EQ(tl.top, tl.margin);
  t.anchor = edit::Anchor::Center;
  // The centre is free of the margin here, so the block's middle lands exactly on 0.5 × 800 = 400
  // and 0.5 × 600 = 300.
  t.x = t.y = 0.5f;
  Layout c = fit_item(t, 800, 600);
  EXPECT_FLOAT_EQ(c.left, 400 - c.block_width / 2);
  EXPECT_FLOAT_EQ(c.top, 300 - c.block_height / 2);
}

TEST(TextPlanes, BlurDilateAndBlend) {
  std::vector<float> row{0, 0, 3, 0, 0, 6};
  blur_plane(row, 6, 1, 1, true);
  // Each value is the mean of three neighbours. The last one repeats the end of the row: (0 + 6 +
  // 6) / 3 = 4.
  std::vector<float> expect{0, 1, 1, 1, 2, 4};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(row[i], expect[i]) << i;
  std::vector<float> column{1, 0, 0, 0, 0.5f};
  // One column of five rows exercises the vertical direction. The 1 and the 0.5 each spread by one
  // cell, leaving only the middle at 0.
  dilate_plane(column, 1, 5, 1, false);
  EXPECT_EQ(column, (std::vector<float>{1, 1, 0, 0.5f, 0.5f}));

  render::RgbImage p(2, 1);
  p.pixels = {100, 100, 100, 100, 100, 100};
  const std::uint8_t white[3] = {255, 255, 255};
  // The first pixel becomes 0.5 × (255 - 100) + 100 = 177.5, rounded up to 178; the second has no
  // coverage and must keep its bytes.
  blend_coverage(p, 0, 0, std::vector<float>{0.5f, 0}, 2, 1, white, 1.0f);
  EXPECT_EQ(p.pixels, (std::vector<std::uint8_t>{178, 178, 178, 100, 100, 100}));  // 177.5 up
}

TEST(TextDraw, TimeSpanColourAndTinyPictures) {
  edit::TextItem t = item("Time");
  t.start = 2;
  t.end = 5;
  const render::RgbImage blank = grey(200, 100);
  auto drawn = [&](std::optional<float> time) {
    render::RgbImage p = blank;
    draw_text_items(p, {t}, time);
    return p != blank;
  };
  EXPECT_TRUE(drawn(2.0f));
  EXPECT_TRUE(drawn(4.99f));
  // The span includes its start and excludes its end, so items at 2 to 5 and 5 to 8 would never
  // show together.
  EXPECT_FALSE(drawn(5.0f));
  EXPECT_FALSE(drawn(1.0f));
  // Without a time the span is ignored and the item is drawn.
  EXPECT_TRUE(drawn(std::nullopt));

  edit::TextItem bad = item("Colour");
  bad.style = edit::TextStyle::Plain;
  // Five digits do not make a colour, and the item is then drawn in white instead of being
  // dropped.
  bad.color = "#12345";
  edit::TextItem white = bad;
  white.color = "#FFFFFF";
  render::RgbImage a = blank, b = blank;
  draw_text_items(a, {bad}, std::nullopt);
  draw_text_items(b, {white}, std::nullopt);
  EXPECT_EQ(a, b);
  // Without this check, the comparison above would also pass if neither item were drawn.
  EXPECT_NE(a, blank);

  render::RgbImage narrow = grey(3, 100);
  const render::RgbImage before = narrow;
  draw_text_items(narrow, {item("x", 0.2f)}, std::nullopt);
  EXPECT_EQ(narrow, before);
}

// Items drawn before are drawn from kept coverage: an item differing in any one field, or a
// picture of another size, must not take another's.
TEST(TextDraw, EachChangeOfItemOrSizeDrawsAfresh) {
  const edit::TextItem base = item("Kept");
  auto with = [&](auto change) {
    edit::TextItem t = base;
    change(t);
    return t;
  };
  const edit::TextItem changed[] = {
      with([](edit::TextItem& t) { t.text = "Kepu"; }),
      with([](edit::TextItem& t) { t.x = 0.3f; }),
      with([](edit::TextItem& t) { t.y = 0.3f; }),
      with([](edit::TextItem& t) { t.anchor = edit::Anchor::TopLeft; }),
      with([](edit::TextItem& t) { t.size = 0.08f; }),
      with([](edit::TextItem& t) { t.style = edit::TextStyle::Outline; }),
      with([](edit::TextItem& t) { t.weight = edit::Weight::Regular; }),
      with([](edit::TextItem& t) { t.color = "#FF0000"; }),
  };
  auto drawn = [](const edit::TextItem& t, std::uint32_t width) {
    render::RgbImage p = grey(width, 100);
    draw_text_items(p, {t}, std::nullopt);
    return p;
  };
  const render::RgbImage first = drawn(base, 200);
  for (const edit::TextItem& t : changed) {
    EXPECT_NE(drawn(t, 200), first) << t.text << " " << t.x << " " << t.size;
    // Drawing the base again after each variant shows that the variant's coverage has not replaced
    // or altered what the base gets.
    EXPECT_EQ(drawn(base, 200), first);
  }
  const render::RgbImage wider = drawn(base, 260);
  EXPECT_EQ(drawn(base, 260), wider);
  // Pictures of different widths are never equal, so the left 200 columns are cut out to compare
  // like with like. Rows are copied singly because their lengths differ.
  render::RgbImage left(200, 100);
  for (std::uint32_t y = 0; y < 100; ++y) {
    std::copy_n(wider.row(y), 200 * 3, left.row(y));
  }
  EXPECT_NE(left, first);  // centred on the wider picture, so placed elsewhere
  EXPECT_EQ(drawn(base, 200), first);
}

// Returns void because ASSERT_EQ leaves the function with a plain return.
void write_png(const std::string& path, const render::RgbImage& p) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{p.width, p.height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  ASSERT_EQ(
      spng_encode_image(ctx, p.pixels.data(), p.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
      0);
  std::size_t size = 0;
  int error = 0;
  // The encoded buffer now belongs to the caller, hence the std::free separate from freeing the
  // context.
  void* png = spng_get_png_buffer(ctx, &size, &error);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(png, 1, size, f);
  std::fclose(f);
  std::free(png);
  spng_ctx_free(ctx);
}

// The four styles, looked at once (LUMETTO_TEXT_PNG_DIR=folder writes them as PNG), then
// pinned by a hash of their pixels.
TEST(TextDraw, FourStylesPinned) {
  struct Case {
    edit::TextStyle style;
    const char* name;
    std::uint64_t hash;
  };
  const Case cases[] = {{edit::TextStyle::Plain, "plain", 0xc708251cc6dc5dfbull},
                        {edit::TextStyle::Shadow, "shadow", 0xf1fd72d1b714438dull},
                        {edit::TextStyle::Outline, "outline", 0x4f7024c324ecf3e6ull},
                        {edit::TextStyle::Box, "box", 0x6018367d23c31f61ull}};
  for (const Case& c : cases) {
    render::RgbImage p(480, 270);
    // The gradient makes blended results depend on position, so text that moves changes the hash
    // even if its shape stays the same.
    for (std::uint32_t y = 0; y < p.height; ++y) {
      for (std::uint32_t x = 0; x < p.width; ++x) {
        std::uint8_t* px = p.row(y) + x * 3;
        px[0] = std::uint8_t(60 + x / 4), px[1] = std::uint8_t(120 + y / 4), px[2] = 170;
      }
    }
    edit::TextItem title = item("안녕하세요 Lumetto\n두 번째 줄", 0.12f);
    title.style = c.style;
    title.color = "#FFE08A";
    edit::TextItem caption = item("Regular caption, bottom left", 0.06f);
    caption.style = c.style;
    caption.weight = edit::Weight::Regular;
    caption.anchor = edit::Anchor::BottomLeft;
    caption.x = 0;
    caption.y = 1;
    draw_text_items(p, {title, caption}, std::nullopt);
    // The picture is written before the hash is compared, so it can be looked at when the
    // comparison fails.
    if (const char* out = std::getenv("LUMETTO_TEXT_PNG_DIR")) {
      write_png(std::string(out) + "/text_" + c.name + ".png", p);
    }
    EXPECT_EQ(hash(p.pixels), c.hash) << c.name << " 0x" << std::hex << hash(p.pixels);
  }
}

}  // namespace
}  // namespace lumetto::text
