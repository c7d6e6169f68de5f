/*
 * Tests the staging area on real folders. The first test plants files by hand, one for each rule
 * of the sweep; the second stops a real importing child process midway and sweeps what it left.
 * Both then compare the names left on disk with the ids that have rows.
 */
#include "core/media/staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "core/library/test_support.h"
#include "core/media/import_test_support.h"
#include "platform/process/child_process.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;

// Shaped like an asset id but never inserted, so everything named after it counts as a leftover.
constexpr const char* kOrphan = "0b1e4c1a-5d6e-4f70-8a9b-0c1d2e3f4a5b";

TEST(Staging, FoldersArePrivateAndSweptWithTheLeftoversOfKilledImports) {
  testing::TempDir root, outside;
  auto library = testing::open_library(root.path());
  auto folder = make_staging_folder(root.path(), "lumetto-inbox-");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->filename().string().starts_with("lumetto-inbox-"));
  // The parent is the staging area itself, so both levels are checked; the mask 0777 drops the
  // file type bits from the mode.
  for (const fs::path& path : {folder->parent_path(), *folder}) {
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }

  testing::insert_asset(*library, {.id = "11111111-2222-4333-8444-555555555555"});
  const fs::path kept_render = root.path() / "renders" / "11111111-2222-4333-8444-555555555555";
  const fs::path kept_original = root.path() / "originals" / "11111111-2222-4333-8444-555555555555.jpg";
  const fs::path not_an_id = root.path() / "originals" / "notes.txt";
  const fs::path target = outside.path() / "mine.jpg";
  // The first two belong to a row and must stay, as must notes.txt, which is not shaped like an
  // id. The orphan comes as a render folder, with an upper-case extension and with several dots,
  // since only the part before the first dot counts. The last lies in a staging folder, which is
  // emptied whatever the names.
  for (const fs::path& path : {kept_render / "v0_400.jpg", kept_original, not_an_id, target,
                               root.path() / "renders" / kOrphan / "v0_400.jpg",
                               root.path() / "originals" / (std::string(kOrphan) + ".JPG"),
                               root.path() / "originals" / (std::string(kOrphan) + ".jpg.x1.partial"),
                               *folder / "123-456.jpg"}) {
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, "bytes");
  }
  // The sweep has to remove the link and leave the file it points to, which is read again at the
  // end.
  fs::create_symlink(target, root.path() / "staging" / "link.jpg");

  ASSERT_TRUE(sweep_import_leftovers(*library));
  EXPECT_EQ(testing::names_in(root.path() / "renders"),
            std::set<std::string>{kept_render.filename().string()});
  EXPECT_EQ(testing::names_in(root.path() / "originals"),
            (std::set<std::string>{kept_original.filename().string(), "notes.txt"}));
  EXPECT_TRUE(testing::names_in(root.path() / "staging").empty());
  EXPECT_EQ(testing::read_bytes(target), "bytes");
}

// An import killed midway leaves files of rows never committed; the sweep takes exactly those.
TEST(Staging, TheSweepAfterAKilledImportKeepsEveryRowsFiles) {
  testing::TempDir photos, root;
  const fs::path photo = photos.path() / "photo.jpg";
  testing::write_jpeg(photo, 64, 48);
  const fs::path incoming = photos.path() / "incoming";
  fs::create_directories(incoming);
  { auto created = testing::open_library(root.path()); }

  // Declared before `killer`, whose thread refers to it: the jthread is destroyed first and joins,
  // so `stop` outlives the thread.
  std::stop_source stop;
  std::jthread killer;
  std::size_t lines = 0;
  process::RunOptions options;
  options.stop = stop.get_token();
  // Output comes in chunks that need not end at a line, so newlines are counted. From the third
  // on, one thread is started, with joinable() barring a second, and it asks for the stop 3 ms
  // later, while the child may be in the middle of a photo.
  options.on_output = [&](std::string_view chunk) {
    lines += std::count(chunk.begin(), chunk.end(), '\n');
    if (lines >= 3 && !killer.joinable()) {
      killer = std::jthread([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        stop.request_stop();
      });
    }
  };
  auto finished = process::run({.program = lumetto::checkout::binary_dir() + "/core/media/media_import_child",
                                .args = {root.path().string(), photo.string(), incoming.string(), "125"}},
                               options);
  // A child that was stopped must still count as having run, not as an error.
  ASSERT_TRUE(finished) << finished.error().message;

  auto library = testing::open_library(root.path());
  ASSERT_TRUE(sweep_import_leftovers(*library));
  const auto rows = testing::stored_rows(*library);
  // With few or no rows the loops below would pass without proving much.
  EXPECT_GE(rows.size(), 12u);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row.id);
    EXPECT_TRUE(fs::exists(row.path)) << row.path;
    EXPECT_TRUE(fs::exists(root.path() / "renders" / row.id / "v0_400.jpg")) << row.id;
  }
  // Equal sets check both directions: no render folder without a row and no row without its
  // folder.
  EXPECT_EQ(testing::names_in(root.path() / "renders"), ids);
  // Only one direction is needed here, because the loop above has already found the file of each
  // row.
  for (const std::string& name : testing::names_in(root.path() / "originals")) {
    EXPECT_TRUE(ids.contains(name.substr(0, name.find('.')))) << name;
  }
}

}  // namespace
}  // namespace lumetto::library
