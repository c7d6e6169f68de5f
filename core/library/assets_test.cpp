/*
 * Checks how asset rows become records, lists and JSON, and how EXIF text is read and written. The
 * Assets tests fill a temporary library through helpers or direct SQL, then call the lookup and
 * list functions. Much of the checking is about odd data: unknown kinds, broken recipes, bytes
 * that are not UTF-8, negative numbers. The ExifSummary tests need no library and call the reader
 * and writer directly.
 */
#include "core/library/assets.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/library/sql.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {
using testing::AssetRow;
using testing::TempDir;
namespace fs = std::filesystem;

// dir is declared before library so that the library, destroyed in reverse order, is gone before
// its directory object.
class Assets : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());

  // Reduces a listing to its ids, in order. A failed listing is recorded as a test failure and
  // comes back as an empty list, so the caller's own comparison still runs.
  std::vector<std::string> ids(const AssetFilter& filter, std::uint32_t limit = 100,
                               std::uint32_t offset = 0) {
    auto assets = list_assets(*library, filter, limit, offset);
    EXPECT_TRUE(assets) << error::core_error_text(assets.error());
    std::vector<std::string> out;
    if (assets) {
      for (const Asset& asset : *assets) out.push_back(asset.id);
    }
    return out;
  }
};

TEST_F(Assets, ReadsEveryColumnOfAnUneditedPhoto) {
  // Sets no file name and adds no edit. The name expected below is therefore the last part of the
  // path, the version is 0, and the edited size equals the original 4000 x 3000.
  testing::insert_asset(*library,
                        AssetRow{.id = "a1",
                                 .source = "camera",
                                 .path = "/photos/IMG_0001.HEIC",
                                 .exif_json = R"({"camera":"X100V","iso":200,"aperture":2.0})"});
  auto asset = asset_where(*library, "a1", Where::live);
  ASSERT_TRUE(asset) << error::core_error_text(asset.error());
  EXPECT_EQ(asset->file_name, "IMG_0001.HEIC");
  EXPECT_EQ(asset->source, Source::camera);
  EXPECT_EQ(asset->kind, Kind::photo);
  EXPECT_EQ(asset->version, 0u);
  EXPECT_FALSE(asset->edited);
  EXPECT_EQ(asset->edited_width, 4000u);
  EXPECT_EQ(asset->edited_height, 3000u);
  EXPECT_EQ(asset->exif.camera, "X100V");
  EXPECT_EQ(asset->exif.iso, 200u);
  EXPECT_EQ(asset->duration_ms, std::nullopt);

  // Compares the whole text, which fixes the order of the keys and requires absent values to
  // appear as null instead of being left out. The aperture stays 2.0 and does not shrink to 2.
  EXPECT_EQ(asset_json(*asset).dump(),
            R"({"id":"a1","kind":"photo","duration_ms":null,"file_name":"IMG_0001.HEIC",)"
            R"("source":"camera","path":"/photos/IMG_0001.HEIC","width":4000,"height":3000,)"
            R"("edited_width":4000,"edited_height":3000,"taken_at":"2024-05-01 12:00:00",)"
            R"("exif":{"camera":"X100V","lens":null,"focal_length_mm":null,)"
            R"("focal_length_35mm":null,"aperture":2.0,"shutter":null,"iso":200,)"
            R"("taken_at":null},"version":0,"edited":false})");
}

