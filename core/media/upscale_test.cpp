// Bigger photos through the real helper with a tiny nearest-x4 model installed from a fake
// hub, and the helper's answers through fakes.
#include "core/media/upscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/vision/model_test_support.h"
#include "core/vision/runner.h"
#include "platform/process/child_process.h"

namespace lumetto::upscale {
namespace {

namespace fs = std::filesystem;

std::string text_of(const CoreError& error) { return error::core_error_text(error); }

// Runs the tool and returns what it printed. A tool that cannot start or that ends badly is
// recorded with EXPECT, since ASSERT cannot return from a function that gives back a value, and
// the caller goes on with whatever output there is.
std::string run_exiftool(const std::vector<std::string>& args) {
  process::Command command;
  command.program = "/usr/bin/exiftool";
  command.args = args;
  auto finished = process::run(command);
  EXPECT_TRUE(finished && finished->status.success()) << (finished ? finished->error_tail : "");
  return finished ? finished->output : "";
}

// A missing folder reads the same as an empty one: the iterator starts at its end and the list
// stays empty. The names are sorted because the order of a directory walk is unspecified.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A library with the tiny model installed from the fake hub as realesrgan-x4. A real helper
// start costs seconds under the sanitizers (the real compile is the model store's test), so
// the compile is a copy, as the helper's own is for an ONNX file, and only one test runs the
// real upscale; the others get a fixed 8 x 4 picture from a fake.
struct Upscale : ::testing::Test {
  // The order of these members matters, as hub and out are both built from world.
  vision::testing::World world;
  vision::testing::FakeHub hub{world, std::string(kUpscaleModel), "nearest4"};
  // This is only a path at first, so a test can tell from its absence that a refusal wrote
  // nothing.
  fs::path out = world.file("Pictures/Lumetto");

  // Writes the 8 x 4 picture, puts in place a shell script that answers both "compile" and
  // "upscale", then installs the model through it. The script has to be there first because the
  // install starts the helper once for the compile.
  void install(bool real) {
    ASSERT_TRUE(image_io::save_png(world.file("fixed.png"), render::RgbImage(8, 4)));
    // The fifth argument of an upscale is the path of the output picture, so the fake copies its
    // fixed picture there and prints the answer. The real branch hands over every argument
    // unchanged.
    const std::string upscale =
        real ? "exec '" + vision::testing::real_helper().string() + "' \"$@\""
             : "cp '" + world.file("fixed.png").string() + "' \"$5\"; echo '{\"done\":true}'";
    world.fake_helper("case \"$1\" in\n"
                      "compile) mkdir -p \"$3/Nearest4.mlmodelc\" && "
                      "cp \"$2/model.onnx\" \"$3/Nearest4.mlmodelc/\";;\n"
                      "upscale) " + upscale + ";;\n"
                      "esac");
    auto installed = models::install_model(*world.library, hub.spec);
    ASSERT_TRUE(installed) << text_of(installed.error());
  }

  // A photo of that size named old.png (left half dark, right half light).
  void add_photo(const std::string& id, std::uint32_t width, std::uint32_t height,
                 bool tagged = false) {
    render::RgbImage picture(width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Compares x * 2 with the width to avoid dividing: at width 48, columns 0 to 23 get 40 and
        // columns 24 to 47 get 220, in all three channels.
        std::fill_n(picture.row(y) + x * 3, 3, x * 2 < width ? 40 : 220);
      }
    }
    const fs::path path = world.file(id + ".jpg");
    auto jpeg = library::encode_jpeg(picture, 90);
    ASSERT_TRUE(jpeg && library::write_file_replacing(path, *jpeg));
    if (tagged) {
      // exiftool edits an existing file, so the tags go in after the JPEG is written. Without
      // -overwrite_original it would leave a backup copy beside the photo.
      run_exiftool({"-q", "-overwrite_original", "-Make=Lumetto Test", "-GPSLatitude=37.5",
                    "-GPSLatitudeRef=N", path.string()});
    }
    // The stored file name differs from the name on disk on purpose: the results are called
    // old_lumetto_..., which shows that the stem comes from the row and not from the path.
    library::testing::insert_asset(*world.library, {.id = id,
                                                    .path = path.string(),
                                                    .width = width,
                                                    .height = height,
                                                    .file_name = "old.png"});
  }
  // Passes the fake hub's model explicitly; the overload without a model looks for the build's own
  // one, which no test here installs.
  CoreResult<fs::path> upscaled(const std::string& id, std::uint32_t scale,
                                std::uint8_t quality = 90) {
    return export_upscaled(*world.library, id, out, scale, quality, hub.spec);
  }
};

TEST_F(Upscale, TheRealHelperMakesTheLongestAllowedPhotoWithItsShootingData) {
  install(true);
  add_photo("edge", 2048, 8, true);  // 2048 x 4 is exactly 8192
  auto path = upscaled("edge", 4);
  ASSERT_TRUE(path) << text_of(path.error());
  EXPECT_EQ(*path, out / "old_lumetto_x4.jpg");
  auto picture = image_io::decode_with_limits(*path);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 8192u);
  EXPECT_EQ(picture->height, 32u);
  const render::RgbImage rgb = image_io::to_rgb(*picture);
  // Row 16 is the middle of 32, and column 100 lies well inside the dark half, which ends at 4096.
  // The limits 80 and 180 leave room around 40 and 220 for JPEG loss.
  EXPECT_LT(rgb.row(16)[100 * 3], 80);    // the dark half stays dark
  EXPECT_GT(rgb.row(16)[8000 * 3], 180);  // and the light half light

