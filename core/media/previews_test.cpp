/*
 * Checks previews from the outside, by comparing answers with the files in the render folder and
 * by decoding them to look at sides and brightness. PreviewTest works on one 96 x 64 photo and
 * covers file names, versions, the trash and the caches' response to changes. VideoPreviewTest
 * uses a clip that brightens steadily, so the brightness of a picture tells which second it was
 * taken from. Both fixtures build a fresh world for each test, so steps inside a test build on
 * each other but tests do not.
 */
#include "core/media/previews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/library/trash.h"
#include "core/video/test_support.h"
#include "core/vision/proxy.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using edit::EditOp;
using testing::insert_edit;

// A missing file gives no bytes, so comparing it with a real preview fails instead of throwing.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The error text is built only when the expectation fails, so error() is not called on a success.
// After a failure the caller gets an empty 0 x 0 picture and its own size checks fail too.
render::RgbImage decoded(const CoreResult<SharedJpeg>& jpeg) {
  EXPECT_TRUE(jpeg) << error::debug_text(jpeg.error());
  if (!jpeg) return {};
  auto picture = decode_preview(**jpeg);
  EXPECT_TRUE(picture) << error::debug_text(picture.error());
  return picture ? std::move(*picture) : render::RgbImage{};
}

// The photo starts without edits, which is why the first files in these tests are named v0.
struct PreviewTest : ::testing::Test {
  vision::testing::World world;
  Asset photo = world.add_photo("p", 96, 64);
  fs::path folder = vision::render_folder(*world.library, "p");
};

TEST_F(PreviewTest, SizeIsClampedIntoTheFileNameAndTheFileIsServedAsStored) {
  struct Case {
    std::uint32_t asked;
    const char* file;
    std::uint32_t long_side;
  };
  // 10 is raised to 64. 5000 is lowered to 2048 in the name, yet the picture stays 96 wide because
  // nothing is enlarged. 80 lies within the range and is kept.
  for (const Case& c : {Case{10, "v0_64.jpg", 64}, Case{5000, "v0_2048.jpg", 96},
                        Case{80, "v0_80.jpg", 80}}) {
    SCOPED_TRACE(c.asked);
    auto jpeg = edited_preview(*world.library, "p", c.asked);
    ASSERT_TRUE(jpeg) << error::debug_text(jpeg.error());
    EXPECT_EQ(file_bytes(folder / c.file), **jpeg);
    EXPECT_EQ(decoded(jpeg).width, c.long_side);
  }
  // A finished write must leave no temporary file beside the render.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
  }
}

TEST_F(PreviewTest, ACachedFileIsAnsweredByteForByteEvenWhenDamaged) {
  // No render has run yet, so the folder has to be made by hand.
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // preview reads it.
  std::ofstream(folder / "v0_300.jpg", std::ios::binary) << "not a jpeg";
  auto jpeg = edited_preview(*world.library, "p", 300);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(std::string((*jpeg)->begin(), (*jpeg)->end()), "not a jpeg");
  EXPECT_TRUE(decode_preview(**jpeg).error().is<ImageError>());
}

