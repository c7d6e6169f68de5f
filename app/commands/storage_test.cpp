// storage_report and clear_caches on a data folder of small files, measured beside
// `find -printf %s`, with links into a folder outside.
#include "app/commands/storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/commands/testing.h"
#include "core/library/test_support.h"
#include "core/library/trash.h"
#include "platform/process/child_process.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_bytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The sum of the regular files under a folder, as find counts them (links not followed).
std::uint64_t find_bytes(const fs::path& folder) {
  process::Command command;
  command.program = "/usr/bin/find";
  // The backslash is doubled so that find itself receives `\n` and expands it. The sizes then come
  // out one per line for the stream below.
  command.args = {folder.string(), "-type", "f", "-printf", "%s\\n"};
  auto finished = process::run(command);
  EXPECT_TRUE(finished && finished->status.success());
  std::uint64_t total = 0;
  // A failed run is read as empty text and gives a total of 0; the expectation above has already
  // recorded the failure.
  std::istringstream lines(finished ? finished->output : std::string());
  for (std::uint64_t size = 0; lines >> size;) total += size;
  return total;
}

// Builds the same data folder before each test: a1 stays in the library, and t1 is the asset that
// tests move to the trash. No two files written here share a size, so a wrong sum hints at which
// file was put in the wrong part.
struct Storage : ::testing::Test {
  testing::Harness h;
  library::testing::TempDir outside;
  fs::path root;

  void SetUp() override {
    root = h.library().root();
    library::testing::insert_asset(h.library(), {.id = "a1"});
    library::testing::insert_asset(h.library(), {.id = "t1"});
    const fs::path a1 = root / "renders" / "a1";
    // By the sums expected below, 20, 30, 50 and 60 are caches (160), and 10, 40 and 70 are
    // essentials (120). The 80 bytes under `sub` are in neither, so they fall to `other`.
    for (auto [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"v0_400.jpg", 10}, {"v3_1024.jpg", 20}, {"sdr_uhd.mp4", 30}, {"sdr_hd.mp4", 40},
             {"post_x.jpg", 50}, {"transcript_a.json", 60}, {"v2_800.jpg.partial", 70}, {"sub/v1_x.jpg", 80}}) {
      write_bytes(a1 / name, size);
    }
    write_bytes(root / "renders" / "t1" / "v1_100.jpg", 15);
    write_bytes(root / "renders" / "t1" / "proxy.jpg", 25);
    write_bytes(root / "originals" / "a1.jpg", 100);
    write_bytes(root / "originals" / "t1.mov", 35);
    // Lies one folder deeper than the originals that count: cloud_originals is 100 + 35 = 135,
    // without these 45 bytes.
    write_bytes(root / "originals" / "nested" / "t1.jpg", 45);
    write_bytes(root / "models" / "m-1234567" / "compiled" / "w.bin", 300);
    write_bytes(root / "patches" / "a1" / "p.png", 200);
    // Links to a folder outside: neither counted nor entered nor deleted.
    write_bytes(outside.path() / "keep.jpg", 1000);
    // Named like a disposable render and reachable through renders/elsewhere, so a walk that
    // entered that link would count or delete it.
    write_bytes(outside.path() / "v1_500.jpg", 500);
    fs::create_symlink(outside.path() / "keep.jpg", a1 / "v9_link.jpg");
    fs::create_symlink(outside.path(), root / "renders" / "elsewhere");
    fs::create_symlink(outside.path() / "keep.jpg", root / "originals" / "linked.jpg");
  }

  json report() { return testing::json_of(h.run(&register_storage, "storage_report")); }
};

TEST_F(Storage, ReportSplitsTheDataFolder) {
  const json before = report();
  const std::uint64_t total = find_bytes(root);
  EXPECT_EQ(before["total"], total);
  // The six named parts add up to 135 + 145 + 175 + 0 + 300 + 200 = 955, and `other` is what find
  // saw beyond them.
  const json expected = {{"cloud_originals", 135}, {"essentials", 120 + 25}, {"caches", 160 + 15}, {"trash", 0},
                         {"models", 300},          {"erased", 200},          {"other", total - 955},
                         {"total", total}};
  EXPECT_EQ(before, expected);
  // The members in their fixed order.
  const auto text = std::get<std::string>(h.run(&register_storage, "storage_report")->body);
  EXPECT_TRUE(text.starts_with(R"({"cloud_originals":135,"essentials":145,"caches":175,"trash":0,"models":300,)"))
      << text;

  ASSERT_TRUE(library::move_to_trash(h.library(), "t1"));
  const json after = report();
  // The renders and the original of t1 leave their former parts together, 75 bytes in all, so the
  // named parts still add up to 955.
  EXPECT_EQ(after["trash"], 15 + 25 + 35);
  EXPECT_EQ(after["cloud_originals"], 100);
  EXPECT_EQ(after["essentials"], 120);
  EXPECT_EQ(after["caches"], 160);
  // The trash write grows the database's journal, which is "other".
  EXPECT_EQ(after["other"].get<std::uint64_t>(), after["total"].get<std::uint64_t>() - 955);
}

TEST_F(Storage, ClearingTakesOnlyDisposableRenders) {
  ASSERT_TRUE(library::move_to_trash(h.library(), "t1"));  // the trash is cleared too
  // The reply is the number of bytes removed, here 175, the same sum that the report gives for
  // caches. A second call finds nothing left and answers 0, not an error.
  EXPECT_EQ(testing::json_of(h.run(&register_storage, "clear_caches")), 20 + 30 + 50 + 60 + 15);
  EXPECT_EQ(testing::json_of(h.run(&register_storage, "clear_caches")), 0);
  const fs::path a1 = root / "renders" / "a1";
  for (const char* kept : {"v0_400.jpg", "sdr_hd.mp4", "v2_800.jpg.partial", "sub/v1_x.jpg"}) {
    EXPECT_TRUE(fs::exists(a1 / kept)) << kept;
  }
  for (const char* gone : {"v3_1024.jpg", "sdr_uhd.mp4", "post_x.jpg", "transcript_a.json"}) {
    EXPECT_FALSE(fs::exists(a1 / gone)) << gone;
  }
  // The link has a render's name too, yet both it and the file it points to must remain.
  EXPECT_TRUE(fs::is_symlink(a1 / "v9_link.jpg"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.jpg"));
  EXPECT_TRUE(fs::exists(outside.path() / "v1_500.jpg"));
  EXPECT_TRUE(fs::exists(root / "renders" / "t1" / "proxy.jpg"));
}

TEST_F(Storage, WithoutRendersBothFail) {
  // Takes the links inside renders away without touching what they point to, as remove_all does
  // not follow them.
  fs::remove_all(root / "renders");
  for (const char* name : {"storage_report", "clear_caches"}) {
    auto answer = h.run(&register_storage, name);
    ASSERT_FALSE(answer) << name;
    EXPECT_TRUE(answer.error().starts_with("io error: No such file or directory")) << answer.error();
  }
  EXPECT_TRUE(fs::exists(root / "originals" / "a1.jpg"));
}

}  // namespace
}  // namespace lumetto::commands