// A path that is not UTF-8 is kept byte for byte in the record (it still opens its file)
// and shown with U+FFFD in the JSON, as are other stored texts.
TEST_F(Assets, JsonOfTextThatIsNotUtf8ShowsReplacementCharacters) {
  // The byte 0xFF never occurs in valid UTF-8.
  const std::string name = "IMG_\xFF.jpg";
  const fs::path file = dir.path() / name;
  // The unnamed stream is destroyed at the end of the statement, so the content is written and the
  // file closed before it is read below.
  std::ofstream(file) << "picture";
  testing::insert_asset(*library, AssetRow{.id = "a1", .path = file.string()});
  {
    auto conn = library->lock();
    // Puts a second invalid byte, 0xFE, into a column that is not a path, to cover ordinary stored
    // text as well.
    ASSERT_TRUE(exec(conn.db(), "UPDATE assets SET taken_at = '2024\xFE' WHERE id = 'a1'"));
  }
  auto asset = asset_where(*library, "a1", Where::live);
  ASSERT_TRUE(asset) << error::core_error_text(asset.error());
  EXPECT_EQ(asset->path, file.string());
  // Opening the file through the record's path shows that the path still works, not merely that
  // the strings are equal.
  std::ifstream in(asset->path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "picture");
  const std::string json = asset_json(*asset).dump();
  const std::string shown = error::lossy_utf8(file.string());
  // EF BF BD is the UTF-8 form of U+FFFD, which stands in for the one bad byte.
  EXPECT_NE(json.find("\"file_name\":\"IMG_\xEF\xBF\xBD.jpg\""), std::string::npos) << json;
  EXPECT_NE(json.find(R"("path":")" + shown + '"'), std::string::npos) << json;
  EXPECT_NE(json.find("\"taken_at\":\"2024\xEF\xBF\xBD\""), std::string::npos) << json;
}

TEST_F(Assets, MapsSourceKindAndNames) {
  testing::insert_asset(*library, AssetRow{.id = "v",
                                           .kind = "video",
                                           .source = "google_photos",
                                           .file_name = "clip.mov",
                                           .duration_ms = 1234});
  // Three values that the reader does not know or cannot parse. The row must still load, as a
  // local photo with an empty EXIF summary.
  testing::insert_asset(
      *library,
      AssetRow{.id = "odd", .kind = "panorama", .source = "dropbox", .exif_json = "not json"});
  auto video = asset_where(*library, "v", Where::live);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->kind, Kind::video);
  EXPECT_EQ(video->source, Source::google_photos);
  EXPECT_EQ(video->file_name, "clip.mov");
  EXPECT_EQ(video->duration_ms, 1234u);
  auto odd = asset_where(*library, "odd", Where::live);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->kind, Kind::photo);
  EXPECT_EQ(odd->source, Source::local);
  EXPECT_EQ(odd->exif, exif::ExifSummary{});
}

TEST_F(Assets, NegativeStoredLengthReadsAsZeroAndKeepsTheList) {
  // The stored -5 must come back as a length of 0, not as an absent length and not as a huge
  // unsigned number.
  testing::insert_asset(*library, AssetRow{.id = "bad", .kind = "video", .duration_ms = -5});
  testing::insert_asset(*library, AssetRow{.id = "good"});
  EXPECT_EQ(ids(AssetFilter{}).size(), 2u);
  auto bad = asset_where(*library, "bad", Where::live);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->duration_ms, 0u);
}

TEST_F(Assets, LatestVersionDecidesVersionAndEdited) {
  testing::insert_asset(*library, AssetRow{.id = "a"});
  testing::insert_asset(*library, AssetRow{.id = "b"});
  testing::insert_edit(*library, "a", 1, R"({"ops":[{"op":"exposure","ev":1.0}]})");
  testing::insert_edit(*library, "a", 2, R"({"ops":[{"op":"contrast","amount":10.0}]})");
  testing::insert_edit(*library, "b", 1, R"({"ops":[{"op":"exposure","ev":1.0}]})");
  // b ends on the empty recipe. Its version still counts up to 2, but it is unedited, and the
  // edited_only filter leaves it out although version 1 held a change.
  testing::insert_edit(*library, "b", 2, R"({"ops":[]})");
  auto a = asset_where(*library, "a", Where::live);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, 2u);
  EXPECT_TRUE(a->edited);
  auto b = asset_where(*library, "b", Where::live);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->version, 2u);
  EXPECT_FALSE(b->edited);  // back to the empty recipe
  EXPECT_EQ(ids(AssetFilter{.edited_only = true}), std::vector<std::string>{"a"});
}

TEST_F(Assets, EditedSizeFollowsTheLatestGeometry) {
  // Each asset starts at 4000 x 3000. A crop uses fractions of the picture as it stands after the
  // turn: one quarter turn gives 3000 x 4000, and half of that width leaves 1500 x 4000. Cropping
  // before the turn would give 3000 x 2000 instead.
  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {R"({"ops":[{"op":"rotate","quarter_turns":1}]})", {3000, 4000}},
      {R"({"ops":[{"op":"rotate","quarter_turns":2},{"op":"flip","horizontal":true}]})",
       {4000, 3000}},
      {R"({"ops":[{"op":"crop","x":0.0,"y":0.0,"width":0.5,"height":0.5}]})", {2000, 1500}},
      {R"({"ops":[{"op":"rotate","quarter_turns":1},)"
       R"({"op":"crop","x":0.0,"y":0.0,"width":0.5,"height":1.0}]})",
       {1500, 4000}},
      {R"({"ops":[{"op":"no_such_op"}]})", {4000, 3000}},  // unreadable: original size
  };
  int n = 0;
  for (const auto& [recipe, size] : cases) {
    // A new id for each case keeps the recipes from becoming versions of one another.
    std::string id = "g" + std::to_string(n++);
    testing::insert_asset(*library, AssetRow{.id = id});
    testing::insert_edit(*library, id, 1, recipe);
    auto asset = asset_where(*library, id, Where::live);
    ASSERT_TRUE(asset);
    EXPECT_EQ(std::pair(asset->edited_width, asset->edited_height), size) << recipe;
    // The stored size must stay as it was; only the edited size follows the recipe.
    EXPECT_EQ(std::pair(asset->width, asset->height), std::pair(4000u, 3000u));
  }
}