  // The -j output is an array with one object per file, hence the [0]. -G1 puts the group before
  // each tag name, and -n gives the latitude as the number 37.5 instead of as degrees in text.
  const auto tags = nlohmann::json::parse(run_exiftool({"-j", "-G1", "-n", path->string()}))[0];
  EXPECT_EQ(tags["IFD0:Make"], "Lumetto Test");
  EXPECT_EQ(tags["GPS:GPSLatitude"], 37.5);
  // The size tags have to tell the size of the saved picture, not the 2048 x 8 of its source.
  EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], 8192);
  EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], 32);
  // IFD1 is where Exif keeps the embedded thumbnail, and none may come along.
  for (const auto& [key, value] : tags.items()) EXPECT_FALSE(key.starts_with("IFD1:")) << key;
  EXPECT_EQ(world.temp_folders_left(), 0);
  EXPECT_EQ(world.starts(), 2);  // the compile and the upscale
}

// Numbers are counted for each full name, so three saves at 4 give x4, x4_2 and x4_3 while the one
// at 2 starts afresh with x2.
TEST_F(Upscale, EachSaveTakesTheNextFreeName) {
  install(false);
  add_photo("p", 48, 32);
  for (std::uint32_t scale : {4u, 4u, 4u, 2u}) {
    auto path = upscaled("p", scale);
    ASSERT_TRUE(path) << text_of(path.error());
  }
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"old_lumetto_x2.jpg", "old_lumetto_x4.jpg",
                                                     "old_lumetto_x4_2.jpg",
                                                     "old_lumetto_x4_3.jpg"}));
  // The saved size is that of the picture the helper wrote, 8 x 4, and not 48 x 32 times the
  // scale.
  EXPECT_EQ(*image_io::image_file_size(out / "old_lumetto_x4_3.jpg"),
            (image_io::PictureSize{8, 4}));
  EXPECT_EQ(world.temp_folders_left(), 0);
}

TEST_F(Upscale, RefusalsComeBeforeTheHelperStartsAndLeaveNoFile) {
  install(false);
  add_photo("p", 48, 32);
  // 2049 x 4 is 8196, just past the limit of 8192, and 5000 x 2 is 10000, so both scales meet the
  // limit.
  add_photo("wide", 2049, 8);
  add_photo("big", 5000, 8);
  // No file exists at this path, so the refusal has to come from the row's kind before anything is
  // opened.
  library::testing::insert_asset(*world.library,
                                 {.id = "v", .kind = "video", .path = "/nowhere/v.mp4"});
  models::ModelSpec elsewhere = hub.spec;
  elsewhere.revision[0] = 'f';  // never installed
  struct Case {
    std::string_view id;
    std::uint32_t scale;
    const models::ModelSpec* model;  // none: the build's own row
    std::string text;
  };
  const std::string not_here = "invalid edit: the upscaling model is not here yet (66 MB); fetch "
                               "it first";
  const Case cases[] = {
      {"p", 3, &hub.spec, "invalid edit: a photo can be saved 2 or 4 times bigger, not 3"},
      {"p", 0, &hub.spec, "invalid edit: a photo can be saved 2 or 4 times bigger, not 0"},
      {"p", 4, &elsewhere, not_here},
      {"p", 4, nullptr, not_here},
      {"wide", 4, &hub.spec,
       "invalid edit: this photo is 2049 pixels on its long side; 4 times bigger would pass 8192"},
      {"big", 2, &hub.spec,
       "invalid edit: this photo is 5000 pixels on its long side; 2 times bigger would pass 8192"},
      {"v", 2, &hub.spec,
       "invalid edit: this is a video; saving or sharing videos is not available yet"},
  };
  // Counted after install, because the compile has already started the helper once.
  const int starts = world.starts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = c.model ? export_upscaled(*world.library, c.id, out, c.scale, 90, *c.model)
                        : export_upscaled(*world.library, c.id, out, c.scale, 90);
    ASSERT_FALSE(path);
    EXPECT_EQ(text_of(path.error()), c.text);
  }
  EXPECT_EQ(world.starts(), starts);
  EXPECT_FALSE(fs::exists(out));
}

