// Redraw against fake Gemini and OpenAI services on 127.0.0.1 speaking their wire formats.
#include "core/redraw/redraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/edit/recipe_writer.h"
#include "core/http/testing/fake_server.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/test_support.h"
#include "core/redraw/providers.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::redraw {
namespace {
namespace fs = std::filesystem;
using edit::Provider;
using edit::Target;
using http::testing::FakeReply;
using http::testing::FakeServer;
using http::testing::RecordedRequest;

constexpr std::string_view kGemini = "gemini-nano-banana-2.1";
// Not OpenAI's default row, so the request has to carry the caller's choice.
constexpr std::string_view kOpenAi = "gpt-image-2.6-flare";

render::RgbImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> c) {
  render::RgbImage picture(width, height);
  // The pixels are one flat run of R, G, B bytes, so the index modulo 3 picks the channel.
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = c[i % 3];
  return picture;
}

std::vector<std::uint8_t> data_url_bytes(const std::string& url) {
  // Drops everything up to the comma that ends the data URL's header. The result is dereferenced
  // unchecked, so the text must be valid base64.
  return *redraw_providers::base64_decode(url.substr(url.find(',') + 1));
}

// Joins a scratch library with one fake server that plays both services. A test adds a photo, sets
// the answer, calls redraw, and then reads the stored patch and the recorded request. Each test
// gets a fresh fixture, so request indexes start at 0.
struct Redraw : ::testing::Test {
  vision::testing::World world;
  FakeServer server;
  std::string picture_b64;  // what both services answer with

  void SetUp() override {
    ::setenv("LUMETTO_OPENAI_BASE", server.base_url().c_str(), 1);
    ::setenv("LUMETTO_GEMINI_BASE", (server.base_url() + "/g").c_str(), 1);
    // The handlers build the reply when the request comes in, so answer_with has to run before
    // redraw. Each wraps the same picture in its own service's JSON shape.
    server.route("POST", "/v1/images/edits", [this](const RecordedRequest&) {
      return FakeReply::json(200, R"({"created":1,"data":[{"b64_json":")" + picture_b64 + "\"}]}");
    });
    server.route("POST", "/g/v1beta/interactions", [this](const RecordedRequest&) {
      return FakeReply::json(
          200, R"({"id":"i1","outputs":[{"type":"image","mime_type":"image/jpeg","data":")" +
                   picture_b64 + "\"}]}");
    });
  }
  void TearDown() override {
    ::unsetenv("LUMETTO_OPENAI_BASE");
    ::unsetenv("LUMETTO_GEMINI_BASE");
  }

  // A gray photo whose original is a PNG of one size while the library stores another.
  void photo(const std::string& id, std::uint32_t width, std::uint32_t height,
             std::uint32_t stored_width, std::uint32_t stored_height) {
    const fs::path path = world.file(id + ".png");
    // A failed ASSERT leaves just this helper, not the test that called it; the photo would then
    // be missing from the library.
    ASSERT_TRUE(image_io::save_png(path, filled(width, height, {128, 128, 128})));
    library::testing::insert_asset(*world.library, {.id = id,
                                                    .path = path.string(),
                                                    .width = stored_width,
                                                    .height = stored_height});
  }
  void answer_with(const std::vector<std::uint8_t>& bytes) {
    picture_b64 = redraw_providers::base64_encode(bytes);
  }
  RedrawRequest request(Provider provider, std::optional<Target> target = std::nullopt) {
    // Prompt, extra and key carry stray white space on purpose: the tests expect "make it blue",
    // "Keep every face." and "k-1" to arrive trimmed.
    return {.prompt = "  make it blue \n",
            .extra = " Keep every face. ",
            .model = std::string(provider == Provider::Gemini ? kGemini : kOpenAi),
            .key = " k-1 ",
            .target = std::move(target),
            .provider = provider};
  }
  image_io::Raster patch_of(const std::string& id, const edit::ErasePatch& patch) {
    auto raster = image_io::decode_with_limits(erase::patches_dir(world.library->root(), id) /
                                               patch.file);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure the caller gets an empty raster, and its size checks fail in turn.
    EXPECT_TRUE(raster);
    return raster ? std::move(*raster) : image_io::Raster{};
  }
  nlohmann::json sent_body(std::size_t i = 0) {
    // The index counts requests over the whole test, for both services together; at() throws when
    // that request was never made.
    return nlohmann::json::parse(server.requests().at(i).body);
  }
};