TEST_F(Assets, TrashedAssetsAreFoundOnlyInTheTrash) {
  testing::insert_asset(*library, AssetRow{.id = "t", .deleted_at = "2024-06-01 00:00:00"});
  auto live = asset_where(*library, "t", Where::live);
  ASSERT_FALSE(live);
  EXPECT_EQ(error::core_error_text(live.error()), "photo not found: t");
  // The same id is found once the lookup asks for the trash, so the failure above came from the
  // condition and not from a missing row.
  EXPECT_TRUE(asset_where(*library, "t", Where::trashed));
  EXPECT_FALSE(asset_where(*library, "missing", Where::trashed));
  EXPECT_TRUE(ids({}).empty());
}

TEST_F(Assets, VideoLookupRefusesPhotos) {
  testing::insert_asset(*library, AssetRow{.id = "p"});
  testing::insert_asset(*library, AssetRow{.id = "v", .kind = "video"});
  auto photo = video_asset(*library, "p");
  ASSERT_FALSE(photo);
  // The photo exists and is live, so the error names the wrong kind and does not claim that it was
  // not found.
  EXPECT_EQ(error::core_error_text(photo.error()), "invalid edit: this is a photo, not a video");
  EXPECT_TRUE(video_asset(*library, "v"));
}

TEST_F(Assets, ListsNewestFirstWithTiesByIdAndPages) {
  // 50 assets: taken_at from 00:00:49 down to 00:00:00, each second twice (x and y ids).
  for (int i = 0; i < 25; ++i) {
    char stamp[32];
    // The seconds are padded to two digits because taken_at is sorted as text; without padding,
    // "9" would come after "10". The text has 19 characters, well within the buffer.
    std::snprintf(stamp, sizeof stamp, "2024-01-01 00:00:%02d", i);
    // y goes in before x for each time, so finding x first in the list shows that ids decide ties
    // and not the order of insertion.
    testing::insert_asset(*library,
                          AssetRow{.id = "y" + std::to_string(100 + i), .taken_at = stamp});
    testing::insert_asset(*library,
                          AssetRow{.id = "x" + std::to_string(100 + i), .taken_at = stamp});
  }
  auto all = ids({});
  ASSERT_EQ(all.size(), 50u);
  // The last round has i = 24, which gives the newest time and the ids x124 and y124. The oldest
  // time belongs to x100 and y100, so y100 ends the list at index 49.
  EXPECT_EQ(all[0], "x124");
  EXPECT_EQ(all[1], "y124");
  EXPECT_EQ(all[49], "y100");
  auto page = ids({}, 20, 20);
  // Skipping 20 and taking 20 must match positions 20 to 39 of the full list.
  EXPECT_EQ(page, std::vector<std::string>(all.begin() + 20, all.begin() + 40));
  // An offset past the last of the 50 rows gives an empty page, not an error, and so does a limit
  // of 0 on the next line.
  EXPECT_TRUE(ids({}, 20, 60).empty());
  EXPECT_TRUE(ids({}, 0, 0).empty());
}

