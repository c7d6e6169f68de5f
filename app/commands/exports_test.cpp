// The photo export commands on a real library: small JPEG originals, the vision helper
// replaced by scripts where a fixed answer is needed, a fake model hub on 127.0.0.1, and the
// Pictures folder of the desktop in a private folder of this program.
#include "app/commands/exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <vector>

#include "app/commands/testing.h"
#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/media/upscale.h"
#include "core/vision/model_test_support.h"
#include "core/vision/vision_test_support.h"
#include "core/library/picture_file.h"

namespace lumetto::commands {
namespace test_photos {

namespace fs = std::filesystem;

// A private desktop, which GLib reads once per process, set up before any test runs: the
// Pictures folder named in user-dirs.dirs (shared by every test of this program that saves to
// Photos), and one https handler, a script that writes each URL it is given as a line of
// opened_urls(). No other data or config folder is searched, so no real browser can start.
const library::testing::TempDir& desktop_home() {
  // Made at the first call, so it is ready even when that call comes from another static's
  // initializer.
  static const library::testing::TempDir home;
  return home;
}
fs::path opened_urls() { return desktop_home().path() / "opened.txt"; }
// The path must lie in "applications" under the folder that pictures() names as XDG_DATA_HOME,
// since desktop entries are looked up there.
fs::path browser_entry() {
  return desktop_home().path() / "data" / "applications" / "lumetto-test-browser.desktop";
}

// Writes the two halves of the handler: the entry that says it can open https, and the list that
// makes it the default. The config folder must exist already; only the applications folder is
// created here.
void install_browser() {
  const fs::path home = desktop_home().path();
  fs::create_directories(browser_entry().parent_path());
  std::ofstream(browser_entry()) << "[Desktop Entry]\nType=Application\nName=Test browser\n"
                                    "NoDisplay=true\nMimeType=x-scheme-handler/https;\nExec="
                                 << (home / "browser").string() << " %u\n";
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=lumetto-test-browser.desktop\n";
}

// Takes away the entry and the default but leaves the script, so install_browser can bring the
// handler back. Files that are already gone are no error.
void remove_browser() {
  fs::remove(browser_entry());
  fs::remove(desktop_home().path() / "config" / "mimeapps.list");
}

// The lambda runs once, at the first call, and later calls only return the path. The Pictures
// folder itself is named but not created, so a test may find nothing at that path.
const fs::path& pictures() {
  static const fs::path folder = [] {
    const fs::path home = desktop_home().path();
    for (const char* sub : {"config", "data", "share", "etc"}) fs::create_directories(home / sub);
    std::ofstream(home / "config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"" << (home / "Pictures").string() << "\"\n";
    // The URL arrives as the script's first argument, through the %u of the entry's Exec line.
    // Appending keeps the earlier URLs, one per line.
    std::ofstream(home / "browser") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                    << opened_urls().string() << "'\n";
    // Without the execute permission the entry's Exec command could not be started.
    fs::permissions(home / "browser", fs::perms::owner_all);
    // Has to come after the folders are made, because it writes into "config".
    install_browser();
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home / "etc").c_str(), 1);
    return home / "Pictures";
  }();
  return folder;
}
// The constant exists for its initializer: it calls pictures() during static initialization,
// before main, so the environment is in place before GLib can read it. The comma operator drops
// the path and yields true.
const bool kPicturesNamed = (pictures(), true);

// A folder that is missing or cannot be opened gives an empty list, so an empty result means that
// nothing was written, whether or not the folder exists. Sorting makes the order independent of
// the file system.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Entries of TMPDIR whose names start with the prefix.
std::size_t left_in_tmp(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::size_t n = 0;
  // rfind with position 0 can match only at the start of the name, and each match adds 1 to the
  // count.
  for (const std::string& name : names_in(tmp ? tmp : "/tmp")) n += name.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace test_photos

namespace exports_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_photos::names_in;
using test_photos::pictures;

// The commands run through the harness against the library of `world`, so the rows and files a
// test adds there are what they see. `world` is declared first and so outlives the harness.
struct ExportCommands : ::testing::Test {
  vision::testing::World world;
  testing::Harness harness;

  ExportCommands() {
    harness.state->library = world.library;
    // The Pictures folder is shared by the whole program, so what earlier tests saved is cleared
    // before each test; otherwise the file names and counts would depend on test order.
    fs::remove_all(pictures());
  }

  // A photo (left half dark, right half light) whose original is a JPEG, under `file_name`.
  void photo(const std::string& id, const std::string& file_name, std::uint32_t width = 64,
             std::uint32_t height = 48) {
    render::RgbImage picture(width, height);
    // Three equal bytes per pixel give a grey. At the default width of 64, columns 0 to 31 get 40
    // and columns 32 to 63 get 220.
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        std::fill_n(picture.row(y) + x * 3, 3, x * 2 < width ? 40 : 220);
    const fs::path path = world.file(id + ".jpg");
    auto jpeg = library::encode_jpeg(picture, 95);
    // A failure here returns from this helper only: the row is not inserted, the test is marked
    // failed, and its body goes on.
    ASSERT_TRUE(jpeg && library::write_file_replacing(path, *jpeg));
    // The stored file is named after the id, while `file_name` is the name that exports are built
    // from. A photo "p" may thus lie in p.jpg and be exported as IMG_0001_lumetto.jpg.
    library::testing::insert_asset(*world.library, {.id = id,
                                                    .path = path.string(),
                                                    .width = width,
                                                    .height = height,
                                                    .file_name = file_name});
  }

  Answer run(std::string_view name, json args) {
    return harness.run(register_exports, name, std::move(args));
  }
  json ok(std::string_view name, json args) { return testing::json_of(run(name, std::move(args))); }
  // For commands that must fail. An unexpected success marks the test failed and returns an empty
  // text, so the caller can still compare it.
  std::string error(std::string_view name, json args) {
    auto answer = run(name, std::move(args));
    EXPECT_FALSE(answer) << name;
    return answer ? std::string() : answer.error();
  }
  fs::path exported(const std::string& name) const { return harness.state->export_dir / name; }
};

TEST_F(ExportCommands, EachExportTakesTheFirstFreeNameOfTheFileNamesStem) {
  photo("p", "IMG_0001.HEIC");
  for (const char* name : {"IMG_0001_lumetto.jpg", "IMG_0001_lumetto_2.jpg", "IMG_0001_lumetto_3.jpg"}) {
    EXPECT_EQ(ok("export_asset", {{"id", "p"}}), exported(name).string());
  }
  // With _2 gone and _3 still there, the next export fills the gap. Counting on from the highest
  // number would give _4 instead.
  fs::remove(exported("IMG_0001_lumetto_2.jpg"));
  EXPECT_EQ(ok("export_asset", {{"id", "p"}}), exported("IMG_0001_lumetto_2.jpg").string());
  std::ifstream jpeg(exported("IMG_0001_lumetto.jpg"), std::ios::binary);
  // 0xFF 0xD8 are the two bytes that open every JPEG, so the content is JPEG although the
  // original's name ended in HEIC.
  EXPECT_EQ(jpeg.get(), 0xFF);
  EXPECT_EQ(jpeg.get(), 0xD8);

  // The stem follows the usual file name rules: a leading dot starts no extension, so ".hidden"
  // stays whole, and only the last extension goes, so "archive.tar.gz" keeps ".tar".
  photo("h", ".hidden");
  photo("t", "archive.tar.gz");
  EXPECT_EQ(ok("export_asset", {{"id", "h"}}), exported(".hidden_lumetto.jpg").string());
  EXPECT_EQ(ok("export_asset", {{"id", "t"}}), exported("archive.tar_lumetto.jpg").string());
}

TEST_F(ExportCommands, RefusalsWriteNothing) {
  photo("p", "IMG_0001.HEIC");
  // A deleted photo must be answered with the same text as an id that does not exist.
  library::testing::insert_asset(*world.library, {.id = "gone", .deleted_at = "2024-05-02 00:00:00"});
  library::testing::insert_asset(*world.library, {.id = "v", .kind = "video", .duration_ms = 1000});
  // No subject mask can be made: the helper fails.
  world.fake_helper("echo 'no subjects here' >&2; exit 3");
  struct Case {
    const char* command;
    const char* id;
    std::string text;
  };
  const std::string video = "invalid edit: this is a video; saving or sharing videos is not available yet";
  for (const Case& c : {Case{"export_asset", "gone", "photo not found: gone"},
                        Case{"export_cutout", "gone", "photo not found: gone"},
                        Case{"save_to_apple_photos", "gone", "photo not found: gone"},
                        Case{"export_asset", "v", video},
                        Case{"save_to_apple_photos", "v", video},
                        Case{"export_cutout", "v", "invalid edit: only a photo can be cut out"},
                        Case{"export_asset", nullptr, "invalid args `id` for command `export_asset`: command export_asset missing required key id"}}) {
    // A null id stands for a call without the key, which must fail while the arguments are read.
    const json args = c.id ? json{{"id", c.id}} : json::object();
    EXPECT_EQ(error(c.command, args), c.text) << c.command << " " << (c.id ? c.id : "");
  }
  // This photo exists, so the cut-out gets as far as the failing helper. Only the presence of an
  // error is checked, not its wording.
  EXPECT_FALSE(error("export_cutout", {{"id", "p"}}).empty());
  // Checked once after all the refusals, so a file left by any of them fails the test.
  EXPECT_TRUE(names_in(harness.state->export_dir).empty());
  EXPECT_TRUE(names_in(pictures()).empty());
}

TEST_F(ExportCommands, PhotosGetsTheEditedJpegUnderTheExportNameAndTheStagingGoes) {
  photo("p", "IMG_0001.HEIC");
  // Success is answered with JSON null, which a default json() equals; no path is given back.
  EXPECT_EQ(ok("save_to_apple_photos", {{"id", "p"}}), json());
  EXPECT_EQ(names_in(pictures()), std::vector<std::string>{"IMG_0001_lumetto.jpg"});
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-save-"), 0u);

  // Two saves at once: each has its own staging folder, so both files arrive.
  auto first = std::async(std::launch::async, [&] { return run("save_to_apple_photos", {{"id", "p"}}); });
  auto second = std::async(std::launch::async, [&] { return run("save_to_apple_photos", {{"id", "p"}}); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // One file from the first save and two from the simultaneous ones. Fewer would mean that a save
  // overwrote another's file or lost its own.
  EXPECT_EQ(names_in(pictures()).size(), 3u);
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-save-"), 0u);
  EXPECT_TRUE(names_in(harness.state->export_dir).empty());
}

TEST_F(ExportCommands, PhotosRefusedLeavesNoStaging) {
  photo("p", "IMG_0001.HEIC");
  // The fixture has just removed the folder, so this creates a plain file at its path and no
  // picture can be put inside. The save then fails after staging, which is the case where a folder
  // could be left behind.
  std::ofstream(pictures()) << "a file where the folder should be";
  EXPECT_EQ(error("save_to_apple_photos", {{"id", "p"}}),
            "사진 보관함에 추가할 권한이 없어요. 시스템 설정 > 개인정보 보호 및 보안 > 사진에서 Lumetto를 허용해 주세요.");
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-save-"), 0u);
  // Frees the path for other tests of this program, which share it.
  fs::remove(pictures());
}

TEST_F(ExportCommands, PathsThatAreNotUtf8CannotBeAnswered) {
  EXPECT_EQ(testing::json_of(path_reply("/tmp/사진.jpg")), "/tmp/사진.jpg");
  // Four ways to break UTF-8: a byte that never occurs in it, an overlong form of "/", an encoded
  // surrogate, and a three-byte sequence cut short.
  for (const char* bad : {"/tmp/\xff.jpg", "/tmp/\xc0\xaf", "/tmp/\xed\xa0\x80", "/tmp/\xe4\xb8"}) {
    auto answer = path_reply(bad);
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error(), "JSON error: path contains invalid UTF-8 characters");
  }
}

// ---- bigger photos ----

TEST_F(ExportCommands, UpscaleChoicesFollowTheEditedLongSide) {
  struct Case {
    std::uint32_t width, height;
    const char* recipe;  // none: never edited
    json scales;
  };
  // The crop is given in fractions of the frame, so 3000 x 2000 becomes 1500 x 2000. The long side
  // falls from 3000 to 2000, and 4 × 2000 = 8000 fits within 8192 where 12000 did not.
  const char* left_half = R"({"ops":[{"op":"crop","x":0,"y":0,"width":0.5,"height":1}]})";
  const char* turned = R"({"ops":[{"op":"rotate","quarter_turns":1}]})";
  int n = 0;
  // The sizes sit on both sides of each limit: 2048 and 2049 for scale 4, 4096 and 4097 for scale
  // 2. The turned photo becomes 2049 x 1536, whose long side is still one pixel too long for 4.
  for (const Case& c : {Case{2048, 1536, nullptr, {2, 4}}, Case{2049, 1536, nullptr, {2}},
                        Case{4096, 3072, nullptr, {2}}, Case{4097, 3072, nullptr, json::array()},
                        Case{3000, 2000, nullptr, {2}}, Case{3000, 2000, left_half, {2, 4}},
                        Case{1536, 2049, turned, {2}}}) {
    const std::string id = "p" + std::to_string(n++);
    library::testing::insert_asset(*world.library, {.id = id, .width = c.width, .height = c.height});
    if (c.recipe) library::testing::insert_edit(*world.library, id, 1, c.recipe);
    EXPECT_EQ(ok("upscale_choices", {{"id", id}}), c.scales) << c.width << "x" << c.height;
  }
  library::testing::insert_asset(*world.library, {.id = "v", .kind = "video", .duration_ms = 1000});
  EXPECT_EQ(ok("upscale_choices", {{"id", "v"}}), json::array());
  EXPECT_EQ(error("upscale_choices", {{"id", "nope"}}), "photo not found: nope");
}

// realesrgan-x4 served by a fake hub and not installed yet; the helper compiles by copying
// and enlarges to a fixed 8 x 4 picture (the real enlargement is the upscale module's test).
struct Upscaled : ExportCommands {
  // Uses `world`, which the base class has already built by the time this member is initialized.
  vision::testing::FakeHub hub{world, std::string(upscale::kUpscaleModel), "nearest4"};

  Upscaled() {
    // The table is copied and only the upscale model's entry is exchanged for the fake hub's, so
    // fetching that model goes to the hub while the other entries stay as they are.
    std::vector<models::ModelSpec> table(models::model_table().begin(), models::model_table().end());
    for (auto& spec : table) {
      if (spec.name == upscale::kUpscaleModel) spec = hub.spec;
    }
    models::use_model_table(std::move(table));
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(image_io::save_png(world.file("fixed.png"), render::RgbImage(8, 4)));
    // The script chooses by its first argument. "compile" copies the model file into a new
    // .mlmodelc folder under the third argument; "upscale" ignores its input, copies the fixed
    // picture to the fifth argument and prints the line that reports completion.
    world.fake_helper("case \"$1\" in\n"
                      "compile) mkdir -p \"$3/Nearest4.mlmodelc\" && "
                      "cp \"$2/model.onnx\" \"$3/Nearest4.mlmodelc/\";;\n"
                      "upscale) cp '" + world.file("fixed.png").string() +
                      "' \"$5\"; echo '{\"done\":true}';;\n"
                      "esac");
  }
  // False both when the model is not installed and when looking it up fails.
  bool installed() {
    auto model = models::installed_model(*world.library, upscale::kUpscaleModel);
    return model && model->has_value();
  }
};

TEST_F(Upscaled, AMissingModelIsFetchedWithProgressThenTheFileIsWritten) {
  photo("p", "IMG_0001.HEIC");
  EXPECT_EQ(ok("export_upscaled", {{"id", "p"}, {"scale", 2}}),
            exported("IMG_0001_lumetto_x2.jpg").string());
  // A copy of the events so far. Its size is compared again at the end, to show that the later
  // exports sent none.
  const auto events = harness.app->events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "model-progress");
    EXPECT_EQ(event.payload["name"], "realesrgan-x4");
  }
  // The last event must report the download as complete, with done equal to total.
  EXPECT_EQ(events.back().payload["done"], events.back().payload["total"]);

  // Ready now: no more progress, and the next name.
  EXPECT_EQ(ok("export_upscaled", {{"id", "p"}, {"scale", 2}}),
            exported("IMG_0001_lumetto_x2_2.jpg").string());
  // Each scale has its own suffix, so the first export at 4 takes a plain _x4 name although two
  // _x2 files exist.
  EXPECT_EQ(ok("export_upscaled", {{"id", "p"}, {"scale", 4}}),
            exported("IMG_0001_lumetto_x4.jpg").string());
  EXPECT_EQ(harness.app->events().size(), events.size());
}

TEST_F(Upscaled, AWrongScaleFailsAfterTheModelIsReadyAndWritesNothing) {
  photo("p", "IMG_0001.HEIC");
  // 3 is a valid unsigned number, so it passes the argument check and is refused only by the
  // export itself, after the model was fetched.
  EXPECT_EQ(error("export_upscaled", {{"id", "p"}, {"scale", 3}}),
            "invalid edit: a photo can be saved 2 or 4 times bigger, not 3");
  EXPECT_TRUE(installed());
  EXPECT_TRUE(names_in(harness.state->export_dir).empty());
  // -1 does not fit an unsigned argument and fails before any job starts. Only the start of the
  // message is compared.
  EXPECT_EQ(error("export_upscaled", {{"id", "p"}, {"scale", -1}}).rfind("invalid args `scale`", 0), 0u);
}

}  // namespace
}  // namespace exports_tests
}  // namespace lumetto::commands
