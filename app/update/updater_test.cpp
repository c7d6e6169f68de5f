// Which folders the updater touches: only an install folder carrying the marker is replaced,
// and only the old version an update recorded is removed beside it.
#include "app/update/updater.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace lumetto::update {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directory(app());
    std::ofstream(app() / "lumetto") << "program";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path app() const { return root_ / "solo"; }
  fs::path previous() const { return root_ / "solo.previous"; }

  // What the install leaves in the new folder: the device and inode of the old one.
  void record(const fs::path& old_folder) {
    struct stat info {};
    ASSERT_EQ(::lstat(old_folder.c_str(), &info), 0);
    std::ofstream(app() / ".lumetto-previous") << info.st_dev << " " << info.st_ino << "\n";
  }

  fs::path root_;
};

TEST_F(Folders, OnlyTheRecordedOldVersionIsRemoved) {
  struct Row {
    const char* label;
    bool recorded;
    bool same_folder;  // the record names the folder now at solo.previous
    bool removed;
  };
  const Row rows[] = {
      {"a folder of the user's, no record", false, false, false},
      {"recorded, then replaced by another folder", true, false, false},
      {"the folder the update moved aside", true, true, true},
  };
  for (const Row& row : rows) {
    fs::create_directory(previous());
    std::ofstream(previous() / "mine.txt") << "keep";
    if (row.recorded) {
      if (row.same_folder) {
        record(previous());
      } else {
        fs::create_directory(root_ / "other");
        record(root_ / "other");
      }
    }
    remove_previous(app());
    remove_previous(app());  // a second start
    EXPECT_EQ(!fs::exists(previous()), row.removed) << row.label;
    EXPECT_FALSE(fs::exists(app() / ".lumetto-previous")) << row.label;
    EXPECT_TRUE(fs::exists(app() / "lumetto")) << row.label;
    fs::remove_all(previous());
    fs::remove_all(root_ / "other");
  }
}

TEST_F(Folders, OnlyAMarkedFolderIsReplaced) {
  const std::string refusal = "이 폴더는 루메토 설치 폴더가 아니라서 업데이트하지 않았어요: " + app().string();
  EXPECT_EQ(refuse_install_dir(app()), refusal);
  fs::create_directory(app() / kInstallMarker);
  EXPECT_EQ(refuse_install_dir(app()), refusal) << "a folder is no marker";
  fs::remove(app() / kInstallMarker);
  fs::create_symlink(root_ / "elsewhere", app() / kInstallMarker);
  std::ofstream(root_ / "elsewhere") << "";
  EXPECT_EQ(refuse_install_dir(app()), refusal) << "a link is no marker";
  fs::remove(app() / kInstallMarker);
  std::ofstream(app() / kInstallMarker) << "";
  EXPECT_EQ(refuse_install_dir(app()), std::nullopt);
}

TEST_F(Folders, AnInstallRefusedForItsFolderMovesNothing) {
  // Refused before any download: the release's address is never asked.
  Release release;
  release.url = "https://127.0.0.1:1/release.tar.xz";
  release.version = *parse_version("9.0.0");
  auto installed = install(release, Settings{}, app());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "이 폴더는 루메토 설치 폴더가 아니라서 업데이트하지 않았어요: " + app().string());

  // A marked folder with a folder of the user's at solo.previous waits for it to move.
  std::ofstream(app() / kInstallMarker) << "";
  fs::create_directory(previous());
  installed = install(release, Settings{}, app());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "'" + previous().string() +
                                   "'이(가) 이미 있어서 업데이트하지 않았어요. 옮기거나 지운 뒤 다시 해 주세요.");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);  // solo and solo.previous, no staging folder
  EXPECT_TRUE(fs::exists(app() / "lumetto"));
}

}  // namespace
}  // namespace lumetto::update