// Swaps the helper's script after the install, so the model stays in place and only the answer
// changes. The second case also shows that spaces around the answer are dropped from the message,
// and the last that an answer sent to a file instead of to standard output leaves the message
// empty.
TEST_F(Upscale, OnlyAnAnswerThatSaysDoneCounts) {
  install(false);
  add_photo("p", 48, 32);
  struct Case {
    std::string script;
    std::string text;  // the start of the failure's text
  };
  const Case cases[] = {
      {"echo '{\"error\":\"failed\",\"message\":\"no memory\"}'; exit 1",
       "the photo could not be made bigger: {\"error\":\"failed\",\"message\":\"no memory\"}"},
      {"echo '  {\"done\":false}  '", "the photo could not be made bigger: {\"done\":false}"},
      {"echo '{\"done\":true}'", "image error: "},  // but no out.png
      {"echo '{\"done\":true}' > '" + world.file("elsewhere").string() + "'",
       "the photo could not be made bigger: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    world.fake_helper(c.script);
    auto path = upscaled("p", 2);
    ASSERT_FALSE(path);
    EXPECT_TRUE(text_of(path.error()).starts_with(c.text)) << text_of(path.error());
    EXPECT_EQ(world.temp_folders_left(), 0);
    EXPECT_EQ(names_in(out), std::vector<std::string>());
  }
  ::setenv("LUMETTO_VISION", world.file("missing-helper").c_str(), 1);
  // With the variable naming a path that has no file, the text is the missing-helper message
  // alone, without the prefix of the cases above.
  EXPECT_EQ(text_of(upscaled("p", 2).error()), vision::kHelperMissing);
}

// Calls upscale_image directly, without a library or an installed model, to check the arguments,
// the input picture and the quality by themselves.
TEST(UpscaleImage, RunsTheHelperOnceAndHoldsTheQualityInRange) {
  vision::testing::World world;
  const fs::path work = world.file("work");
  fs::create_directories(work);
  render::RgbImage bigger(8, 4);
  for (std::size_t i = 0; i < bigger.pixels.size(); ++i) {
    // The cast wraps at 256, so value 37 becomes 259 - 256 = 3. The varied pixels make the lowest
    // and the highest quality give different bytes.
    bigger.pixels[i] = static_cast<std::uint8_t>(i * 7);
  }
  ASSERT_TRUE(image_io::save_png(world.file("bigger.png"), bigger));
  // printf repeats its format for each argument, so the brackets show where one ends and the next
  // begins. The file is written anew at each start and holds the last one. The "working" line
  // checks that output before the answer does no harm.
  world.fake_helper("printf '[%s]' \"$@\" > '" + world.file("args").string() +
                    "'\ncp '" + world.file("bigger.png").string() +
                    "' \"$5\"; echo working; echo '{\"done\":true}'");
  library::FullRender rendered{render::RgbImage(4, 2), std::nullopt, "old"};
  const fs::path helper = std::getenv("LUMETTO_VISION");
  auto made = [&](std::uint8_t quality) {
    auto jpeg = upscale_image(helper, work, rendered, world.file("model"), 2, quality);
    EXPECT_TRUE(jpeg) << text_of(jpeg.error());
    return jpeg ? *jpeg : std::vector<std::uint8_t>();
  };
  // 0 is raised to 1 and 150 lowered to 100, so each pair must give identical bytes.
  const auto q1 = made(1), q100 = made(100);
  EXPECT_EQ(made(0), q1);
  EXPECT_EQ(made(150), q100);
  EXPECT_NE(q1, q100);
  EXPECT_EQ(q100, *library::encode_jpeg(bigger, 100));
  const std::vector<std::uint8_t> args_bytes = read_bytes(world.file("args"));
  const std::string args(args_bytes.begin(), args_bytes.end());
  EXPECT_EQ(args, "[upscale][" + (work / "in.png").string() + "][" + world.file("model").string() +
                      "][2][" + (work / "out.png").string() + "]");
  // The work folder belongs to the caller, so in.png is still there after the call. PNG loses
  // nothing, so the pixels can be compared exactly.
  auto in = image_io::read_picture(work / "in.png");
  ASSERT_TRUE(in);
  EXPECT_EQ(image_io::to_rgb(*in), rendered.picture);
  EXPECT_EQ(world.starts(), 4);
}

}  // namespace
}  // namespace lumetto::upscale
