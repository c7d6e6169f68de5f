/*
 * Pins the exact reply texts of the shared record builders, so a renamed key, a changed order or a
 * different number format fails here. Most cases build a small record, pass it through the builder
 * and compare the serialised text; the rest look at single values. The glyph warning and both
 * outcomes of json_reply are checked the same way.
 */
#include "mcp/tools/frame.h"

#include <gtest/gtest.h>

#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// The duration also decides the kind: a value makes a video, none makes a photo. The edited size
// differs from the stored one, so swapped width keys would show in the text.
library::Asset video_of(std::optional<std::uint64_t> duration_ms) {
  library::Asset asset;
  asset.id = "v";
  asset.kind = duration_ms ? library::Kind::video : library::Kind::photo;
  asset.duration_ms = duration_ms;
  asset.file_name = "a.mov";
  asset.source = library::Source::camera;
  asset.width = 1920;
  asset.height = 1080;
  asset.edited_width = 1080;
  asset.edited_height = 1080;
  asset.taken_at = "2024-05-01 12:00:00";
  return asset;
}

TEST(AssetFacts, GoldenTexts) {
  // 5000 ms must read 5.0 and not 5: the value stays a double even when it is whole.
  const struct {
    std::optional<std::uint64_t> duration_ms;
    const char* kind;
    const char* seconds;
  } cases[] = {{12345, "video", "12.345"}, {5000, "video", "5.0"}, {std::nullopt, "photo", "null"}};
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_encode::reply_text(asset_facts(video_of(c.duration_ms))),
              std::string(R"({"duration_seconds":)") + c.seconds +
                  R"(,"edited":false,"file_name":"a.mov","has_camera_info":false,"height":1080,)"
                  R"("id":"v","kind":")" + c.kind +
                  R"(","original_height":1080,"original_width":1920,"source":"camera",)"
                  R"("taken_at":"2024-05-01 12:00:00","width":1080})");
  }
}

TEST(AssetFacts, CameraAndStoredBytes) {
  library::Asset asset = video_of(std::nullopt);
  asset.exif.camera = "X100V";
  asset.edited = true;
  // 0xE9 would open a three-byte UTF-8 sequence, but a full stop follows, so that one byte is
  // replaced by U+FFFD, which is EF BF BD in the expected name.
  asset.file_name = "caf\xe9.jpg";  // Latin-1 on disk
  json facts = asset_facts(asset);
  EXPECT_EQ(facts["has_camera_info"], true);
  EXPECT_EQ(facts["edited"], true);
  EXPECT_EQ(facts["file_name"], "caf\xef\xbf\xbd.jpg");
}

TEST(ShootingSettings, AllEightKeysAlways) {
  EXPECT_EQ(mcp_encode::reply_text(shooting_settings({})),
            R"({"aperture":null,"camera":null,"focal_length_35mm":null,"focal_length_mm":null,)"
            R"("iso":null,"lens":null,"shutter":null,"taken_at":null})");
  // The values are given by position, so reordering the fields of ExifSummary would break this
  // line or change its meaning.
  exif::ExifSummary full{"X100V", "23mm 한글", 23.0, 35, 2.0, "1/250", 160, "2024:05:01 12:00:00"};
  EXPECT_EQ(mcp_encode::reply_text(shooting_settings(full)),
            R"({"aperture":2.0,"camera":"X100V","focal_length_35mm":35,"focal_length_mm":23.0,)"
            R"("iso":160,"lens":"23mm 한글","shutter":"1/250","taken_at":"2024:05:01 12:00:00"})");
  exif::ExifSummary odd;
  odd.aperture = std::numeric_limits<double>::infinity();
  // The value itself must be null here, not merely print as null when serialised.
  EXPECT_TRUE(shooting_settings(odd)["aperture"].is_null());
}

TEST(GlyphWarning, SortedOnceEach) {
  EXPECT_FALSE(glyph_warning({}));
  // The repeated U+1F600 appears once, and U+1F389 comes first because its code point is lower.
  EXPECT_EQ(glyph_warning({U'\U0001F600', U'\U0001F389', U'\U0001F600'}),
            "These characters cannot be drawn and were left out: \U0001F389\U0001F600. Emoji are "
            "not supported; use words instead if they matter.");
  // These two take the two-byte and three-byte branches of the encoder; the emoji above take the
  // four-byte one.
  EXPECT_EQ(glyph_warning({U'\u2603', U'\u00e9'}),
            "These characters cannot be drawn and were left out: \u00e9\u2603. Emoji are not "
            "supported; use words instead if they matter.");
}

TEST(JsonReply, SortedCompactOrTheFailureText) {
  json reply = json::object();
  // The keys go in as b, then a, and must come out sorted. The float shows its widened digits.
  reply["b"] = static_cast<double>(0.06f);
  reply["a"] = "한국어";
  ToolResult ok = json_reply(reply);
  EXPECT_FALSE(ok.is_error);
  ASSERT_EQ(ok.content.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(ok.content[0]).text, R"({"a":"한국어","b":0.05999999865889549})");
  ToolResult failed = json_reply(fail(std::string("photo not found: x")));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(std::get<TextBlock>(failed.content[0]).text, "photo not found: x");
}

}  // namespace
}  // namespace lumetto::tools
