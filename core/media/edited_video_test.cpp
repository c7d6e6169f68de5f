/*
 * Runs the edited length, single frames, the whole render and the contact sheet against a library
 * in a temporary folder and clips made by ffmpeg. The main clip is a gray ramp whose brightness
 * encodes its own time, so the mean level of a returned frame tells which source moment was read.
 * Rows are inserted with the size and duration a test picks, which need not match the clip. A test
 * that decodes the ramp has to call make_ramp first; the length test never does.
 */
#include "core/media/edited_video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/library/picture_file.h"
#include "core/library/test_support.h"
#include "core/video/probe.h"
#include "core/video/test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;

using testing::text_of;

// Ten seconds of gray whose level is 25 × the original time, so a frame tells when it was taken.
struct EditedVideoTest : ::testing::Test {
  // Declared first because the library and the clip path are built from it, and destroyed last,
  // after the fixture has let go of the library inside it.
  testing::TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path() / "data");
  video::test::ScopedEnv tools{"LUMETTO_FFMPEG_DIR", "/usr/bin"};
  // Only a path until make_ramp writes the clip.
  fs::path ramp = dir.path() / "ramp.mp4";

  void make_ramp() {
    // 100 frames, 0.1 s apart. The last one, at 9.9 s, has level 247.5, still under 255, so no two
    // moments share a saturated white.
    video::test::make_clip({"-f", "lavfi", "-i", "color=black:s=32x24:r=10:d=10,format=rgb24,"
                            "geq=r='25*T':g='25*T':b='25*T'",
                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                            ramp.string()});
  }
  Asset add_video(const std::string& id, const fs::path& path, std::uint32_t width,
                  std::uint32_t height, std::optional<std::int64_t> duration_ms,
                  const std::string& recipe = "") {
    // A duration of nullopt gives a video row whose length is unknown.
    testing::insert_asset(*library, {.id = id,
                                     .kind = "video",
                                     .path = path.string(),
                                     .width = width,
                                     .height = height,
                                     .duration_ms = duration_ms});
    // Without a recipe text the asset has no edit stored at all, which differs from storing an
    // empty list of operations.
    if (!recipe.empty()) testing::insert_edit(*library, id, 1, recipe);
    // Read back through the library, so tests pass on the row as it is stored. The result is
    // dereferenced unchecked: the row just inserted has to be live.
    return *asset_where(*library, id, Where::live);
  }
  // The original time a frame of the ramp shows.
  static double original_time(const render::RgbImage& frame) {
    // Undoes the ramp's 25 levels per second: a mean of 100 is the frame at 4 s.
    return video::test::mean_luma(frame.pixels) / 25.0;
  }
};

