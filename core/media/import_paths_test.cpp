/*
 * Checks the path helpers with tables of paths and expected keys, and the path sets with different
 * spellings of the same path. The paths are only text and need not exist. Expected values are
 * written as raw UTF-8 bytes where the input is not valid UTF-8.
 */
#include "core/media/import_paths.h"

#include <gtest/gtest.h>

namespace lumetto::import {
namespace {

namespace fs = std::filesystem;

// The first two cases must give the same key, since that is how a RAW file meets its still photo.
// A name without an extension still has a key, but a path without a parent, such as "name.jpg",
// has none.
TEST(FolderAndStem, KeysPairAcrossCaseAndLeaveOutNamelessPaths) {
  struct Case {
    fs::path path;
    std::optional<FolderAndStem> expected;
  };
  // The invalid byte ff turns into the three bytes of U+FFFD in the stem, while the parent stays a
  // path.
  const Case cases[] = {
      {"/in/IMG_1.JPG", FolderAndStem{"/in", "img_1"}},
      {"/in/img_1.cr2", FolderAndStem{"/in", "img_1"}},
      {"/in/Ünï.tar.ARW", FolderAndStem{"/in", "ünï.tar"}},
      {"/in/.hidden", FolderAndStem{"/in", ".hidden"}},
      {"/in/noext", FolderAndStem{"/in", "noext"}},
      {std::string("/in/\xff" "A.jpg"), FolderAndStem{"/in", "\xef\xbf\xbd" "a"}},
      {"/in/..", std::nullopt},
      {"name.jpg", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_and_stem(c.path), c.expected) << c.path;
}

TEST(NameAndExtension, FindsTheLastExtensionAndLowerCasesItFully) {
  struct Case {
    fs::path path;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"/photos/IMG_0001.JPG", std::pair{"IMG_0001.JPG", "jpg"}},
      {"holiday.tar.Gz", std::pair{"holiday.tar.Gz", "gz"}},
      {"a/b.HEIC/", std::pair{"b.HEIC", "heic"}},
      {"a/b.png/.", std::pair{"b.png", "png"}},
      {"Ünïcode.ÄRW", std::pair{"Ünïcode.ÄRW", "ärw"}},  // beyond ASCII
      {"straße.İMG", std::pair{"straße.İMG", "i̇mg"}},     // İ lower-cases to i + combining dot
      {std::string("bad.\xff\x4A"), std::pair{"bad.\xff\x4A", "\xef\xbf\xbdj"}},
      {"/photos/.hidden", std::nullopt},
      {"/photos/noext", std::nullopt},
      {"/photos/trailing.", std::nullopt},
      {"/photos/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = name_and_extension(c.path);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.path;
      // A case without an expected value ends here, as there is no result to look into.
      continue;
    }
    ASSERT_TRUE(got) << c.path;
    // The name is compared in its native bytes, so it must keep its case and any invalid bytes;
    // only the extension is normalized.
    EXPECT_EQ(got->name.native(), c.expected->first) << c.path;
    EXPECT_EQ(got->extension, c.expected->second) << c.path;
  }
}

TEST(PathSets, CompareByComponents) {
  PathSet seen;
  remember_path(seen, "/in/a/b.jpg");
  remember_path(seen, "rel/c.jpg");
  for (const char* same : {"/in/a/b.jpg", "/in//a/b.jpg", "/in/./a/b.jpg", "/in/a/b.jpg/"}) {
    EXPECT_TRUE(seen.contains(same)) << same;
  }
  // A leading "." and ".." are part of what a path names.
  for (const char* other : {"./rel/c.jpg", "/in/a/../a/b.jpg", "in/a/b.jpg", "/in/a/b.JPG"}) {
    EXPECT_FALSE(seen.contains(other)) << other;
  }
  // Another spelling of a path already in the set adds nothing, so the size stays at two.
  remember_path(seen, "/in//a/./b.jpg");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(PathSets, NextUnseenPathSkipsBothSetsInListOrder) {
  PathSet done, failed;
  const std::vector<fs::path> paths{"/in/1.jpg", "/in/2.jpg", "/in/3.jpg", "/in/4.jpg"};
  // Both sets hold spellings that differ from the list's, so skipping the first two paths depends
  // on the comparison by components.
  remember_path(done, "/in//1.jpg");
  remember_path(failed, "/in/./2.jpg");
  EXPECT_EQ(next_unseen_path(paths, done, failed), fs::path("/in/3.jpg"));
  remember_path(done, "/in/3.jpg");
  remember_path(failed, "/in/4.jpg");
  EXPECT_EQ(next_unseen_path(paths, done, failed), std::nullopt);
}

}  // namespace
}  // namespace lumetto::import
