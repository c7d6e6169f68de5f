/*
 * Runs the library and selection commands through a test harness and compares the replies, mostly
 * as exact text. Rows go straight into the library with the insert helpers, a command runs against
 * them, and reply_text turns the answer into one string for comparison. The harness keeps its
 * library, selection and event list between runs, so a later command in a test sees what earlier
 * ones did. One test compares the two JSON writers with each other on odd and random assets, where
 * fixed text would not be practical.
 */
#include "app/commands/library.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/assets.h"
#include "app/commands/testing.h"
#include "app/commands/trash.h"

namespace lumetto::commands {
namespace {
using library::testing::AssetRow;

// Folds an answer into one string so that a single EXPECT_EQ covers success and failure. The
// "error: " prefix is added here and is not part of the command's own message. A body that is not
// text becomes the word "bytes", so its content is not compared.
std::string reply_text(const Answer& answer) {
  if (!answer) return "error: " + answer.error();
  const auto* text = std::get_if<std::string>(&answer->body);
  return text ? *text : "bytes";
}

TEST(LibraryCommands, AssetJsonGolden) {
  testing::Harness harness;
  library::Library& library = harness.library();
  library::testing::insert_asset(
      library, AssetRow{.id = "p1",
                        .source = "apple_photos",
                        .path = "/photos/DSCF0001.JPG",
                        .width = 6240,
                        .height = 4160,
                        .exif_json = R"({"camera":"FUJIFILM X100V","lens":"23mm F2",)"
                                     R"("focal_length_mm":23.0,"focal_length_35mm":35,)"
                                     R"("aperture":2.8,"shutter":"1/250","iso":400,)"
                                     R"("taken_at":"2024:05:01 12:00:00"})",
                        .file_name = "DSCF0001.JPG"});
  // One quarter turn swaps the sides, so the stored 6240x4160 is reported as edited 4160x6240
  // while width and height stay as they were. The edit also makes version 1 and edited true.
  library::testing::insert_edit(library, "p1", 1, R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
  // No file_name is given here, and the expected reply takes IMG_0002.MOV from the end of the
  // path. EXIF keys absent from the stored JSON come back as null.
  library::testing::insert_asset(
      library, AssetRow{.id = "v1",
                        .kind = "video",
                        .source = "camera",
                        .path = "/clips/IMG_0002.MOV",
                        .width = 1920,
                        .height = 1080,
                        .exif_json = R"({"camera":"iPhone 15","focal_length_mm":6.765})"});
  // Covers fallbacks: the unlisted source "somewhere" is reported as "local", and EXIF text that
  // does not parse gives an exif object with all fields null, not an error. The kind is left at
  // the row's default, photo, even though a duration is set.
  library::testing::insert_asset(library, AssetRow{.id = "x1",
                                                   .source = "somewhere",
                                                   .path = "/in/a/folder/plain.png",
                                                   .width = 10,
                                                   .height = 20,
                                                   .exif_json = "not json",
                                                   .duration_ms = 1500});
  const std::pair<const char*, std::string> golden[] = {
      {"p1", R"({"id":"p1","kind":"photo","duration_ms":null,"file_name":"DSCF0001.JPG",)"
             R"("source":"apple_photos","path":"/photos/DSCF0001.JPG","width":6240,"height":4160,)"
             R"("edited_width":4160,"edited_height":6240,"taken_at":"2024-05-01 12:00:00",)"
             R"("exif":{"camera":"FUJIFILM X100V","lens":"23mm F2","focal_length_mm":23.0,)"
             R"("focal_length_35mm":35,"aperture":2.8,"shutter":"1/250","iso":400,)"
             R"("taken_at":"2024:05:01 12:00:00"},"version":1,"edited":true})"},
      {"v1", R"({"id":"v1","kind":"video","duration_ms":null,"file_name":"IMG_0002.MOV",)"
             R"("source":"camera","path":"/clips/IMG_0002.MOV","width":1920,"height":1080,)"
             R"("edited_width":1920,"edited_height":1080,"taken_at":"2024-05-01 12:00:00",)"
             R"("exif":{"camera":"iPhone 15","lens":null,"focal_length_mm":6.765,)"
             R"("focal_length_35mm":null,"aperture":null,"shutter":null,"iso":null,)"
             R"("taken_at":null},"version":0,"edited":false})"},
      {"x1", R"({"id":"x1","kind":"photo","duration_ms":1500,"file_name":"plain.png",)"
             R"("source":"local","path":"/in/a/folder/plain.png","width":10,"height":20,)"
             R"("edited_width":10,"edited_height":20,"taken_at":"2024-05-01 12:00:00",)"
             R"("exif":{"camera":null,"lens":null,"focal_length_mm":null,)"
             R"("focal_length_35mm":null,"aperture":null,"shutter":null,"iso":null,)"
             R"("taken_at":null},"version":0,"edited":false})"},
  };
  // Builds the expected list from the same golden texts. The string starts as "[", so a size above
  // 1 means an item is already there and a comma is due. The golden rows must stay in id order for
  // this to match the reply.
  std::string list = "[";
  for (const auto& [id, text] : golden) {
    EXPECT_EQ(reply_text(harness.run(register_library, "get_asset", {{"id", id}})), text);
    list += (list.size() > 1 ? "," : "") + text;
  }
  // Equal taken_at: id order.
  EXPECT_EQ(reply_text(harness.run(register_library, "list_assets")), list + "]");
}

// The text writer against the value form's dump, on stored rows and on made-up ones with
// every kind of odd byte and number.
TEST(LibraryCommands, AssetTextEqualsTheValueDump) {
  testing::Harness harness;
  library::Library& library = harness.library();
  library::testing::insert_asset(
      library, AssetRow{.id = "p1",
                        .path = "/photos/\"quoted\"\\back\tslash.JPG",
                        .exif_json = R"({"camera":"FUJIFILM X100V","focal_length_mm":23.0,)"
                                     R"("aperture":2.8,"iso":400})"});
  library::testing::insert_asset(library, AssetRow{.id = "v1", .kind = "video", .duration_ms = 7});
  // The path mixes byte sequences that are not valid UTF-8 with Hangul, so both writers have to
  // treat broken bytes alike in a row that has been through the library.
  library::testing::insert_asset(
      library, AssetRow{.id = "odd", .path = "/\xff\xfe/\xed\xa0\x80/\xc3(/사진.jpg"});
  // Both writers get the same loaded asset, so a difference can come only from the writing and not
  // from the loading.
  for (const char* id : {"p1", "v1", "odd"}) {
    auto asset = library::asset_where(library, id, library::Where::live);
    ASSERT_TRUE(asset) << id;
    EXPECT_EQ(commands::asset_json(*asset), library::asset_json(*asset).dump()) << id;
  }

  // The fixed seed gives the same sequence on each run, so a failing "row N" can be reproduced.
  // Adding or reordering a draw changes all the values after it.
  std::mt19937_64 random(20240601);
  // Gives a value from 0 to n - 1, so n must not be zero. The slight bias of the remainder does
  // not matter here.
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(random() % n); };
  // Bytes from all over: controls, quotes, backslashes, DEL, Hangul, broken sequences.
  const std::string_view pieces[] = {"a",    "Z",    "/",    "\"",   "\\",   "\x01", "\x1f",
                                     "\n",  "\t",  "\x7f", " ",    "사",    "é",    "\xff",
                                     "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                     "\xef\xbf\xbd", "\xf0\x9f\x93\xb7"};
  // Joins 0 to 11 pieces, so empty strings occur too. Because pieces are joined at random, an
  // unfinished sequence can end the string or run into a plain letter or a quote.
  auto text = [&] {
    std::string out;
    for (std::size_t n = pick(12); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return out;
  };
  // About one in four is absent. An absent text and an empty one are different cases, null against
  // "", and both can come up.
  auto maybe_text = [&] { return pick(4) == 0 ? std::nullopt : std::optional<std::string>(text()); };
  // Picks evenly among five sorts of number: absent, arbitrary bit patterns, one-decimal values
  // from 0.0 to 199.9, floats widened to double, and 0 to 8 times the smallest subnormal. A
  // widened float such as 1/7 needs many more digits as a double than it did as a float.
  auto number = [&]() -> std::optional<double> {
    switch (pick(5)) {
      case 0: return std::nullopt;
      case 1: return std::bit_cast<double>(random());  // NaNs, infinities, subnormals, all exponents
      case 2: return static_cast<double>(pick(2000)) / 10;
      case 3: return static_cast<double>(static_cast<float>(pick(1000)) / 7.0f);
      default: return std::numeric_limits<double>::denorm_min() * static_cast<double>(pick(9));
    }
  };
  // A third of the values are absent. The cast keeps the low 32 bits of the draw, so the whole
  // unsigned range can occur.
  auto whole = [&]() -> std::optional<std::uint32_t> {
    if (pick(3) == 0) return std::nullopt;
    return static_cast<std::uint32_t>(random());
  };
  // These assets are filled in directly and never stored, so they can hold combinations that no
  // library row has to allow.
  for (int i = 0; i < 3000; ++i) {
    library::Asset asset;
    asset.id = text();
    asset.kind = pick(2) ? library::Kind::photo : library::Kind::video;
    // Three outcomes: no duration, a full 64-bit value, or a small one below 100. The full range
    // reaches numbers above the signed 64-bit maximum.
    if (pick(2)) asset.duration_ms = pick(2) ? random() : pick(100);
    asset.file_name = text();
    // Draws the numeric values 0 to 3. An enumerator with a higher value would not be exercised
    // until this bound is raised.
    asset.source = static_cast<library::Source>(pick(4));
    asset.path = text();
    asset.width = static_cast<std::uint32_t>(random());
    asset.height = static_cast<std::uint32_t>(pick(5000));
    asset.edited_width = static_cast<std::uint32_t>(random());
    asset.edited_height = static_cast<std::uint32_t>(pick(5000));
    asset.taken_at = text();
    // Filled by position, so the order must follow the struct's fields. Braces also evaluate from
    // left to right, which keeps the sequence of draws fixed.
    asset.exif = {maybe_text(), maybe_text(), number(), whole(), number(), maybe_text(), whole(),
                  maybe_text()};
    asset.version = static_cast<std::uint32_t>(random());
    asset.edited = pick(2);
    // Stops at the first mismatch, so one writer difference does not print thousands of failures.
    ASSERT_EQ(commands::asset_json(asset), library::asset_json(asset).dump()) << "row " << i;
  }
}

TEST(LibraryCommands, VersionsAndGeometryInTheList) {
  testing::Harness harness;
  library::Library& library = harness.library();
  // Holds one asset with its saved recipes and the four values the list should report. The
  // expected values form a JSON array so that they can be compared in one step.
  struct ListRow {
    const char* id;
    std::vector<const char*> recipes;  // versions 1, 2, ...
    nlohmann::json expected;           // version, edited, edited_width, edited_height
  };
  // An edit counts as none only when the latest recipe is exactly {"ops":[]}. So b-empty-text is
  // unedited at version 2, while c-spaced-empty, with one extra space, counts as edited. A quarter
  // turn swaps 4000x3000 to 3000x4000; a half turn and a flip keep the size.
  const ListRow rows[] = {
      {"a-none", {}, {0, false, 4000, 3000}},
      {"b-empty-text",
       {R"({"ops":[{"op":"exposure","ev":1.0}]})", R"({"ops":[]})"},
       {2, false, 4000, 3000}},
      {"c-spaced-empty", {R"({"ops": []})"}, {1, true, 4000, 3000}},
      {"d-quarter", {R"({"ops":[{"op":"rotate","quarter_turns":1}]})"}, {1, true, 3000, 4000}},
      {"e-half", {R"({"ops":[{"op":"rotate","quarter_turns":2}]})"}, {1, true, 4000, 3000}},
      {"f-flip", {R"({"ops":[{"op":"flip","horizontal":true}]})"}, {1, true, 4000, 3000}},
  };
  for (const ListRow& row : rows) {
    library::testing::insert_asset(library, AssetRow{.id = row.id});
    std::uint32_t version = 0;
    for (const char* recipe : row.recipes)
      library::testing::insert_edit(library, row.id, ++version, recipe);
  }
  // Inserted after the others but expected first, because its taken_at is later than the default
  // the other rows share.
  library::testing::insert_asset(library,
                                 AssetRow{.id = "newest", .taken_at = "2025-01-01 00:00:00"});
  // The id "0-trashed" would sort ahead of the other ids, so a trashed row that slipped into the
  // list would shift the positions as well as the count.
  library::testing::insert_asset(library,
                                 AssetRow{.id = "0-trashed", .deleted_at = "2024-06-01 00:00:00"});

  nlohmann::json list = testing::json_of(harness.run(register_library, "list_assets"));
  // Seven items: six rows plus "newest". This is an ASSERT because the loop below indexes the list
  // by position.
  ASSERT_EQ(list.size(), std::size(rows) + 1);
  EXPECT_EQ(list[0]["id"], "newest");
  // The rows share a taken_at, so they follow in id order, one place after "newest". New rows must
  // be added to the table in id order.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const nlohmann::json& asset = list[i + 1];
    EXPECT_EQ(asset["id"], rows[i].id);
    nlohmann::json got = {asset["version"], asset["edited"], asset["edited_width"],
                          asset["edited_height"]};
    EXPECT_EQ(got, rows[i].expected) << rows[i].id;
    EXPECT_EQ(asset["width"], 4000);
    EXPECT_EQ(asset["height"], 3000);
  }
}

TEST(LibraryCommands, EmptyLibraryAndMissingAssets) {
  testing::Harness harness;
  EXPECT_EQ(reply_text(harness.run(register_library, "list_assets")), "[]");
  library::testing::insert_asset(harness.library(),
                                 AssetRow{.id = "gone", .deleted_at = "2024-06-01 00:00:00"});
  // A trashed asset and one that never existed give the same message, so the caller cannot tell
  // them apart. The empty object tests the argument check, which fails before any lookup by id.
  const std::pair<nlohmann::json, std::string> rows[] = {
      {{{"id", "gone"}}, "error: photo not found: gone"},
      {{{"id", "nope"}}, "error: photo not found: nope"},
      {nlohmann::json::object(),
       "error: invalid args `id` for command `get_asset`: command get_asset missing required key "
       "id"},
  };
  for (const auto& [args, expected] : rows)
    EXPECT_EQ(reply_text(harness.run(register_library, "get_asset", args)), expected) << args;
  EXPECT_EQ(reply_text(harness.run(register_library, "list_assets")), "[]");
  // Neither the reads nor the failed lookups may send an event.
  EXPECT_TRUE(harness.app->events().empty());
}

TEST(LibraryCommands, TrashedAssetLeavesAndComesBack) {
  testing::Harness harness;
  library::testing::insert_asset(harness.library(), AssetRow{.id = "a"});
  // Keeps the full reply from before the deletion. Later comparisons against it show that
  // restoring brings back each reported field, and that restore_asset answers with the same JSON
  // as get_asset.
  std::string before = reply_text(harness.run(register_library, "get_asset", {{"id", "a"}}));
  ASSERT_TRUE(harness.run(register_trash, "delete_asset", {{"id", "a"}}));
  EXPECT_EQ(reply_text(harness.run(register_library, "list_assets")), "[]");
  EXPECT_EQ(reply_text(harness.run(register_library, "get_asset", {{"id", "a"}})),
            "error: photo not found: a");
  EXPECT_EQ(reply_text(harness.run(register_trash, "restore_asset", {{"id", "a"}})), before);
  EXPECT_EQ(reply_text(harness.run(register_library, "get_asset", {{"id", "a"}})), before);
  EXPECT_EQ(reply_text(harness.run(register_library, "list_assets")), "[" + before + "]");
}

// The harness library has no assets here, so the test also shows that the selection takes ids
// without looking them up.
TEST(SelectionCommands, StoredAndSentAsGiven) {
  testing::Harness harness;
  const std::string empty = R"({"picked":[],"viewing":null})";
  EXPECT_EQ(reply_text(harness.run(register_library, "get_selection")), empty);

  struct SelectionRow {
    nlohmann::json args;
    std::string expected;
  };
  // Order and repeats are kept as sent. Leaving out "viewing" and sending null both give null. The
  // last row clears the selection, and the check after the bad argument relies on that.
  const SelectionRow rows[] = {
      {{{"ids", {"a", "b", "a"}}}, R"({"picked":["a","b","a"],"viewing":null})"},
      {{{"ids", {"z", "nothing-like-it"}}, {"viewing", "z"}},
       R"({"picked":["z","nothing-like-it"],"viewing":"z"})"},
      {{{"ids", nlohmann::json::array()}, {"viewing", nullptr}}, empty},
  };
  // Counts the events expected so far. The harness list keeps growing, so each accepted call must
  // add exactly one.
  std::size_t sent = 0;
  for (const SelectionRow& row : rows) {
    EXPECT_EQ(reply_text(harness.run(register_library, "set_selection", row.args)), "null");
    auto events = harness.app->events();
    ASSERT_EQ(events.size(), ++sent);
    EXPECT_EQ(events.back().name, "selection-changed");
    EXPECT_EQ(events.back().payload.dump(), row.expected);
    EXPECT_EQ(reply_text(harness.run(register_library, "get_selection")), row.expected);
    // Reads the shared state directly, so the stored ids are checked apart from the JSON that
    // get_selection writes.
    auto stored = selection::snapshot(*harness.state->selection);
    EXPECT_EQ(stored.picked, row.args["ids"].get<std::vector<std::string>>());
  }

  // A bad argument changes nothing and tells nobody.
  EXPECT_EQ(reply_text(harness.run(register_library, "set_selection", {{"ids", {"a", 1}}})),
            "error: invalid args `ids` for command `set_selection`: invalid type: integer `1`, "
            "expected a string");
  EXPECT_EQ(harness.app->events().size(), sent);
  EXPECT_EQ(reply_text(harness.run(register_library, "get_selection")), empty);
}

}  // namespace
}  // namespace lumetto::commands
