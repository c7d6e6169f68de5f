/*
 * Saves photos, cut-outs and videos out of a test library and checks what lands in the target
 * folder. Most cases start from one tagged JPEG, made once per program, and read the export back
 * with exiftool, ffmpeg or the picture reader. Others drive the lower layer directly: a partial
 * file is created, filled and then published under the first free name, while a sweep removes
 * partials that nobody holds. The kill tests join both by stopping a child process in the middle
 * of its exports and looking at what is left.
 */
#include "core/media/exports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/checkout.h"
#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/trash.h"
#include "core/media/import_test_support.h"
#include "core/video/test_support.h"
#include "core/vision/proxy.h"
#include "core/vision/vision_test_support.h"
#include "platform/process/child_process.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using testing::insert_edit;

// A failed run is recorded as a test failure but does not stop the caller. If the process could
// not be run at all, an empty string comes back, on which a JSON parse would throw.
std::string run_exiftool(const std::vector<std::string>& args) {
  process::Command command;
  command.program = "/usr/bin/exiftool";
  command.args = args;
  auto finished = process::run(command);
  EXPECT_TRUE(finished && finished->status.success()) << (finished ? finished->error_tail : "");
  return finished ? finished->output : "";
}

// The folder must exist, since this iterator throws otherwise.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator gives no fixed order, and the callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A 96 x 64 JPEG (left half dark, right half light) with a maker, a location and a
// thumbnail, made once per test program.
const fs::path& tagged_photo() {
  // Declared before `path`, whose initialiser writes into this folder. Both are static, so the
  // files serve every test rather than one.
  static const testing::TempDir dir;
  static const fs::path path = [] {
    const fs::path photo = dir.path() / "beach.jpg", thumb = dir.path() / "thumb.jpg";
    render::RgbImage picture(96, 64);
    for (std::uint32_t y = 0; y < 64; ++y) {
      // Three equal bytes make a grey pixel: columns 0 to 47 get 40, columns 48 to 95 get 220. The
      // cut-out test tells the halves apart by these values.
      for (std::uint32_t x = 0; x < 96; ++x) std::fill_n(picture.row(y) + x * 3, 3, x < 48 ? 40 : 220);
    }
    auto jpeg = encode_jpeg(picture, 90);
    EXPECT_TRUE(jpeg && write_file_replacing(photo, *jpeg) && write_file_replacing(thumb, *jpeg));
    // `<=` makes exiftool read the tag's value from a file. The embedded thumbnail is there so
    // that a test can show the export dropping it.
    run_exiftool({"-q", "-overwrite_original", "-Make=Lumetto Test", "-GPSLatitude=37.5",
                  "-GPSLatitudeRef=N", "-ThumbnailImage<=" + thumb.string(), photo.string()});
    return photo;
  }();
  return path;
}

// beach.heic of the library, stored as the tagged photo.
struct ExportTest : ::testing::Test {
  // Before any World points TMPDIR into its own folder.
  static void SetUpTestSuite() { tagged_photo(); }

  vision::testing::World world;
  // Left uncreated here: an export has to make the folder itself, and a refused one must not.
  fs::path out = world.file("Pictures/Lumetto");

  void SetUp() override {
    const fs::path original = world.file("beach.jpg");
    fs::copy_file(tagged_photo(), original);
    testing::insert_asset(*world.library, {.id = "b",
                                           .path = original.string(),
                                           .width = 96,
                                           .height = 64,
                                           .file_name = "beach.heic"});
  }
};

TEST(FileStem, LastExtensionRemoved) {
  struct Case {
    const char* name;
    const char* stem;
  };
  // Only the last dot counts, a leading dot starts no extension, and a byte that is not UTF-8
  // comes out as U+FFFD, the three bytes ef bf bd.
  for (const Case& c : {Case{"beach.heic", "beach"}, Case{"a.b.jpg", "a.b"},
                        Case{".hidden", ".hidden"}, Case{"plain", "plain"}, Case{"", ""},
                        Case{"bad\xff.jpg", "bad\xef\xbf\xbd"}}) {
    EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
  }
}

