// Where a photo's depth comes from: its own portrait data through a fake helper, an existing
// depth map, or a tiny depth model installed from a fake hub and compiled by the real helper.
#include "core/vision/depth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/library/picture_file.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"
#include "core/vision/model_test_support.h"

namespace lumetto::vision {
namespace {

namespace fs = std::filesystem;

std::string text_of(const CoreError& error) { return error::core_error_text(error); }

render::Mask read_gray(const fs::path& path) {
  auto raster = image_io::decode_with_limits(path);
  EXPECT_TRUE(raster) << path;
  return raster ? image_io::to_gray(*raster) : render::Mask();
}

struct Written {
  bool depth = false, matte = false, marker = false;
  friend bool operator==(const Written&, const Written&) = default;
};

TEST(DepthSource, ThePortraitJobsAnswerDecides) {
  testing::World world;
  // The helper writes its maps at the depth data's own size, smaller than the proxy.
  ASSERT_TRUE(image_io::save_png(world.file("d.png"), render::Mask(32, 24, 100)));
  ASSERT_TRUE(image_io::save_png(world.file("m.png"), render::Mask(32, 24, 200)));
  const std::string d = "'" + world.dir.path().string() + "/d.png' \"$3/depth.png\"";
  const std::string m = "'" + world.dir.path().string() + "/m.png' \"$3/matte.png\"";
  struct Case {
    std::string_view name;
    std::string portrait;                  // the fake helper's script for the portrait job
    std::optional<DepthSource> want;       // none: fails with `text`
    std::string text;  // the start of the failure's text
    Written written;
  };
  const std::string read_failure = "invalid edit: the portrait depth could not be read (file): "
                                   "the photo could not be read";
  const Case cases[] = {
      {"depth and matte", "cp " + d + "; cp " + m + "; echo '{\"depth\":true,\"matte\":true}'",
       DepthSource::portrait, "", {true, true, true}},
      {"depth only, after a progress line",
       "echo reading; cp " + d + "; echo '{\"depth\":true,\"skipped\":1}'", DepthSource::portrait,
       "", {true, false, true}},
      {"a matte without depth is ignored",
       "cp " + d + "; cp " + m + "; echo '{\"depth\":false,\"matte\":true}'",
       DepthSource::missing, "", {}},
      {"no output", "exit 0", std::nullopt, std::string(kNoAnswer), {}},
      {"a wrong type", "echo '{\"depth\":\"yes\"}'", std::nullopt, std::string(kNoAnswer), {}},
      {"a helper failure",
       "echo '{\"error\":\"file\",\"message\":\"the photo could not be read\"}'; exit 1",
       std::nullopt, read_failure, {}},
      {"depth said but no map written", "echo '{\"depth\":true}'", std::nullopt,
       "image error: ", {}},
      {"a failure without message", "echo '{\"error\":\"failed\"}'; exit 1", std::nullopt,
       "invalid edit: the portrait depth could not be read (failed): ", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    world.add_photo(id, 64, 48);
    world.fake_helper("[ \"$1\" = portrait ] || exit 9\n" + c.portrait);
    const int starts = world.starts();
    auto source = depth_source(*world.library, id);
    EXPECT_EQ(world.starts(), starts + 1);
    EXPECT_EQ(world.temp_folders_left(), 0);
    if (c.want) {
      ASSERT_TRUE(source) << text_of(source.error());
      EXPECT_EQ(*source, *c.want);
    } else {
      ASSERT_FALSE(source);
      EXPECT_TRUE(text_of(source.error()).starts_with(c.text)) << text_of(source.error());
    }
    const fs::path folder = render_folder(*world.library, id);
    const Written written{fs::exists(folder / "depth.png"), fs::exists(folder / "matte.png"),
                          fs::exists(folder / "depth_from_portrait")};
    EXPECT_EQ(written, c.written);
    if (written.depth) {
      EXPECT_EQ(read_gray(folder / "depth.png"), render::Mask(64, 48, 100));
    }
    if (written.matte) {
      EXPECT_EQ(read_gray(folder / "matte.png"), render::Mask(64, 48, 200));
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    }
    if (c.want == DepthSource::portrait) {
      // Made once: the next answer comes from the files, without the helper.
      EXPECT_EQ(*depth_source(*world.library, id), DepthSource::portrait);
      EXPECT_EQ(world.starts(), starts + 1);
    }
  }
}

TEST(DepthSource, AnExistingMapIsThePortraitsOnlyWithTheMarker) {
  testing::World world;
  world.add_photo("p", 64, 48);
  world.fake_helper("exit 9");
  const fs::path folder = render_folder(*world.library, "p");
  fs::create_directories(folder);
  ASSERT_TRUE(image_io::save_png(folder / "depth.png", render::Mask(64, 48, 7)));
  EXPECT_EQ(*depth_source(*world.library, "p"), DepthSource::model);
  ASSERT_TRUE(write_marker(folder / "depth_from_portrait"));
  EXPECT_EQ(*depth_source(*world.library, "p"), DepthSource::portrait);
  EXPECT_EQ(world.starts(), 0);
  EXPECT_TRUE(fs::is_regular_file(folder / "proxy.jpg"));

  // A marker that is not a regular file does not count, and a second marker write empties it.
  std::ofstream(folder / "depth_from_portrait") << "old";
  ASSERT_TRUE(write_marker(folder / "depth_from_portrait"));
  EXPECT_EQ(fs::file_size(folder / "depth_from_portrait"), 0u);
  fs::remove(folder / "depth_from_portrait");
  fs::create_directory(folder / "depth_from_portrait");
  EXPECT_EQ(*depth_source(*world.library, "p"), DepthSource::model);
  EXPECT_TRUE(write_marker(folder / "depth_from_portrait").error().is<IoError>());
}

TEST(DepthSource, AVideoIsRefusedBeforeAnyHelperRuns) {
  testing::World world;
  world.fake_helper("exit 9");
  library::testing::insert_asset(*world.library,
                                 {.id = "v", .kind = "video", .path = "/nowhere/v.mp4"});
  auto source = depth_source(*world.library, "v");
  ASSERT_FALSE(source);
  EXPECT_EQ(text_of(source.error()), "invalid edit: only a photo has depth here");
  EXPECT_EQ(world.starts(), 0);
  EXPECT_FALSE(fs::exists(render_folder(*world.library, "v")));
}

TEST(DepthSource, ATinyDepthModelInstalledFromAHubIsTheSource) {
  testing::World world;
  world.add_photo("p", 64, 48);
  testing::FakeHub hub(world, std::string(kDepthModel), "brightness");
  // An ordinary photo has no portrait depth; the model is compiled by the real helper.
  world.fake_helper("case \"$1\" in portrait) echo '{\"depth\":false}';;\n*) exec '" +
                    testing::real_helper().string() + "' \"$@\";;\nesac");
  EXPECT_EQ(*depth_source(*world.library, "p", hub.spec), DepthSource::missing);
  // The build's own row has no download set up, so it is never installed.
  EXPECT_EQ(*depth_source(*world.library, "p"), DepthSource::missing);

  auto installed = models::install_model(*world.library, hub.spec);
  ASSERT_TRUE(installed) << text_of(installed.error());
  EXPECT_EQ(*depth_source(*world.library, "p", hub.spec), DepthSource::model);
  EXPECT_EQ(world.starts(), 4);  // three portrait jobs, which find no depth, and the compile
  // Nothing is measured until depth blur is rendered.
  EXPECT_FALSE(fs::exists(render_folder(*world.library, "p") / "depth.png"));
  EXPECT_EQ(world.temp_folders_left(), 0);
}

}  // namespace
}  // namespace lumetto::vision
