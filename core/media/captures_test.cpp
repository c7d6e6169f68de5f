/*
 * Sends small generated JPEGs through import_captures and inspects what is left behind: the asset,
 * its edit rows and the files on disk. CaptureTest fixes the clock and the time zone, edits_of
 * reads the edits table directly, and find_op picks an operation out of a stored recipe. The tests
 * cover the note, the folding of settings, equal file names and failed imports.
 */
#include "core/media/captures.h"

#include <ctime>

#include <gtest/gtest.h>

#include "core/edit/presets.h"
#include "core/media/import_test_support.h"
#include "core/library/sql.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using edit::EditOp;
using Op = edit::EditOp;

struct StoredEdit {
  std::uint32_t version = 0;
  std::string note;
  edit::Recipe recipe;
};

// Holds the library's connection until it returns and hands back copies, so callers can go on
// using the library.
std::vector<StoredEdit> edits_of(Library& library, const std::string& id) {
  auto conn = library.lock();
  auto query = Statement::prepare(
      conn.db(), "SELECT version, note, recipe_json FROM edits WHERE asset_id = ?1 ORDER BY version");
  EXPECT_TRUE(query);
  query->bind(1, id);
  std::vector<StoredEdit> edits;
  while (*query->step()) {
    edits.push_back({*query->u32(0), *query->text(1), testing::recipe_of(*query->text(2))});
  }
  return edits;
}

// Returns the first match or null. The pointer leads into the recipe passed in, which has to stay
// alive while the result is used.
template <class Kind>
const Kind* find_op(const edit::Recipe& recipe) {
  for (const EditOp& op : recipe.ops) {
    if (const Kind* found = op.get_if<Kind>()) return found;
  }
  return nullptr;
}

class CaptureTest : public ::testing::Test {
 protected:
  // Capture names are formatted in local time, so without a fixed zone the expected 12:34:56 would
  // shift with the machine's settings.
  void SetUp() override {
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
  }
  // Makes a new file on each call, because a successful import moves its file away. The folder
  // lies apart from the library's root, so the tests can see the file leave.
  fs::path capture() {
    fs::path path = incoming_.path() / ("capture-" + std::to_string(count_++) + ".jpg");
    testing::write_jpeg(path, 24, 16);
    return path;
  }

  testing::TempDir root_;
  testing::TempDir incoming_;
  // 2024-05-01 12:34:56 in Seoul.
  std::shared_ptr<Library> library_ = testing::open_library(
      root_.path(), testing::fixed_clock(std::chrono::system_clock::from_time_t(1714534496)));
  int count_ = 0;
};

TEST_F(CaptureTest, TheNoteSaysHowThePhotoWasTaken) {
  auto look = presets::find_preset("disposable");
  ASSERT_TRUE(look);
  const std::string name = look->name;
  struct Case {
    std::optional<std::string> look;
    std::vector<EditOp> camera;
    std::optional<std::string> note;  // none: no version at all
  };
  // The order within the note is fixed: look, skin softening, other settings. The last case passes
  // the exposure first and still gets 뽀샤시 before 프로 설정. With neither a look nor settings there is
  // nothing to apply, so no version is stored.
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt},
      {"disposable", {}, name + " 필터로 찍었어요."},
      {std::nullopt, {Op::SkinSoften{40}, Op::Exposure{0.5f}}, "뽀샤시, 프로 설정으로 찍었어요."},
      {std::nullopt, {Op::SkinSoften{40}}, "뽀샤시로 찍었어요."},
      {std::nullopt, {Op::Tint{5}}, "프로 설정으로 찍었어요."},
      {"disposable", {Op::SkinSoften{40}}, name + " 필터, 뽀샤시로 찍었어요."},
      {"disposable", {Op::Exposure{0.5f}, Op::SkinSoften{40}},
       name + " 필터, 뽀샤시, 프로 설정으로 찍었어요."},
  };
  for (const Case& c : cases) {
    const fs::path file = capture();
    auto asset = import_captures(*library_, file, c.look, c.camera);
    ASSERT_TRUE(asset) << error::debug_text(asset.error());
    EXPECT_EQ(asset->source, Source::camera);
    EXPECT_EQ(asset->file_name, "lumetto-20240501-123456.jpg");
    EXPECT_FALSE(fs::exists(file));
    const auto edits = edits_of(*library_, asset->id);
    if (!c.note) {
      EXPECT_TRUE(edits.empty());
      EXPECT_EQ(asset->version, 0u);
      continue;
    }
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].version, 1u);
    EXPECT_EQ(asset->version, 1u);
    EXPECT_EQ(edits[0].note, *c.note);
  }
}