TEST_F(Redraw, ChecksComeInOrderAndTheFirstThreeNeedNoLibrary) {
  photo("p", 60, 40, 60, 40);
  library::testing::insert_asset(*world.library, {.id = "v", .kind = "video"});
  const Target area{Target::Area{{{0.5f, 0.5f, 1}}, std::nullopt}};
  // The mask file is named after the target's key with the colons replaced, so the blank mask
  // saved below is the one this target leads to. That takes the last case past "not found" to the
  // check for an empty region. The mask is half the photo's size and is scaled up on the way.
  std::string key = local::target_key(area);
  std::replace(key.begin(), key.end(), ':', '_');
  fs::create_directories(world.library->renders_dir() / "p");
  ASSERT_TRUE(image_io::save_png(world.library->renders_dir() / "p" / (key + ".png"),
                                 render::Mask(30, 20)));
  // Names a patch that was never stored for this photo, so the call must stop at the patch check.
  const std::vector<edit::EditOp> missing_patch{
      edit::EditOp{edit::EditOp::Erase{{{"0b7a3c1e-5f2d-4c8a-9e6b-1d2f3a4b5c6d.png", {0, 0, 0.5f, 0.5f}, std::nullopt}}}}};

  struct Case {
    const char* name;
    std::string id;
    std::function<void(RedrawRequest&)> change;
    std::vector<edit::EditOp> ops;
    std::string text;
  };
  // The first two rows break two things at once, and the expected text shows which check comes
  // first. The rows with the id "nobody" would end in AssetNotFound if the library were asked
  // before the prompt, model and key had been checked.
  const Case cases[] = {
      {"blank prompt before the key", "nobody",
       [](RedrawRequest& r) { r.prompt = " \t "; r.key = ""; }, {},
       "invalid edit: say what to change, e.g. \"make the shirt white\""},
      {"model before the key", "nobody",
       [](RedrawRequest& r) { r.model = "dall-e-2"; r.key = ""; }, {},
       "invalid edit: OpenAI has no model called dall-e-2"},
      {"key before the asset", "nobody", [](RedrawRequest& r) { r.key = "  "; }, {},
       "OpenAI 키가 없어요. 위쪽 AI 서비스에서 키를 넣어 주세요."},
      {"gemini's key", "nobody",
       [](RedrawRequest& r) {
         r.provider = Provider::Gemini;
         r.model = std::string(kGemini);
         r.key = "";
       },
       {}, "Google Gemini 키가 없어요. 위쪽 AI 서비스에서 키를 넣어 주세요."},
      {"no asset", "nobody", [](RedrawRequest&) {}, {}, ""},
      {"video", "v", [](RedrawRequest&) {}, {}, "invalid edit: only a photo can be redrawn"},
      {"missing patch", "p", [](RedrawRequest&) {}, missing_patch,
       "invalid edit: erased spot 0b7a3c1e-5f2d-4c8a-9e6b-1d2f3a4b5c6d.png is not one of this photo's; erase again instead"},
      {"empty mask", "p", [&](RedrawRequest& r) { r.target = area; }, {},
       "invalid edit: nothing was picked to redraw"},
  };
  for (const Case& c : cases) {
    // Starts from a valid OpenAI request, so whatever fails comes from the row's own change, id or
    // ops.
    RedrawRequest r = request(Provider::Openai);
    c.change(r);
    auto result = redraw(*world.library, c.id, c.ops, r);
    ASSERT_FALSE(result) << c.name;
    // An empty text marks the row that is checked by error type instead of by wording.
    if (c.text.empty()) {
      EXPECT_TRUE(result.error().is<error::AssetNotFound>()) << error::debug_text(result.error());
    } else {
      EXPECT_EQ(error::core_error_text(result.error()), c.text) << c.name;
    }
  }
  // All the cases above were refused before the exchange, so no service was called and no patch
  // folder was made.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(erase::patches_dir(world.library->root(), "p")));

  // A picture that does not decode, and one whose header claims more than the memory cap.
  std::vector<std::uint8_t> huge = *library::encode_jpeg(filled(8, 8, {1, 2, 3}), 90);
  // The JPEG marker of a baseline frame header, which holds the picture's dimensions.
  const std::uint8_t sof[] = {0xff, 0xc0};
  auto at = std::search(huge.begin(), huge.end(), std::begin(sof), std::end(sof));
  ASSERT_NE(at, huge.end());
  // Counted from the marker: two bytes of marker, two of length and one of precision put the
  // height at 5 and the width at 7, high byte first. 0x7530 is 30000, and at three bytes a pixel
  // that is about 2.7 GB, far over the cap, though the file itself stays tiny.
  for (int i : {5, 7}) at[i] = 0x75, at[i + 1] = 0x30;  // 30000 x 30000
  auto refused = image_io::decode_bytes(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(error::debug_text(refused.error()).find("512 MiB"), std::string::npos)
      << error::debug_text(refused.error());
  // Text that is no picture and a picture over the cap end in the same message to the user; the
  // decoder's own reason is not passed on.
  for (const auto& bytes : {std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}, huge}) {
    answer_with(bytes);
    for (Provider provider : {Provider::Gemini, Provider::Openai}) {
      auto result = redraw(*world.library, "p", {}, request(provider));
      ASSERT_FALSE(result);
      EXPECT_EQ(error::core_error_text(result.error()),
                provider == Provider::Gemini
                    ? "Google Gemini가 보낸 그림을 읽지 못했어요. 다시 해 주세요."
                    : "OpenAI가 보낸 그림을 읽지 못했어요. 다시 해 주세요.");
    }
  }
  // These requests did go out, but decoding comes before storing, so there is still no patch
  // folder.
  EXPECT_FALSE(fs::exists(erase::patches_dir(world.library->root(), "p")));
}