TEST_F(ExportTest, ThreeExportsTakeThreeNamesAndADanglingLinkIsLeftAlone) {
  // The first export takes the plain name; numbering starts at 2 with the second.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(export_photo(*world.library, "b", out, 90));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"beach_lumetto.jpg", "beach_lumetto_2.jpg",
                                                     "beach_lumetto_3.jpg"}));

  const fs::path other = world.file("other");
  fs::create_directories(other);
  // The target is missing, so fs::exists, which follows links, would call this name free, and a
  // plain write would create nowhere.jpg through the link. The name has to count as taken.
  fs::create_symlink(world.file("nowhere.jpg"), other / "beach_lumetto.jpg");
  auto path = export_photo(*world.library, "b", other, 90);
  ASSERT_TRUE(path) << error::debug_text(path.error());
  EXPECT_EQ(*path, other / "beach_lumetto_2.jpg");
  EXPECT_TRUE(fs::is_symlink(other / "beach_lumetto.jpg"));
  EXPECT_FALSE(fs::exists(world.file("nowhere.jpg")));
}

TEST_F(ExportTest, AFreeNameThatIsTheOriginalsOwnPathIsRefusedAndNothingIsWritten) {
  // Rendered first, while the original can still be read, so that the write step can be tried
  // alone below.
  auto jpeg = edited_jpeg(*world.library, "b", 90);
  ASSERT_TRUE(jpeg);
  fs::create_directories(out);
  // The original lay at the export's first name and went away while the picture was made.
  const fs::path original = out / "beach_lumetto.jpg";
  // The second spelling has a `.` component, so a comparison of the two paths as they stand would
  // miss the match. The error is expected to carry the plain path both times.
  for (const fs::path& spelled : {original, out / "." / "beach_lumetto.jpg"}) {
    auto refused = detail::write_export(out, *jpeg, spelled);
    ASSERT_FALSE(refused) << spelled;
    EXPECT_EQ(refused.error(), CoreError(error::WouldOverwriteOriginal{original}));
    EXPECT_EQ(error::core_error_text(refused.error()),
              "refusing to overwrite the original file: " + original.string());
    // names_in lists dot files too, so this also rules out a partial left by the refusal.
    EXPECT_TRUE(names_in(out).empty());
  }
  // An original that is there keeps its name and bytes; the export takes the next one.
  const std::string kept = "the original's bytes";
  ASSERT_TRUE(write_file_replacing(original, kept));
  auto written = detail::write_export(out, *jpeg, original);
  ASSERT_TRUE(written) << error::debug_text(written.error());
  EXPECT_EQ(*written, out / "beach_lumetto_2.jpg");
  EXPECT_EQ(testing::read_bytes(original), kept);
  EXPECT_EQ(testing::read_bytes(*written).size(), jpeg->bytes.size());
}

TEST(FreeFileName, TwoExportsAtOnceNeverShareANameAndNoPartialStays) {
  const testing::TempDir dir;
  const fs::path& a = dir.path();
  // Each thread writes only its own slot, so no lock is needed. A thread that fails leaves its
  // slot empty, which the comparison at the end shows.
  std::vector<std::string> names(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      auto file = ExportFile::create(a, ".txt");
      const std::string text = "file " + std::to_string(i);
      if (!file || !file->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size()))) {
        return;
      }
      // The number goes up while a name is taken, starting at 1. Which thread gets which name is
      // open, hence the sort below.
      auto path = file->publish([](std::uint32_t n) { return "x" + std::to_string(n); });
      // A name counts only if this thread's own text is found behind it.
      if (path && testing::read_bytes(*path) == text) names[i] = path->filename().string();
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x1", "x2", "x3", "x4"}));
  EXPECT_EQ(names_in(a), names);
}

TEST(FreeFileName, TheSweepTakesOnlyPartialsNoRunningExportHolds) {
  const testing::TempDir dir;
  const fs::path& a = dir.path();
  // Stays alive to the end of the test, because the sweep must pass over a partial that is still
  // held.
  auto running = ExportFile::create(a, ".jpg");
  ASSERT_TRUE(running);
  // What a killed export leaves: a partial that nobody holds locked.
  for (const char* name : {".lumetto-Ab12Cd.partial.jpg", ".lumetto-Zz99zz.partial"}) {
    testing::write_bytes(a / name, "half");
  }
  // Near misses: a finished export, five characters where the swept names have six, no prefix, and
  // the prefix alone.
  for (const char* name : {"photo_lumetto.jpg", ".lumetto-short.partial", "x.partial", ".lumetto-"}) {
    testing::write_bytes(a / name, "kept");
  }
  // Named like a partial but a link: both it and the photo it points to must stay.
  fs::create_symlink(a / "photo_lumetto.jpg", a / ".lumetto-Link00.partial.jpg");
  const std::string running_name = running->path().filename().string();
  sweep_partial_exports(a);
  std::vector<std::string> kept = {".lumetto-", ".lumetto-Link00.partial.jpg",
                                   ".lumetto-short.partial", running_name, "photo_lumetto.jpg",
                                   "x.partial"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(a), kept);
}