TEST_F(PreviewTest, EachEntryPointRendersItsOwnVersion) {
  insert_edit(*world.library, "p", 1, R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
  insert_edit(*world.library, "p", 2, R"({"ops":[{"op":"exposure","ev":1.5}]})");
  const auto turned = decoded(version_preview(*world.library, "p", 1, 64));
  // The turn makes 64 x 96, the factor is 64 / 96, and 64 x 0.667 = 42.7 rounds to 43.
  EXPECT_EQ(turned.width, 43u);  // 64 x 96 fitted into 64
  EXPECT_EQ(turned.height, 64u);
  EXPECT_TRUE(fs::exists(folder / "v1_64.jpg"));

  const auto latest = decoded(edited_preview(*world.library, "p", 64));
  const auto original = decoded(original_preview(*world.library, "p", 64));
  EXPECT_TRUE(fs::exists(folder / "v2_64.jpg"));
  EXPECT_TRUE(fs::exists(folder / "v0_64.jpg"));
  // Equal widths show that version 2 stands alone: the turn of version 1 is not carried into it.
  ASSERT_EQ(latest.width, original.width);
  // The first byte belongs to the top left pixel. The margin of 20 keeps small JPEG differences
  // from passing as the exposure change.
  EXPECT_GT(latest.pixels[0], original.pixels[0] + 20);  // the left half is brighter
}

TEST_F(PreviewTest, ATrashedAssetHasOnlyTheTrashPreview) {
  ASSERT_TRUE(move_to_trash(*world.library, "p"));
  EXPECT_TRUE(edited_preview(*world.library, "p", 64).error().is<error::AssetNotFound>());
  EXPECT_TRUE(original_preview(*world.library, "p", 64).error().is<error::AssetNotFound>());
  // Version 0 is refused as well: the asset is looked up as live before any recipe is chosen.
  EXPECT_TRUE(version_preview(*world.library, "p", 0, 64).error().is<error::AssetNotFound>());
  EXPECT_EQ(decoded(trashed_preview(*world.library, "p", 64)).width, 64u);
  ASSERT_TRUE(restore_from_trash(*world.library, "p"));
  EXPECT_TRUE(trashed_preview(*world.library, "p", 64).error().is<error::AssetNotFound>());
}

// Answers are kept in memory; each step below must still give the picture as it is now.
TEST_F(PreviewTest, AnAnswerAgainFollowsEveryChangeOfTheLibrary) {
  Library& library = *world.library;
  auto edited = [&] { return edited_preview(library, "p", 64); };
  const auto untouched = edited();
  ASSERT_TRUE(untouched);
  EXPECT_EQ(**edited(), **untouched);
  EXPECT_EQ(edited()->get(), untouched->get());  // the kept bytes themselves, not a copy

  // A new version saved on this connection.
  insert_edit(library, "p", 1, R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
  // The first call has to notice the new version and render it; the next may come from memory and
  // must show the same turned picture.
  EXPECT_EQ(decoded(edited()).height, 64u);
  EXPECT_EQ(decoded(edited()).width, 43u);
  EXPECT_EQ(**edited(), file_bytes(folder / "v1_64.jpg"));
  // The new version leaves the original's v0 render as it was.
  EXPECT_EQ(**original_preview(library, "p", 64), **untouched);

  // Trashed and restored.
  ASSERT_TRUE(move_to_trash(library, "p"));
  EXPECT_TRUE(edited().error().is<error::AssetNotFound>());
  EXPECT_TRUE(original_preview(library, "p", 64).error().is<error::AssetNotFound>());
  // The trash preview serves the file rendered while the asset was live, since asset version and
  // size are the same.
  EXPECT_EQ(**trashed_preview(library, "p", 64), file_bytes(folder / "v1_64.jpg"));
  ASSERT_TRUE(restore_from_trash(library, "p"));
  EXPECT_TRUE(trashed_preview(library, "p", 64).error().is<error::AssetNotFound>());
  EXPECT_EQ(**edited(), file_bytes(folder / "v1_64.jpg"));

  // A version saved by another connection to the same file.
  {
    // The block closes the second connection before the first one is asked again.
    auto other = testing::open_library(library.root());
    insert_edit(*other, "p", 2, R"({"ops":[]})");
  }
  EXPECT_EQ(decoded(edited()).width, 64u);
  EXPECT_EQ(**edited(), file_bytes(folder / "v2_64.jpg"));

  // The render file replaced, and then removed, behind the library's back.
  const std::vector<std::uint8_t> other_bytes{'o', 't', 'h', 'e', 'r'};
  // The database does not change here, so the kept answer can be dropped only because the file
  // itself is another one.
  ASSERT_TRUE(write_file_replacing(folder / "v2_64.jpg", other_bytes));
  EXPECT_EQ(**edited(), other_bytes);
  fs::remove(folder / "v2_64.jpg");
  // With the file gone the kept bytes no longer count: the picture is rendered again and its file
  // written back.
  EXPECT_EQ(decoded(edited()).width, 64u);
  EXPECT_EQ(**edited(), file_bytes(folder / "v2_64.jpg"));

  // A version saved by another process.
  testing::sqlite3_tool(library.root() / "library.db",
                        "INSERT INTO edits (asset_id, version, recipe_json, note, created_at) "
                        "VALUES ('p', 3, '{\"ops\":[{\"op\":\"rotate\",\"quarter_turns\":1}]}', "
                        "'test', '2024-06-02 00:00:00');");
  // The turn saved from outside shows in the width, 43 instead of 64.
  EXPECT_EQ(decoded(edited()).width, 43u);
  EXPECT_EQ(**edited(), file_bytes(folder / "v3_64.jpg"));
}

// Sizes of 32 and 4096 lie outside the preview range and still work, because render_asset does not
// clamp them.
TEST_F(PreviewTest, RenderAssetScalesTheEditedFrameAndNeverEnlarges) {
  auto render = [&](const char* recipe, std::uint32_t size) {
    auto picture = render_asset(*world.library, photo, testing::recipe_of(recipe), size);
    EXPECT_TRUE(picture) << error::debug_text(picture.error());
    return picture ? std::pair{picture->width, picture->height} : std::pair{0u, 0u};
  };
  EXPECT_EQ(render(R"({"ops":[]})", 48), std::pair(48u, 32u));
  EXPECT_EQ(render(R"({"ops":[]})", 4096), std::pair(96u, 64u));
  // The crop leaves 48 x 64 of the 96 x 64 photo, and that is already the final size.
  EXPECT_EQ(render(R"({"ops":[{"op":"crop","x":0,"y":0,"width":0.5,"height":1}]})", 4096),
            std::pair(48u, 64u));
  // Three quarter turns give 64 x 96; the factor is 32 / 96, and 64 / 3 = 21.3 rounds to 21.
  EXPECT_EQ(render(R"({"ops":[{"op":"rotate","quarter_turns":3}]})", 32), std::pair(21u, 32u));
}

TEST_F(PreviewTest, ARenderFollowsTheProxyFileAsItIsNow) {
  const edit::Recipe recipe = testing::recipe_of(R"({"ops":[{"op":"exposure","ev":0.5}]})");
  auto render = [&] {
    auto picture = render_asset(*world.library, photo, recipe, 48);
    EXPECT_TRUE(picture) << error::debug_text(picture.error());
    return picture ? std::move(*picture) : render::RgbImage{};
  };
  const render::RgbImage first = render();
  // The repeat may use the kept proxy and its scaled copy, and must not differ by a single pixel.
  EXPECT_EQ(render(), first);
  // The same sides as the old proxy, so the size alone cannot reveal the exchange.
  render::RgbImage white(96, 64);
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  auto jpeg = encode_jpeg(white, 93);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(write_file_replacing(vision::proxy_path(*world.library, "p"), *jpeg));
  const render::RgbImage now = render();
  ASSERT_EQ(now.width, 48u);
  // Shows that the first picture was not white already, without which the next check would prove
  // nothing.
  EXPECT_LT(first.pixels[0], 200);  // the dark left half
  EXPECT_EQ(now.pixels[0], 255);
}

// A 10-second clip whose brightness grows with time: video luma 16 + 20 x seconds, so the
// full-range picture's luma is about 20 x 255 / 219 x seconds.
constexpr double kLumaPerSecond = 20 * 255.0 / 219;

struct VideoPreviewTest : ::testing::Test {
  vision::testing::World world;
  // Set when the fixture is constructed, so it is in place before SetUp and the tests run the
  // video tools.
  video::test::ScopedEnv tools{"LUMETTO_FFMPEG_DIR", "/usr/bin"};
  fs::path clip = world.file("ramp.mp4");

  void SetUp() override {
    // T is the frame's time in seconds, so luma runs from 16 to just under 216 and stays below the
    // video range's limit of 235: the ramp does not flatten out.
    video::test::make_clip({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=5:d=10", "-vf",
                            "geq=lum='16+20*T':cb=128:cr=128", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", clip.string()});
  }
  // Every asset uses the same clip; a test varies just the id and the stored duration.
  Asset add_video(const std::string& id, std::optional<std::int64_t> duration_ms) {
    testing::insert_asset(*world.library, {.id = id,
                                           .kind = "video",
                                           .path = clip.string(),
                                           .width = 64,
                                           .height = 48,
                                           .duration_ms = duration_ms});
    return *asset_where(*world.library, id, Where::live);
  }
  double luma_of(const Asset& asset, const char* recipe) {
    auto picture = render_asset(*world.library, asset, testing::recipe_of(recipe), 64);
    EXPECT_TRUE(picture) << error::debug_text(picture.error());
    // -1 lies further from every expected value than the tolerance, the lowest being about 23, so
    // a failed render cannot pass as a match.
    return picture ? video::test::mean_luma(picture->pixels) : -1;
  }
};

TEST_F(VideoPreviewTest, AFrameATenthIntoTheTrimmedSpanUnlessTheProxyMomentIsInIt) {
  const Asset video = add_video("v", 10000);
  struct Case {
    const char* recipe;
    double seconds;  // of the source shown
  };
  // With 10 s the proxy's moment is 1 s, which the first two cases contain. In the last, 4 s at
  // speed 2 last 2 s edited; a tenth is 0.2, so the source is read at 4 + 2 x 0.2 = 4.4.
  for (const Case& c : {
           Case{R"({"ops":[]})", 1},                                          // the proxy
           Case{R"({"ops":[{"op":"trim","start":0.5,"end":6}]})", 1},        // still the proxy
           Case{R"({"ops":[{"op":"trim","start":5}]})", 5.5},                 // 5 + 5 / 10
           Case{R"({"ops":[{"op":"trim","start":4,"end":8},{"op":"speed","factor":2}]})", 4.4},
       }) {
    SCOPED_TRACE(c.recipe);
    // One second is worth about 23.3 in luma, so a tolerance of 6 allows roughly a quarter of a
    // second. That covers the 0.2 s between frames and still tells 4.4 s from 4 s.
    EXPECT_NEAR(luma_of(video, c.recipe), kLumaPerSecond * c.seconds, 6);
  }
  EXPECT_TRUE(fs::exists(vision::proxy_path(*world.library, "v")));
}

TEST_F(VideoPreviewTest, WithoutADurationTheProxyIsUsedWhenNothingIsTrimmed) {
  // The missing duration counts as 0 in video_start, so start, proxy moment and end all coincide
  // at 0 and the proxy is chosen.
  const Asset video = add_video("n", std::nullopt);
  // The proxy itself is taken a tenth into the probed length.
  EXPECT_NEAR(luma_of(video, R"({"ops":[]})"), kLumaPerSecond * 1, 6);
}

}  // namespace
}  // namespace lumetto::library