TEST_F(Redraw, TheWholePhotoIsSentWithoutAMaskAndTheAnswerStretchedOverIt) {
  struct Case {
    Provider provider;
    std::uint32_t width, height;                // the original file
    std::uint32_t stored_width, stored_height;  // the library's record
    std::uint32_t answer_width, answer_height;
    std::uint32_t sent_width, sent_height;
    bool smaller;
  };
  // Row one: 2100 x 60 scaled by 2048/2100 gives 2048 x 58.5, rounded to 59. The smaller flag uses
  // the stored size: 0.9 x 4000 is 3600, well over 1024. The other two rows sit on either side of
  // 0.9 x 1500 = 1350, with longer sides of 1400 and 1349.
  const Case cases[] = {
      // Over 2048 the photo goes out brought down to fit.
      {Provider::Gemini, 2100, 60, 4000, 3000, 1024, 1024, 2048, 59, true},
      {Provider::Openai, 150, 100, 1500, 1000, 1400, 1000, 150, 100, false},
      {Provider::Openai, 150, 100, 1500, 1000, 1349, 900, 150, 100, true},
  };
  // Also the index of the case's request, which holds because each case makes exactly one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = "p" + std::to_string(n);
    photo(id, c.width, c.height, c.stored_width, c.stored_height);
    const render::RgbImage blue = filled(c.answer_width, c.answer_height, {20, 40, 230});
    // Each service answers in its own format, so both the JPEG and the PNG path through the
    // decoder are used.
    answer_with(c.provider == Provider::Gemini
                    ? *library::encode_jpeg(blue, 90)
                    : *image_io::png_bytes(blue, render::Mask(blue.width, blue.height, 255)));
    auto result = redraw(*world.library, id, {}, request(c.provider));
    ASSERT_TRUE(result) << error::debug_text(result.error());
    EXPECT_EQ(result->result_width, c.answer_width);
    EXPECT_EQ(result->result_height, c.answer_height);
    EXPECT_EQ(result->smaller, c.smaller);
    // Without a target the region is the whole photo, whatever its pixel size.
    EXPECT_EQ(result->patch.rect, (edit::Rect{0, 0, 1, 1}));
    ASSERT_TRUE(result->patch.redrawn);
    // The patch keeps the trimmed prompt without the extra instructions, although both were sent.
    EXPECT_EQ(*result->patch.redrawn,
              (edit::Redrawn{"make it blue", c.provider, request(c.provider).model}));

    const image_io::Raster patch = patch_of(id, result->patch);
    // The patch has the size of the picture sent, not that of the answer or the stored record: in
    // row one a 1024 x 1024 answer is stretched to 2048 x 59.
    EXPECT_EQ(patch.width, c.sent_width);
    EXPECT_EQ(patch.height, c.sent_height);
    ASSERT_EQ(patch.layout, image_io::PixelLayout::Rgba8);
    // Four bytes a pixel: offset 3 is alpha, opaque everywhere when there is no mask, and offset 2
    // is blue, with a margin of 3 for JPEG loss.
    for (std::size_t i = 0; i < patch.data.size(); i += 4) {
      ASSERT_EQ(patch.data[i + 3], 255);
      ASSERT_NEAR(patch.data[i + 2], 230, 3);
    }

    const nlohmann::json body = sent_body(n);
    std::vector<std::uint8_t> jpeg;
    if (c.provider == Provider::Gemini) {
      // A blank line separates the prompt from the extra instructions.
      EXPECT_EQ(body["input"][0]["text"], "make it blue\n\nKeep every face.");
      jpeg = *redraw_providers::base64_decode(body["input"][1]["data"].get<std::string>());
    } else {
      EXPECT_EQ(body["prompt"], "make it blue\n\nKeep every face.");
      EXPECT_FALSE(body.contains("mask"));
      jpeg = data_url_bytes(body["images"][0]["image_url"]);
    }
    EXPECT_EQ(server.requests().at(n).header(c.provider == Provider::Gemini ? "x-goog-api-key"
                                                                           : "authorization"),
              c.provider == Provider::Gemini ? "k-1" : "Bearer k-1");
    // A plain JPEG of the source: no EXIF block.
    const std::string_view exif("Exif\0\0", 6);
    // The view is given its length of 6 because the two zero bytes that end the EXIF signature
    // would otherwise cut it short.
    EXPECT_EQ(std::search(jpeg.begin(), jpeg.end(), exif.begin(), exif.end()), jpeg.end());
    auto sent = image_io::decode_bytes(jpeg);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->width, c.sent_width);
    EXPECT_EQ(sent->height, c.sent_height);
    ++n;
  }
}

