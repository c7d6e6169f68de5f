/*
 * Checks name parsing, the disposable rule and the folder listing, the last against a real
 * temporary folder. The name tables pair accepted names with near misses.
 */
#include "core/library/render_files.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/library/test_support.h"

namespace lumetto::library {
namespace {

TEST(RenderFiles, VersionOfName) {
  // 4294967295 is the largest 32-bit value and parses; one more overflows and gives no version.
  // The other failures lack a digit, the underscore or the leading "v", or have a sign or space
  // that is not allowed.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"v3_1024.jpg", 3},    {"v0_400.jpg", 0},   {"v+7_1.jpg", 7},  {"v4294967295_1", 4294967295u},
      {"v4294967296_1", {}}, {"vx_400.jpg", {}},  {"v_400.jpg", {}}, {"v3.jpg", {}},
      {"x3_400.jpg", {}},    {"v-1_400.jpg", {}}, {"v+_1", {}},      {"v 3_1", {}},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(render_version_of(name), version) << name;
}

TEST(RenderFiles, DisposableNames) {
  for (const char* name :
       {"v0_1024.jpg", "v12_400.jpg", "post_x.jpg", "transcript_1.json", "sdr_uhd.mp4"}) {
    EXPECT_TRUE(is_disposable_render(name)) << name;
  }
  for (const char* name : {"v3_1024.jpg.partial", "v0_400.jpg", "sdr_hd.mp4", "proxy.jpg",
                           "vx_400.jpg", "post_1.jpg.partial", "faces.json"}) {
    EXPECT_FALSE(is_disposable_render(name)) << name;
  }
}

TEST(RenderFiles, ListsRegularFilesWithSizes) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a.jpg") << "12345";
  std::filesystem::create_directory(dir.path() / "sub");
  // The link's target does not exist. The regular-file check follows links, so this entry is
  // skipped without ending the listing.
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  auto files = list_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, dir.path() / "a.jpg");
  EXPECT_EQ(files[0].second, 5u);
  EXPECT_TRUE(list_files(dir.path() / "nope").empty());
}

}  // namespace
}  // namespace lumetto::library