// Exports the asset in a child process again and again and kills it at spread points; the
// folder then holds only whole exports and partials, and after the sweep only whole exports.
void kill_exports(const fs::path& root, const std::string& id, const fs::path& folder,
                  const std::function<void(const fs::path&)>& check_whole) {
  for (int delay_ms : {0, 1, 3, 5, 8, 13, 21, 34}) {
    std::stop_source stop;
    // Declared after `stop`, so it is destroyed, and thereby joined, first; its thread uses `stop`
    // by reference.
    std::jthread killer;
    process::RunOptions options;
    options.stop = stop.get_token();
    options.on_output = [&](std::string_view) {
      // The delay runs from the child's first output, so start-up time does not use it up. Later
      // output finds the thread joinable, even when it has ended, and starts no second one.
      if (!killer.joinable()) {
        killer = std::jthread([&stop, delay_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          stop.request_stop();
        });
      }
    };
    auto finished = process::run(
        {.program = lumetto::checkout::binary_dir() + "/core/media/media_export_child",
         .args = {root.string(), id, folder.string(), "1000"}},
        options);
    ASSERT_TRUE(finished) << finished.error().message;
    // A child that ended by itself would mean that this round interrupted nothing.
    EXPECT_TRUE(finished->stopped) << finished->status.text() << finished->error_tail;
  }
  std::size_t whole = 0;
  for (const std::string& name : names_in(folder)) {
    // Partials are allowed at this point; the sweep below has to remove them.
    if (name.starts_with(".lumetto-")) continue;
    check_whole(folder / name);
    ++whole;
  }
  // There are eight delays, so on average each round must have finished an export before its kill.
  EXPECT_GE(whole, 8u);
  sweep_partial_exports(folder);
  for (const std::string& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(ExportTest, AKilledExportLeavesNoFileUnderAFinalNameThatIsNotWhole) {
  // Serves as the yardstick: a file cut short by the kill would have fewer bytes.
  auto reference = edited_jpeg(*world.library, "b", 90);
  ASSERT_TRUE(reference);
  kill_exports(world.dir.path() / "data", "b", out, [&](const fs::path& path) {
    EXPECT_EQ(testing::read_bytes(path).size(), reference->bytes.size()) << path;
    EXPECT_TRUE(image_io::read_picture(path)) << path;
  });
}

TEST_F(ExportTest, AKilledVideoExportLeavesNoFileUnderAFinalNameThatIsNotWhole) {
  const fs::path clip = world.file("clip.mp4");
  fs::copy_file(video::test::clips().colors, clip);
  testing::insert_asset(*world.library, {.id = "v",
                                         .kind = "video",
                                         .path = clip.string(),
                                         .width = 64,
                                         .height = 48,
                                         .file_name = "clip.mp4",
                                         .duration_ms = 3000});
  kill_exports(world.dir.path() / "data", "v", out, [](const fs::path& path) {
    // Decodes the whole clip and discards the frames. ffmpeg can report damage and still exit with
    // success, so the error text must be empty too.
    auto decoded = process::run({.program = "/usr/bin/ffmpeg",
                                 .args = {"-v", "error", "-i", path.string(), "-f", "null", "-"}});
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->status.success() && decoded->error_tail.empty())
        << path << ": " << decoded->error_tail;
  });
}

TEST_F(ExportTest, TheExportCarriesTheShootingDataWithoutThumbnailAtTheEditedSize) {
  // A quarter turn swaps the sides, so 96 x 64 becomes 64 x 96, and the size tags must follow the
  // edit.
  insert_edit(*world.library, "b", 1, R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
  auto path = export_photo(*world.library, "b", out, 90);
  ASSERT_TRUE(path);
  // -G1 puts the group before each tag name and -n gives plain numbers, so the latitude reads
  // 37.5. exiftool prints an array with one object per file, hence the [0].
  const auto tags = nlohmann::json::parse(run_exiftool({"-j", "-G1", "-n", path->string()}))[0];
  EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], 64);
  EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], 96);
  EXPECT_EQ(tags["IFD0:Make"], "Lumetto Test");
  EXPECT_EQ(tags["GPS:GPSLatitude"], 37.5);
  // IFD1 is the EXIF directory of the thumbnail, which the source photo has.
  for (const auto& [key, value] : tags.items()) EXPECT_FALSE(key.starts_with("IFD1:")) << key;
}