TEST_F(Assets, FiltersCombine) {
  testing::insert_asset(*library, AssetRow{.id = "cam", .exif_json = R"({"camera":"A7"})"});
  // Has the camera key, but with null as its value; camera_only must leave it out just like shot,
  // which lacks the key.
  testing::insert_asset(*library, AssetRow{.id = "nullcam", .exif_json = R"({"camera":null})"});
  testing::insert_asset(*library, AssetRow{.id = "shot", .exif_json = R"({"lens":"x"})"});
  testing::insert_asset(*library,
                        AssetRow{.id = "vid", .kind = "video", .exif_json = R"({"camera":"A7"})"});
  {
    auto conn = library->lock();
    // Writes the rows directly, with values in the order of the table's columns, so the album gets
    // the known id b1.
    ASSERT_TRUE(
        exec(conn.db(),
             "INSERT INTO albums VALUES ('b1', 'Trip', 'now');"
             "INSERT INTO album_assets VALUES ('b1', 'shot', 'now'), ('b1', 'vid', 'now')"));
  }
  using V = std::vector<std::string>;
  // These assets were all given the same default time, so the results come in id order.
  EXPECT_EQ(ids(AssetFilter{.camera_only = true}), (V{"cam", "vid"}));
  EXPECT_EQ(ids(AssetFilter{.kind = Kind::video}), (V{"vid"}));
  // Filters narrow each other: vid has a camera too, but is dropped for being a video.
  EXPECT_EQ(ids(AssetFilter{.kind = Kind::photo, .camera_only = true}), (V{"cam"}));
  EXPECT_EQ(ids(AssetFilter{.album_id = "b1"}), (V{"shot", "vid"}));
  EXPECT_EQ(ids(AssetFilter{.album_id = "b1", .kind = Kind::photo}), (V{"shot"}));
  EXPECT_EQ(ids(AssetFilter{.album_id = "Trip"}), V{});  // names are resolved by callers
}

TEST_F(Assets, RowThatCannotBeReadFailsTheList) {
  testing::insert_asset(*library, AssetRow{.id = "ok"});
  {
    auto conn = library->lock();
    // The width of -5 does not fit an unsigned number. Its date in 2030 puts the row at the top of
    // the list, well within the limit of 10.
    ASSERT_TRUE(exec(conn.db(),
                     "INSERT INTO assets (id, source, source_ref, path, kind, width, height, "
                     "taken_at, exif_json, imported_at) VALUES ('bad', 'local', 'r', '/p', "
                     "'photo', -5, 1, '2030-01-01 00:00:00', '{}', 'now')"));
  }
  auto assets = list_assets(*library, {}, 10, 0);
  // One bad size fails the whole call, even though the other asset can be read; a negative length,
  // by contrast, is read as 0.
  ASSERT_FALSE(assets);
  EXPECT_TRUE(assets.error().is<DbError>());
}

// expected is compared only when ok is true, so the failing rows leave it empty.
struct ExifCase {
  const char* text;
  bool ok;
  exif::ExifSummary expected;
};

TEST(ExifSummary, ReadsObjectsAndArrays) {
  // The reader takes an object, or an array that lists the eight fields in order; arrays of two or
  // no items fail. iso must fit 32 unsigned bits: 4294967295 passes and 4294967296 does not. A
  // repeated iso key is an error, while a repeated key nested inside the unknown field "other" is
  // ignored along with it.
  const ExifCase cases[] = {
      {"{}", true, {}},
      {R"({"camera":"A","lens":"B","focal_length_mm":23.5,"focal_length_35mm":35,)"
       R"("aperture":1.8,"shutter":"1/250","iso":4294967295,"taken_at":"t","other":[1,{"a":1,"a":2}]})",
       true,
       {"A", "B", 23.5, 35, 1.8, "1/250", 4294967295u, "t"}},
      {R"(["A",null,null,null,null,null,100,null])", true, {"A", {}, {}, {}, {}, {}, 100u, {}}},
      {R"({"iso":null,"camera":null})", true, {}},
      {R"({"iso":100,"iso":200})", false, {}},
      {R"({"iso":-1})", false, {}},
      {R"({"iso":1.5})", false, {}},
      {R"({"iso":4294967296})", false, {}},
      {R"({"camera":5})", false, {}},
      {R"({"aperture":"f/2"})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
      {"[]", false, {}},
  };
  for (const ExifCase& c : cases) {
    auto summary = exif::read_summary(c.text);
    EXPECT_EQ(bool(summary), c.ok) << c.text;
    // Both must hold before the value is read: if a text that should fail is accepted, the check
    // above has already reported it, and there is nothing to compare.
    if (summary && c.ok) {
      EXPECT_EQ(*summary, c.expected) << c.text;
    }
    if (!summary) {
      // Each refusal must be a JsonError, including texts that are valid JSON but have a wrong
      // type or range, such as a numeric camera.
      EXPECT_TRUE(summary.error().is<JsonError>()) << c.text;
    }
  }
}

TEST(ExifSummary, WritesNonFiniteNumbersAsNull) {
  // JSON has no form for infinity or NaN, so these two fields must come out as null.
  exif::ExifSummary summary{.focal_length_mm = std::numeric_limits<double>::infinity(),
                            .aperture = std::nan("")};
  auto json = exif::summary_json(summary);
  EXPECT_TRUE(json["focal_length_mm"].is_null());
  EXPECT_TRUE(json["aperture"].is_null());
}

}  // namespace
}  // namespace lumetto::library