TEST_F(Redraw, OpenAiMaskIsClearExactlyWhereTheSpreadMaskIsSet) {
  photo("p", 240, 160, 240, 160);
  // A square answer for a 3:2 photo, so it must be stretched before the region is cut out.
  answer_with(*image_io::png_bytes(filled(512, 512, {250, 10, 10}), render::Mask(512, 512, 255)));
  // Points are fractions of the photo: the stroke runs from pixel (72, 64) to (144, 72). At 160
  // pixels high, 0.006 of the shorter side is 0.96, so the smallest spread widths apply.
  const Target brush{Target::Brush{{{{0.3f, 0.4f}, {0.6f, 0.45f}}}, 0.03f}};
  auto result = redraw(*world.library, "p", {}, request(Provider::Openai, brush));
  ASSERT_TRUE(result) << error::debug_text(result.error());
  const image_io::Raster patch = patch_of("p", result->patch);
  const auto& rect = result->patch.rect;
  // Turns the stored fractions back into pixels. Rounding matters because a fraction times 240 can
  // land just under the whole number, and truncating would shift the window by one.
  const auto left = static_cast<std::uint32_t>(std::lround(rect[0] * 240));
  const auto top = static_cast<std::uint32_t>(std::lround(rect[1] * 160));
  EXPECT_EQ(patch.width, static_cast<std::uint32_t>(std::lround(rect[2] * 240)));
  EXPECT_EQ(patch.height, static_cast<std::uint32_t>(std::lround(rect[3] * 160)));
  // The patch covers the region around the stroke, not the full width.
  EXPECT_LT(patch.width, 240u);

  auto mask = image_io::decode_bytes(data_url_bytes(sent_body()["mask"]["image_url"]));
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->layout, image_io::PixelLayout::Rgba8);
  // The mask must have the size of the photo sent, not of the region.
  ASSERT_EQ(mask->width, 240u);
  ASSERT_EQ(mask->height, 160u);
  int clear = 0;
  for (std::uint32_t y = 0; y < 160; ++y) {
    for (std::uint32_t x = 0; x < 240; ++x) {
      // Four bytes a pixel, with the row offset widened before multiplying.
      const std::uint8_t* m = &mask->data[(std::size_t{y} * 240 + x) * 4];
      ASSERT_EQ(m[0] | m[1] | m[2], 0);
      // Tested first, so the unsigned subtractions below are not evaluated for a pixel left of or
      // above the patch, where they would wrap around.
      const bool inside = x >= left && x < left + patch.width && y >= top &&
                          y < top + patch.height;
      const bool set =
          inside && patch.data[((std::size_t{y} - top) * patch.width + (x - left)) * 4 + 3] > 0;
      // Any patch alpha above zero, soft edge included, must match a fully clear mask pixel; all
      // others are opaque. This ties what OpenAI may paint to what the patch later shows.
      ASSERT_EQ(m[3], set ? 0 : 255) << x << "," << y;
      clear += set;
    }
  }
  // Without this, an empty mask paired with an empty patch alpha would pass the loop.
  EXPECT_GT(clear, 200);
  // The patch's colour is the answer's at the same place; the edge of the region has alpha.
  EXPECT_NEAR(patch.data[((patch.height / 2) * patch.width + patch.width / 2) * 4], 250, 3);

  // Gemini gets the same job without a mask.
  auto gemini = redraw(*world.library, "p", {}, request(Provider::Gemini, brush));
  ASSERT_TRUE(gemini) << error::debug_text(gemini.error());
  // The region comes from the target alone, so both services yield the same rectangle.
  EXPECT_EQ(gemini->patch.rect, result->patch.rect);
  // Request 1 is Gemini's, after OpenAI's at 0. Its input holds the text and the photo and nothing
  // else.
  EXPECT_EQ(sent_body(1)["input"].size(), 2u);
  EXPECT_EQ(sent_body(1).dump().find("mask"), std::string::npos);
}

}  // namespace
}  // namespace lumetto::redraw