TEST_F(EditedVideoTest, LengthFollowsTrimAndSpeedOfTheLatestRecipe) {
  struct Case {
    std::optional<std::int64_t> duration_ms;
    const char* recipe;
    float length;
  };
  // The length is the trimmed span inside the duration, divided by the speed. 2 to 8 at factor 2
  // gives 6 / 2 = 3; with only 5 s of video the end falls back to 5, so (5 - 2) / 2 = 1.5. A start
  // past the end and an unknown duration both give 0.
  const Case cases[] = {
      {10000, R"({"ops":[]})", 10},
      {10000, R"({"ops":[{"op":"trim","start":2,"end":8},{"op":"speed","factor":2}]})", 3},
      {5000, R"({"ops":[{"op":"trim","start":2,"end":8},{"op":"speed","factor":2}]})", 1.5},
      {10000, R"({"ops":[{"op":"trim","start":1,"end":30}]})", 9},
      {10000, R"({"ops":[{"op":"trim","start":12}]})", 0},
      {10000, R"({"ops":[{"op":"speed","factor":0.5}]})", 20},
      {std::nullopt, R"({"ops":[{"op":"speed","factor":0.5}]})", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "v" + std::to_string(n++);
    // The clip does not exist in this test, so the length has to come from the row's duration and
    // the recipe, without opening the file.
    add_video(id, ramp, 32, 24, c.duration_ms, c.recipe);
    auto length = edited_length(*library, id);
    ASSERT_TRUE(length) << text_of(length.error());
    EXPECT_FLOAT_EQ(*length, c.length) << c.recipe;
  }

  testing::insert_asset(*library, {.id = "photo"});
  auto photo = edited_length(*library, "photo");
  ASSERT_FALSE(photo);
  EXPECT_EQ(photo.error(), CoreError(error::InvalidEdit{"this is a photo, not a video"}));
  // A row with a deletion time is still in the table but no longer live, so it must answer as if
  // it were not found.
  testing::insert_asset(*library,
                        {.id = "gone", .kind = "video", .deleted_at = "2024-05-02 12:00:00"});
  auto gone = edited_length(*library, "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), CoreError(error::AssetNotFound{"gone"}));
}

TEST_F(EditedVideoTest, FrameIsReadAtTheOriginalTimeOfTheClampedEditedTime) {
  make_ramp();
  struct Case {
    const char* recipe;
    float seconds;
    float used;       // the edited time the frame reports
    double original;  // the time of the source it shows
  };
  const char* trim_and_speed = R"({"ops":[{"op":"trim","start":2,"end":8},{"op":"speed","factor":2}]})";
  // The source time is start + edited time × factor: 1 s shows 2 + 1 × 2 = 4 s, and 5 s is first
  // clamped to the length 3, showing 8 s. NaN has to become 0, although every ordering comparison
  // with it is false. A trim that ends before it starts has length 0 and shows its start.
  const Case cases[] = {
      {trim_and_speed, 5, 3, 8},
      {trim_and_speed, 1, 1, 4},
      {trim_and_speed, -1, 0, 2},
      {trim_and_speed, std::numeric_limits<float>::quiet_NaN(), 0, 2},
      {R"({"ops":[{"op":"trim","start":6,"end":5}]})", 4, 0, 6},
      {R"({"ops":[{"op":"trim","start":7,"end":30}]})", 100, 3, 9.8},  // the reader's last frame
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "v" + std::to_string(n++);
    add_video(id, ramp, 32, 24, 10000, c.recipe);
    auto frame = edited_video_frame(*library, id, c.seconds, 16);
    ASSERT_TRUE(frame) << text_of(frame.error());
    EXPECT_FLOAT_EQ(frame->seconds, c.used) << c.recipe << " at " << c.seconds;
    // 0.15 s is one and a half frames, or 3.75 gray levels, which leaves room for the loss in
    // encoding and scaling.
    EXPECT_NEAR(original_time(frame->picture), c.original, 0.15) << c.recipe << " at " << c.seconds;
    EXPECT_EQ(frame->picture.width, 16u);
    EXPECT_EQ(frame->picture.height, 12u);
  }
}

TEST_F(EditedVideoTest, FrameTakesTheGeometryAndTheLookAtTheEditedTime) {
  make_ramp();
  const Asset video = add_video("v", ramp, 32, 24, 10000);
  // Passes the recipe straight to the renderer, so nothing stored in the library takes part. A
  // failed frame is reported here and becomes an empty picture, so the comparisons below never
  // dereference an error.
  auto frame_with = [&](const std::string& text, float seconds) {
    auto frame = render_video_frame(*library, video, testing::recipe_of(text), 16, seconds);
    EXPECT_TRUE(frame) << text_of(frame.error());
    return frame ? frame->picture : render::RgbImage{};
  };
  // The 32 × 24 clip fits a long side of 16 as 16 × 12; the quarter turn swaps the sides.
  const render::RgbImage turned =
      frame_with(R"({"ops":[{"op":"trim","start":4},{"op":"rotate","quarter_turns":1}]})", 0.5);
  EXPECT_EQ(turned.width, 12u);
  EXPECT_EQ(turned.height, 16u);

  // A text shown during the first edited second: it is there at 0.5 s of the edited video
  // (4.5 s of the original) and gone at 2 s.
  const std::string trimmed = R"({"ops":[{"op":"trim","start":4}]})";
  const std::string titled =
      R"({"ops":[{"op":"trim","start":4},{"op":"text","items":[{"text":"WWW","size":0.5,)"
      R"("color":"#000000","style":"plain","start":0,"end":1}]}]})";
  // Both recipes share the trim, so only the text can make the frames differ. If its times were
  // counted on the original timeline, 4.5 s would lie outside 0 to 1 and the first check would
  // fail. The second compares whole pictures, so equal input has to render to equal pixels.
  EXPECT_NE(frame_with(titled, 0.5), frame_with(trimmed, 0.5));
  EXPECT_EQ(frame_with(titled, 2), frame_with(trimmed, 2));
}

TEST_F(EditedVideoTest, FrameFitsTheLongSideWithEvenSides) {
  const fs::path uhd = dir.path() / "uhd.mp4";
  video::test::make_clip({"-f", "lavfi", "-i", "color=gray:s=3840x2160:r=2:d=1", "-c:v", "libx264",
                          "-preset", "ultrafast", "-pix_fmt", "yuv420p", uhd.string()});
  const Asset video = add_video("v", uhd, 3840, 2160, 1000);
  // An empty recipe leaves only the scaling: 2160 × 1024 / 3840 = 576.
  auto large = render_video_frame(*library, video, {}, 1024, 0);
  ASSERT_TRUE(large) << text_of(large.error());
  EXPECT_EQ(large->picture.width, 1024u);
  EXPECT_EQ(large->picture.height, 576u);

  // Read at 6 × 2, cropped to one pixel, then brought up to the smallest even frame.
  auto tiny = render_video_frame(
      *library, video,
      testing::recipe_of(R"({"ops":[{"op":"crop","x":0,"y":0,"width":0.1,"height":0.1}]})"), 3, 0);
  ASSERT_TRUE(tiny) << text_of(tiny.error());
  EXPECT_EQ(tiny->picture.width, 2u);
  EXPECT_EQ(tiny->picture.height, 2u);
}

TEST_F(EditedVideoTest, RenderOfTheWholeVideoUsesTheLatestRecipe) {
  make_ramp();
  const Asset video =
      add_video("v", ramp, 32, 24, 10000, R"({"ops":[{"op":"trim","start":2,"end":4}]})");
  // The "out" folder is not made here, so the render has to create it.
  const fs::path output = dir.path() / "out" / "edited.mp4";
  std::uint64_t last = 0;
  auto rendered = render_edited_video(*library, video, output, 1920, false,
                                      [&](std::uint64_t done, std::uint64_t) { last = done; });
  ASSERT_TRUE(rendered) << text_of(rendered.error());
  auto info = video::probe("/usr/bin/ffprobe", output);
  ASSERT_TRUE(info) << text_of(info.error());
  EXPECT_NEAR(static_cast<double>(info->duration_ms), 2000, 150);
  // Two seconds at 10 frames per second: the last progress call has to report all 20 frames.
  EXPECT_EQ(last, 20u);

  // Trashes the row behind the back of the Asset read earlier. That copy still looks live, so the
  // render has to ask the library again and must refuse before it leaves a file.
  testing::sqlite3_tool(dir.path() / "data" / "library.db",
                        "UPDATE assets SET deleted_at = '2024-05-02 12:00:00';");
  const fs::path second = dir.path() / "out" / "second.mp4";
  auto trashed = render_edited_video(*library, video, second, 1920, false, {});
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error(), CoreError(error::AssetNotFound{"v"}));
  EXPECT_FALSE(fs::exists(second));
}

// The moment count is clamped to at least 1; columns, cell width and times follow from it.
TEST_F(EditedVideoTest, ContactSheetLaysOutClampedMoments) {
  make_ramp();
  // The row claims 16:9 while the clip is 4:3, and the sizes expected below follow the row.
  add_video("sheet", ramp, 1920, 1080, 10000,
            R"({"ops":[{"op":"trim","start":1.2345},{"op":"speed","factor":2}]})");
  struct Case {
    std::uint32_t asked;
    std::uint32_t width, height;
    std::vector<double> times;
  };
  // The edited length is (10 - 1.2345) / 2 = 4.38 s, and each moment is the middle of its equal
  // share: 2.19 for one, 1.10 and 3.29 for two, then rounded to 0.1.
  const Case cases[] = {
      {0, 1024, 576, {2.2}},
      {2, 1024, 286, {1.1, 3.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto sheet = video_contact_sheet(*library, "sheet", c.asked);
    ASSERT_TRUE(sheet) << text_of(sheet.error());
    // Compared exactly, so the times must be rounded as doubles; a float 2.2 widened to double
    // would not be equal.
    EXPECT_EQ(sheet->times, c.times);
    // The reader takes a path, so the bytes go through a file, which each case overwrites.
    const fs::path file = dir.path() / "sheet.jpg";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(sheet->jpeg.data(), 1, sheet->jpeg.size(), out);
    std::fclose(out);
    auto picture = image_io::read_picture(file);
    ASSERT_TRUE(picture) << text_of(picture.error());
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
}

}  // namespace
}  // namespace lumetto::library
