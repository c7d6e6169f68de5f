/*
 * Runs the post picture commands and compares their replies with what they leave behind: files,
 * prepared marks, window events, opened addresses and shared lists. The first test calls the
 * encoder's size ladder directly; the others use the Pictures fixture, which gives each test its
 * own library with a tagged photo "p" and a video "v". The harness's app records events, addresses
 * and shares instead of acting on them. Only the last test swaps in a real window opener, and it
 * changes the desktop's browser for the whole program, so it has to put it back.
 */
#include "app/commands/post_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/commands/share_staging.h"
#include "app/commands/testing.h"
#include "app/shell/window.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/publish/drafts/drafts.h"
#include "platform/process/child_process.h"

namespace lumetto::commands::test_photos {
std::filesystem::path opened_urls();
// These act on the desktop that the whole test program shares, so a test that removes the browser
// must install it again.
void install_browser();
void remove_browser();
}  // namespace lumetto::commands::test_photos

namespace lumetto::commands::post_image_tests {
namespace {

namespace fs = std::filesystem;
using library::testing::AssetRow;
using nlohmann::json;
using publish::Placement;
using publish::Platform;

// Both saving and sharing a video draft must give this text; the leading "error: " is added by
// reply_text.
const std::string kVideoText = "error: invalid post: this draft is a video; its file is made with post_video";

// Folds an answer into one string so that a test can compare success and failure alike. A body
// that is not text comes back as "bytes".
std::string reply_text(const Answer& answer) {
  if (!answer) return "error: " + answer.error();
  const auto* text = std::get_if<std::string>(&answer->body);
  return text ? *text : "bytes";
}

// A failed run is recorded as a test failure here, yet the caller still gets a string, empty when
// the run gave no result.
std::string run_exiftool(const std::vector<std::string>& args) {
  process::Command command;
  command.program = "/usr/bin/exiftool";
  command.args = args;
  auto finished = process::run(command);
  EXPECT_TRUE(finished && finished->status.success()) << (finished ? finished->error_tail : "");
  return finished ? finished->output : "";
}

// Noise compresses badly, so small pictures still make files of some size.
render::RgbImage noise(std::uint32_t width, std::uint32_t height) {
  render::RgbImage picture(width, height);
  // The seed is fixed, so a given size has the same pixels, and the same file size, on every run.
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : picture.pixels) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after a short cycle.
    // The multiplication wraps at 32 bits, which is well defined for unsigned numbers.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return picture;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The view carries its own length, so zero bytes inside the part are compared too, as "Exif\0\0"
// needs.
bool contains(const std::vector<std::uint8_t>& bytes, std::string_view part) {
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

TEST(PostJpeg, TheQualityLadderThenSizeSteps) {
  const render::RgbImage picture = noise(200, 200);
  // The limits are measured with the same encoder rather than written down, so the cases hold
  // whatever sizes it produces.
  auto size_at = [&](int quality) { return library::encode_jpeg(picture, quality)->size(); };
  struct Case {
    std::uint64_t max_bytes;
    int quality;
    std::uint32_t side;
  };
  // Each limit sits right at an edge. The size at 80 must refuse 92 and 86 but accept 80, since an
  // equal size fits; one byte less than the size at 70 refuses all five, and 200 becomes 180.
  const Case cases[] = {
      {size_at(92), 92, 200},     // fits at once: one encode
      {size_at(80), 80, 200},     // down the ladder
      {size_at(70) - 1, 0, 180},  // below the last rung: 0.9 of each side, then 92 and down
  };
  for (const Case& c : cases) {
    auto jpeg = detail::encode_within(picture, std::nullopt, c.max_bytes);
    ASSERT_TRUE(jpeg) << error::core_error_text(jpeg.error());
    // A quality of 0 means unchecked: which one fits at 180 x 180 depends on the encoder.
    if (c.quality != 0) {
      EXPECT_EQ(jpeg->quality, c.quality) << c.max_bytes;
    }
    EXPECT_EQ(jpeg->width, c.side);
    EXPECT_EQ(jpeg->height, c.side);
    EXPECT_LE(jpeg->bytes.size(), c.max_bytes);
  }
  // 60 pixels wide is below the smallest side that may shrink once more.
  auto thin = detail::encode_within(noise(60, 2000), std::nullopt, 1000);
  // 120,000 noisy pixels stay above 1000 bytes even at quality 70, so the side check is reached.
  ASSERT_FALSE(thin);
  EXPECT_EQ(error::core_error_text(thin.error()),
            "invalid post: the photo cannot be made to fit in 1000 bytes");
}

// A 320 x 240 photo with camera, date, location and a thumbnail, made once per program.
const fs::path& tagged_photo() {
  // Declared before the path so that the folder outlives it and lasts until the program ends.
  static const library::testing::TempDir dir;
  static const fs::path path = [] {
    const fs::path photo = dir.path() / "tagged.jpg", thumb = dir.path() / "thumb.jpg";
    auto jpeg = library::encode_jpeg(noise(320, 240), 90);
    auto small = library::encode_jpeg(noise(32, 24), 90);
    // The order within the condition matters: both encodes are known to have worked before either
    // is dereferenced.
    EXPECT_TRUE(jpeg && small && library::write_file_replacing(photo, *jpeg) &&
                library::write_file_replacing(thumb, *small));
    // Make, model and date are what a post must keep; location and thumbnail are what it must
    // lose. exiftool edits the photo in place, and "<=" reads the thumbnail's bytes from the file.
    run_exiftool({"-q", "-overwrite_original", "-Make=Lumetto Test", "-Model=Cam 1",
                  "-DateTimeOriginal=2024:05:01 12:00:00", "-GPSLatitude=37.5",
                  "-GPSLatitudeRef=N", "-GPSLongitude=127.0", "-GPSLongitudeRef=E",
                  "-ThumbnailImage<=" + thumb.string(), photo.string()});
    return photo;
  }();
  return path;
}

// The share staging folder pointed into the test's own folder for its lifetime.
class RuntimeDir {
 public:
  explicit RuntimeDir(const fs::path& path) {
    fs::create_directories(path);
    // The XDG rules ask for a runtime folder that only its owner can use.
    fs::permissions(path, fs::perms::owner_all);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() {
    // An unset variable is kept apart from an empty one, so it is unset again rather than left as
    // an empty string.
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Pictures : ::testing::Test {
  // Makes the photo before the first test, so that test does not carry the exiftool run.
  static void SetUpTestSuite() { tagged_photo(); }

  // The order of these members matters: the runtime folder lies inside the harness's folder, so it
  // is set up after the harness and the variable is restored before the harness goes.
  testing::Harness harness;
  RuntimeDir runtime{harness.data_dir() / "run"};
  fs::path post_folder = harness.state->export_dir / "게시용";

  void SetUp() override {
    const fs::path original = harness.data_dir() / "IMG_0001.jpg";
    // Each test works on its own copy, so the photo shared by the program stays as it was made.
    fs::copy_file(tagged_photo(), original);
    // The path and the file name differ in extension but share the stem IMG_0001, which the
    // expected names below start with.
    library::testing::insert_asset(harness.library(), AssetRow{.id = "p",
                                                               .path = original.string(),
                                                               .width = 320,
                                                               .height = 240,
                                                               .file_name = "IMG_0001.HEIC"});
    // The row names no file: a video is refused by its kind, so its contents are never needed.
    library::testing::insert_asset(
        harness.library(),
        AssetRow{.id = "v", .kind = "video", .width = 1920, .height = 1080, .duration_ms = 10000});
  }

  // Gives an empty id when the save fails, after recording the failure, so the test goes on to its
  // own checks.
  std::string draft(const std::string& asset, Platform platform, Placement placement,
                    publish::PostWords words = {}) {
    auto saved = publish::save_draft(harness.library(), asset, platform, placement, words);
    EXPECT_TRUE(saved) << error::core_error_text(saved.error());
    return saved ? saved->draft.id : "";
  }
  Answer run(std::string_view name, json args) {
    return harness.run(register_post_images, name, std::move(args));
  }
  // A draft that cannot be read counts as not prepared.
  bool prepared(const std::string& id) {
    auto post = publish::get_post(harness.library(), id);
    return post && post->prepared_at.has_value();
  }
  std::size_t posts_changed() const {
    std::size_t n = 0;
    // Counts this event alone, so other events the app may have recorded do not disturb the tests.
    for (const auto& event : harness.app->events()) n += event.name == "posts-changed" ? 1 : 0;
    return n;
  }
  // The share subfolders made so far.
  std::vector<fs::path> share_folders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a staging folder that does not exist gives an empty list instead of an
    // exception. The entries come in no fixed order.
    for (const auto& entry : fs::directory_iterator(share::staging_path(), ec)) {
      found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(Pictures, SavedThreeTimesUnderFreeNamesWithTheFittedSize) {
  const std::string id = draft("p", Platform::instagram, Placement::feed);
  // Checked first, so the mark found later must come from the saves.
  ASSERT_FALSE(prepared(id));
  const std::string names[] = {"IMG_0001_instagram.jpg", "IMG_0001_instagram_2.jpg",
                               "IMG_0001_instagram_3.jpg"};
  for (const std::string& name : names) {
    EXPECT_EQ(testing::json_of(run("save_post_image", {{"id", id}})),
              (post_folder / name).string());
  }
  // One event for each save, although all three are for the same draft.
  EXPECT_EQ(posts_changed(), 3u);
  EXPECT_TRUE(prepared(id));
  // 4:5 cut from 320 x 240, never enlarged.
  auto size = image_io::image_file_size(post_folder / names[0]);
  ASSERT_TRUE(size);
  // The full height of 240 is kept, and 240 x 4/5 = 192 of the 320 columns remain.
  EXPECT_EQ(size->width, 192u);
  EXPECT_EQ(size->height, 240u);

  const std::string story = draft("p", Platform::instagram, Placement::story);
  // The placement in the name keeps the story apart from the three feed files, so it needs no
  // number.
  EXPECT_EQ(testing::json_of(run("save_post_image", {{"id", story}})),
            (post_folder / "IMG_0001_instagram_story.jpg").string());
}

TEST_F(Pictures, APathThatIsNotUtf8IsRefusedInTheReply) {
  // The byte FF never occurs in UTF-8 but is allowed in a Linux file name, so the path works on
  // disk and cannot be put into JSON.
  harness.state->export_dir = harness.data_dir() / "Pictures\xFF";
  const std::string id = draft("p", Platform::instagram, Placement::feed);
  for (const char* command : {"save_post_image", "open_post_destination"}) {
    const Answer answer = run(command, {{"id", id}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "JSON error: path contains invalid UTF-8 characters") << command;
  }
}

TEST_F(Pictures, LocationAndThumbnailAreLeftOutTheRestKept) {
  // The square shape cuts 320 x 240 to 240 x 240, so the width in the tags has to change along
  // with the picture.
  const std::string id = draft("p", Platform::threads, Placement::feed,
                               {.aspect = edit::AspectRatio::R1x1});
  const json path = testing::json_of(run("save_post_image", {{"id", id}}));
  ASSERT_TRUE(path.is_string());
  // With -G1 each key starts with its group, as in IFD0:Make, and the output is an array with one
  // object per file.
  const json tags =
      json::parse(run_exiftool({"-j", "-G1", "-a", path.get<std::string>()}))[0];
  EXPECT_EQ(tags.value("IFD0:Make", ""), "Lumetto Test");
  EXPECT_EQ(tags.value("IFD0:Model", ""), "Cam 1");
  EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:01 12:00:00");
  // The written picture's width, not the original's 320: the block was rebuilt for the new size.
  EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), 240);
  for (const auto& [key, value] : tags.items()) {
    EXPECT_FALSE(key.starts_with("GPS")) << key;
    // IFD1 is the group that holds the thumbnail.
    EXPECT_FALSE(key.starts_with("IFD1")) << key;
  }
  // The original itself carried both.
  const json source = json::parse(run_exiftool({"-j", "-G1", "-a", tagged_photo().string()}))[0];
  // Without these two, the checks above would also pass for a photo that never had a location or
  // thumbnail.
  EXPECT_TRUE(source.contains("GPS:GPSLatitude"));
  EXPECT_TRUE(source.contains("IFD1:ThumbnailImage"));
}

TEST_F(Pictures, ABlockThatIsNoTiffIsLeftOut) {
  const fs::path odd = harness.data_dir() / "odd.jpg";
  // A TIFF block starts with II or MM; these twelve bytes do not, so nothing can be read from
  // them.
  const std::vector<std::uint8_t> block = {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f', 0, 0};
  auto jpeg = library::encode_jpeg(noise(100, 80), 90, block);
  ASSERT_TRUE(jpeg && library::write_file_replacing(odd, *jpeg));
  // Shows that the encoder did put the odd block into the source, so its absence below is the
  // command's doing.
  ASSERT_TRUE(contains(*jpeg, std::string_view("Exif\0\0", 6)));
  library::testing::insert_asset(
      harness.library(),
      AssetRow{.id = "odd", .path = odd.string(), .width = 100, .height = 80});
  const std::string id = draft("odd", Platform::x, Placement::feed);
  const json path = testing::json_of(run("save_post_image", {{"id", id}}));
  ASSERT_TRUE(path.is_string());
  EXPECT_FALSE(contains(read_bytes(path.get<std::string>()), std::string_view("Exif\0\0", 6)));
}

TEST_F(Pictures, RefusalsBeforeAnyPicture) {
  const std::string video = draft("v", Platform::instagram, Placement::reel);
  EXPECT_EQ(reply_text(run("save_post_image", {{"id", video}})), kVideoText);
  EXPECT_EQ(reply_text(run("save_post_image", {{"id", "nope"}})),
            "error: invalid post: there is no post draft nope");
  // A number in place of the id is refused while the arguments are read, before any job starts.
  EXPECT_EQ(reply_text(run("open_post_destination", {{"id", 7}})),
            "error: invalid args `id` for command `open_post_destination`: invalid type: integer "
            "`7`, expected a string");
  // The folder is made only after a successful encode, so its absence shows that no refused draft
  // got that far.
  EXPECT_FALSE(fs::exists(post_folder));
  EXPECT_EQ(posts_changed(), 0u);
  EXPECT_TRUE(harness.app->opened().empty());
}

TEST_F(Pictures, DestinationsGetTheTextAsPosted) {
  const std::string x = draft("p", Platform::x, Placement::feed,
                              {.caption = "a b", .hashtags = std::vector<std::string>{"c"}});
  const std::string insta =
      draft("p", Platform::instagram, Placement::feed, {.caption = "hello"});
  EXPECT_EQ(testing::json_of(run("open_post_destination", {{"id", x}})),
            (post_folder / "IMG_0001_x.jpg").string());
  EXPECT_EQ(testing::json_of(run("open_post_destination", {{"id", insta}})),
            (post_folder / "IMG_0001_instagram.jpg").string());
  // X gets the words in its address: the space as %20, the blank line before the hashtags as
  // %0A%0A and the # as %23. Instagram gets its plain start page, although that draft has a
  // caption too.
  EXPECT_EQ(harness.app->opened(),
            (std::vector<std::string>{"https://x.com/intent/post?text=a%20b%0A%0A%23c",
                                      "https://www.instagram.com/"}));
  EXPECT_EQ(posts_changed(), 2u);
}

TEST_F(Pictures, AFailedOpenerKeepsThePictureAndTellsTheWindow) {
  const std::string id = draft("p", Platform::threads, Placement::feed);
  // The harness's app answers with this text for every address, and the command must pass it on
  // unchanged.
  harness.app->open_failure = "could not open https://www.threads.net/intent/post?text=: no handler";
  EXPECT_EQ(reply_text(run("open_post_destination", {{"id", id}})),
            "error: " + *harness.app->open_failure);
  EXPECT_TRUE(fs::exists(post_folder / "IMG_0001_threads.jpg"));
  EXPECT_TRUE(prepared(id));
  EXPECT_EQ(posts_changed(), 1u);
}

TEST_F(Pictures, SharingStopsAtTheFirstFailure) {
  const std::string photo = draft("p", Platform::instagram, Placement::feed);
  const std::string video = draft("v", Platform::instagram, Placement::reel);
  // The photo comes first on purpose of the check: it is finished before the video fails, so there
  // is something to keep.
  EXPECT_EQ(reply_text(run("share_posts", {{"ids", {photo, video}}})), kVideoText);
  EXPECT_TRUE(prepared(photo));
  EXPECT_EQ(posts_changed(), 1u);
  // The share sheet gets all the pictures or none.
  EXPECT_TRUE(harness.app->shared().empty());
  const auto folders = share_folders();
  // The folder and the finished picture stay after the failure.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "IMG_0001_instagram.jpg"));
}

TEST_F(Pictures, NothingToShareMakesNoFolder) {
  EXPECT_EQ(reply_text(run("share_posts", {{"ids", json::array()}})), "error: 공유할 사진이 없어요");
  // The empty list is refused before the staging folder is asked for; staging_path only names it.
  EXPECT_FALSE(fs::exists(share::staging_path()));
  EXPECT_EQ(posts_changed(), 0u);
}

TEST_F(Pictures, SharedPicturesGoToAPrivateFolderOfTheirOwn) {
  const std::string feed = draft("p", Platform::instagram, Placement::feed);
  const std::string story = draft("p", Platform::instagram, Placement::story);
  // Two pictures in one call, then the feed picture again in a second call, to compare one folder
  // with two.
  EXPECT_EQ(reply_text(run("share_posts", {{"ids", {feed, story}}})), "null");
  EXPECT_EQ(reply_text(run("share_post", {{"id", feed}})), "null");
  const auto shared = harness.app->shared();
  ASSERT_EQ(shared.size(), 2u);
  ASSERT_EQ(shared[0].size(), 2u);
  ASSERT_EQ(shared[1].size(), 1u);
  EXPECT_EQ(shared[0][0].filename(), "IMG_0001_instagram.jpg");
  EXPECT_EQ(shared[0][1].filename(), "IMG_0001_instagram_story.jpg");
  // No _2 here although the first share used the same name, because the second share looks for
  // free names in its own folder.
  EXPECT_EQ(shared[1][0].filename(), "IMG_0001_instagram.jpg");
  EXPECT_NE(shared[0][0].parent_path(), shared[1][0].parent_path());
  for (const auto& list : shared) {
    const fs::path folder = list[0].parent_path();
    EXPECT_EQ(folder.parent_path(), share::staging_path());
    const std::string name = folder.filename().string();
    // The folder's name is the clock's count, so it is made of digits only.
    EXPECT_TRUE(!name.empty() && std::all_of(name.begin(), name.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }));
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: full access for
    // the owner, none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // One event for each share, not for each of the three pictures.
  EXPECT_EQ(posts_changed(), 2u);
}

TEST_F(Pictures, WithoutTheMainWindowThePictureIsStillMade) {
  const std::string id = draft("p", Platform::x, Placement::feed);
  // Makes share_files fail, which comes after the picture is written and its draft marked.
  harness.app->main_window = false;
  EXPECT_EQ(reply_text(run("share_post", {{"id", id}})), "error: the main window is not open");
  EXPECT_TRUE(prepared(id));
  EXPECT_EQ(posts_changed(), 1u);
  const auto folders = share_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "IMG_0001_x.jpg"));
}

// The window's own URL opener, the desktop's default https handler, over this program's
// private desktop (see exports_test.cpp): the handler writes down every URL it is given.
class DesktopApp final : public shell::AppHandle {
 public:
  void emit(std::string_view event, std::string_view) override {
    // Events arrive from the pool's thread while the test's thread counts them.
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    // Runs at once on the calling thread, as no main loop is running here.
    job();
    return {};
  }
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view url) override { return window_.open_url(url); }
  Result<void, std::string> share_files(std::vector<fs::path>) override { return {}; }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  // Must stay above window_, which is built from it.
  context::Config config_ = *context::generate();
  shell::WindowShell window_{config_, "test-key-0123456789a"};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The handler runs on its own; its lines, once there are `count` of them (at most 10 s).
std::vector<std::string> opened_lines(std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    // The file is read from its start each time, so the lines of earlier rounds must go first.
    lines.clear();
    std::ifstream file(test_photos::opened_urls());
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the last round the lines found so far are returned, so a failed comparison shows what
  // did arrive.
  return lines;
}

// Whether GLib's view of the desktop has an https handler, once it has noticed a change.
bool wait_for_https_handler(bool wanted) {
  for (int i = 0; i < 1000; ++i) {
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https");
    const bool found = handler != nullptr;
    // The lookup returns a reference that the caller owns, so each round has to release it.
    if (handler != nullptr) g_object_unref(handler);
    if (found == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Pictures, TheDesktopsBrowserOpensThePlatformsPage) {
  // Drops the lines of earlier tests; otherwise the count of two could be reached before this test
  // opened anything.
  fs::remove(test_photos::opened_urls());
  const std::string x = draft("p", Platform::x, Placement::feed,
                              {.caption = "a b", .hashtags = std::vector<std::string>{"c"}});
  const std::string insta = draft("p", Platform::instagram, Placement::feed, {.caption = "hi"});
  auto desktop = std::make_shared<DesktopApp>();
  auto open = [&](const std::string& id) {
    Registry registry;
    register_post_images(registry);
    Call call = harness.call("open_post_destination", {{"id", id}});
    // Replaces the harness's recording app for this call, so the address reaches the desktop's
    // handler while library, folders and pool stay the harness's.
    call.app = desktop;
    return harness.run(registry.entry(*find_command("open_post_destination")).task_handler,
                       std::move(call));
  };
  EXPECT_EQ(testing::json_of(open(x)), (post_folder / "IMG_0001_x.jpg").string());
  EXPECT_EQ(testing::json_of(open(insta)), (post_folder / "IMG_0001_instagram.jpg").string());
  // The command's reply does not wait for the handler to write, hence the polling for two lines.
  EXPECT_EQ(opened_lines(2), (std::vector<std::string>{"https://x.com/intent/post?text=a%20b%0A%0A%23c",
                                                       "https://www.instagram.com/"}));
  EXPECT_EQ(desktop->events(), 2u);

  // No handler at all: the opener's text, and the picture and the draft's mark stay.
  test_photos::remove_browser();
  // GLib notices the change only after a while; opening sooner could still find the removed
  // handler.
  ASSERT_TRUE(wait_for_https_handler(false));
  const std::string threads = draft("p", Platform::threads, Placement::feed);
  // The reply is kept as text and checked further down, so the browser is missing for this one
  // call only.
  const std::string failed = reply_text(open(threads));
  test_photos::install_browser();
  // Only the start is compared, since the rest is the desktop's own wording.
  EXPECT_TRUE(failed.starts_with("error: could not open https://www.threads.net/intent/post?text=: "))
      << failed;
  EXPECT_TRUE(fs::exists(post_folder / "IMG_0001_threads.jpg"));
  EXPECT_TRUE(prepared(threads));
  // The failed opening sent its event too, which makes three.
  EXPECT_EQ(desktop->events(), 3u);
  // Still two lines: the third address never reached a handler.
  EXPECT_EQ(opened_lines(2).size(), 2u);
  // Waits until GLib sees the browser again, so whatever runs next starts with a working handler.
  EXPECT_TRUE(wait_for_https_handler(true));
}

}  // namespace
}  // namespace lumetto::commands::post_image_tests