TEST_F(ExportTest, QualityIsKeptWithinOneToAHundred) {
  auto bytes = [&](std::uint8_t q) { return edited_jpeg(*world.library, "b", q)->bytes; };
  // 0 is raised to 1 and 250 lowered to 100. Equal bytes also rely on the encoder repeating itself
  // for equal input.
  EXPECT_EQ(bytes(0), bytes(1));
  EXPECT_EQ(bytes(250), bytes(100));
  // Without this, a quality that was ignored altogether would pass the two checks above.
  EXPECT_NE(bytes(1), bytes(100));
  EXPECT_EQ(edited_jpeg(*world.library, "b", 90)->name, "beach_lumetto.jpg");
}

TEST_F(ExportTest, VideosAndTrashedAssetsAreRefused) {
  // The row names no file, so the exact messages show that the kind was refused, not that a read
  // failed.
  testing::insert_asset(*world.library, {.id = "v", .kind = "video", .duration_ms = 1000});
  EXPECT_EQ(render_edited_full(*world.library, "v").error(),
            CoreError(error::InvalidEdit{
                "this is a video; saving or sharing videos is not available yet"}));
  EXPECT_EQ(export_cutout(*world.library, "v", out).error(),
            CoreError(error::InvalidEdit{"only a photo can be cut out"}));
  ASSERT_TRUE(move_to_trash(*world.library, "b"));
  EXPECT_TRUE(export_photo(*world.library, "b", out, 90).error().is<error::AssetNotFound>());
  // The refusals must come before the target folder is created.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ExportTest, CutOutIsTheRenderWithoutItsBackgroundAndTheFrontMaskAsAlpha) {
  // What stays in front: the right half, cached as the helper would leave it.
  render::Mask front(96, 64);
  for (std::uint32_t y = 0; y < 64; ++y) std::fill_n(front.row(y) + 48, 48, 255);
  const fs::path folder = vision::render_folder(*world.library, "b");
  fs::create_directories(folder);
  ASSERT_TRUE(image_io::save_png(folder / "subject_mask.png", front));
  // The flip takes column x to 95 - x in picture and mask alike: output column 10 comes from 85,
  // light and kept, and column 80 from 15, dark and masked out.
  insert_edit(*world.library, "b", 1,
              R"({"ops":[{"op":"background","style":"color","color":"#FF0000"},)"
              R"({"op":"flip","horizontal":true}]})");

  auto path = export_cutout(*world.library, "b", out);
  ASSERT_TRUE(path) << error::debug_text(path.error());
  EXPECT_EQ(*path, out / "beach_cutout.png");
  auto png = image_io::read_picture(*path);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->layout, image_io::PixelLayout::Rgba8);
  ASSERT_EQ(png->width, 96u);
  // Four bytes a pixel, rows without padding: (10, 30) starts at byte (30 * 96 + 10) * 4 = 11560.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &png->data[(y * 96 + x) * 4]; };
  // Flipped: the light, kept half is now on the left; no red anywhere.
  EXPECT_EQ(pixel(10, 30)[3], 255);
  // A bound instead of 220, since the JPEG source is lossy.
  EXPECT_GT(pixel(10, 30)[0], 200);
  EXPECT_EQ(pixel(80, 30)[3], 0);
  // Even under alpha 0 the colour is the photo's own dark grey; the red background would give 255
  // here.
  EXPECT_LT(pixel(80, 30)[0], 60);

  auto second = export_cutout(*world.library, "b", out);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, out / "beach_cutout_2.png");
}

}  // namespace
}  // namespace lumetto::library