// Repeated kinds show that the camera's operations fold into each other as well as into the look.
// Crop and grain are replaced as a whole: the second crop wins over the first, and the look's
// grain of 30 gives way to 10.
TEST_F(CaptureTest, CameraSettingsFoldIntoTheLook) {
  // The look holds exposure 0.15, temperature 10, tint -6 and grain 30.
  const std::vector<EditOp> camera{Op::Exposure{1.5f},
                                   Op::Exposure{2},
                                   Op::Temperature{80},
                                   Op::Tint{-40},
                                   Op::Crop{0.1f, 0.1f, 0.5f, 0.5f},
                                   Op::Crop{0, 0, 0.8f, 0.6f},
                                   Op::Grain{10, 1}};
  auto asset = import_captures(*library_, capture(), "disposable", camera);
  ASSERT_TRUE(asset) << error::debug_text(asset.error());
  const auto edits = edits_of(*library_, asset->id);
  ASSERT_EQ(edits.size(), 1u);
  const edit::Recipe& recipe = edits[0].recipe;
  ASSERT_TRUE(find_op<Op::Exposure>(recipe));
  EXPECT_EQ(find_op<Op::Exposure>(recipe)->ev, 3);  // 0.15 + 1.5 + 2, held at 3
  EXPECT_EQ(find_op<Op::Temperature>(recipe)->amount, 90);
  EXPECT_EQ(find_op<Op::Tint>(recipe)->amount, -46);
  EXPECT_EQ(*find_op<Op::Crop>(recipe), (Op::Crop{0, 0, 0.8f, 0.6f}));
  EXPECT_EQ(*find_op<Op::Grain>(recipe), (Op::Grain{10, 1}));
  EXPECT_TRUE(find_op<Op::Vignette>(recipe));  // the look's own operations stay

  // With no look, the first operation of a kind is appended and the second added to it: 80 + 40 is
  // held at 100, and -90 - 90 at -100.
  auto hot = import_captures(*library_, capture(), std::nullopt,
                             {Op::Temperature{80}, Op::Temperature{40}, Op::Tint{-90}, Op::Tint{-90}});
  ASSERT_TRUE(hot) << error::debug_text(hot.error());
  const auto hot_edits = edits_of(*library_, hot->id);
  ASSERT_EQ(hot_edits.size(), 1u);
  EXPECT_EQ(find_op<Op::Temperature>(hot_edits[0].recipe)->amount, 100);
  EXPECT_EQ(find_op<Op::Tint>(hot_edits[0].recipe)->amount, -100);
}

// The fixed clock puts both captures in the same second. Originals are stored under the asset id,
// so equal file names don't make one photo overwrite the other.
TEST_F(CaptureTest, TwoCapturesInOneSecondShareTheNameOnly) {
  auto first = import_captures(*library_, capture(), std::nullopt, {});
  auto second = import_captures(*library_, capture(), std::nullopt, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->file_name, second->file_name);
  EXPECT_NE(first->id, second->id);
  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].source_ref, rows[1].source_ref);
  for (const auto& row : rows) {
    EXPECT_EQ(row.source, "camera");
    EXPECT_EQ(row.path, (root_.path() / "originals" / (row.id + ".jpg")).string());
  }
}

TEST_F(CaptureTest, FailuresImportNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> look;
    std::vector<EditOp> camera;
    bool picture;
    std::string message_start;
    bool file_kept;
  };
  // The first two cases fail before the import starts, so the file stays with the caller. The
  // third gets as far as import_items, which owns the file by then, and the file is gone
  // afterwards.
  const Case cases[] = {
      {"unknown look", "no_such_look", {}, true, "invalid edit: there is no preset named", true},
      {"invalid setting", std::nullopt, {Op::Crop{0.9f, 0, 0.5f, 1}}, true, "invalid edit: ", true},
      {"not a picture", std::nullopt, {}, false, "unsupported image format: image error: ", false},
  };
  for (const Case& c : cases) {
    fs::path file = capture();
    if (!c.picture) testing::write_bytes(file, "no picture here");
    auto asset = import_captures(*library_, file, c.look, c.camera);
    ASSERT_FALSE(asset) << c.what;
    const std::string text = error::core_error_text(asset.error());
    EXPECT_TRUE(text.starts_with(c.message_start)) << c.what << ": " << text;
    EXPECT_EQ(fs::exists(file), c.file_kept) << c.what;
  }
  // Looked at once after the loop, so a leftover from any of the cases would show.
  EXPECT_TRUE(testing::stored_rows(*library_).empty());
  EXPECT_TRUE(testing::names_in(root_.path() / "renders").empty());
  EXPECT_TRUE(testing::names_in(root_.path() / "originals").empty());
}

}  // namespace
}  // namespace lumetto::library
