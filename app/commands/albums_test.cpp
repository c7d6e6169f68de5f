/*
 * Runs the album commands through the harness and compares their replies. The first test is one
 * table of steps on a single library, where a row depends on what the rows above it left behind.
 * The second covers what the table strips or leaves open: ids, creation times and the order of
 * lists. Both end by checking the events sent to the window.
 */
#include "app/commands/albums.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/library.h"
#include "app/commands/testing.h"
#include "app/commands/trash.h"

namespace lumetto::commands {
namespace {
using library::testing::AssetRow;

// The table also deletes and restores photos, so the trash and library commands are registered
// beside the album ones.
void album_and_trash_groups(Registry& registry) {
  register_albums(registry);
  register_trash(registry);
  register_library(registry);
}

// The reply with the parts that change from run to run (ids, times) left out.
std::string album_outcome(const Answer& answer) {
  // Errors, byte replies and JSON all become one string, so a row needs a single expected text.
  if (!answer) return "error: " + answer.error();
  const auto* text = std::get_if<std::string>(&answer->body);
  if (!text) return "bytes";
  // ordered_json keeps the reply's field order through parse and dump, so the comparison covers
  // that order too.
  auto value = nlohmann::ordered_json::parse(*text);
  auto strip = [](nlohmann::ordered_json& album) {
    // created_at is what marks an album here. Numbers, null and lists of id strings pass through
    // unchanged.
    if (album.is_object() && album.contains("created_at")) {
      album.erase("id");
      album.erase("created_at");
    }
  };
  if (value.is_array()) {
    for (auto& item : value) strip(item);
  }
  // Handles a reply that is a single album; for an array it does nothing, since the entries were
  // stripped above.
  strip(value);
  return value.dump();
}

// n counts copies, not bytes: sixty of the Korean syllable are 180 bytes in UTF-8, so the row that
// accepts them shows that the limit of 60 counts characters.
std::string repeat_text(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AlbumCommands, Table) {
  testing::Harness harness;
  library::Library& library = harness.library();
  // a, b and c are a month apart with a the newest, which settles each expected cover and the
  // order of members.
  library::testing::insert_asset(library, AssetRow{.id = "a", .taken_at = "2024-03-01 00:00:00"});
  library::testing::insert_asset(library, AssetRow{.id = "b", .taken_at = "2024-02-01 00:00:00"});
  library::testing::insert_asset(library, AssetRow{.id = "c", .taken_at = "2024-01-01 00:00:00"});
  // Starts out in the trash, as a photo that exists but cannot be added to an album.
  library::testing::insert_asset(library, AssetRow{.id = "t", .deleted_at = "2024-06-01 00:00:00"});
  const std::string sixty = repeat_text("가", 60);

  // expected holds the text album_outcome gives; "*" marks a step that is run only for its effect.
  struct AlbumStep {
    const char* command;
    nlohmann::json args;
    std::string expected;
  };
  // One continuous story, so moving a row changes the results after it. TRIP gets c and b (count
  // 2, cover b), then a (count 3, cover a). Trashing a brings back count 2 and cover b, and
  // trashing b and c leaves 0 and no cover. c is then restored, taken out, and added again for
  // count 1.
  const AlbumStep steps[] = {
      {"create_album",
       {{"name", "  Trip  "}},
       R"({"name":"Trip","count":0,"cover_asset_id":null})"},
      {"create_album",
       {{"name", " trip "}},
       "error: invalid album: there is already an album named trip"},
      {"create_album", {{"name", " \t "}}, "error: invalid album: an album needs a name"},
      {"create_album",
       {{"name", sixty}},
       R"({"name":")" + sixty + R"(","count":0,"cover_asset_id":null})"},
      {"create_album",
       {{"name", repeat_text("나", 61)}},
       "error: invalid album: an album name can be at most 60 characters"},
      {"rename_album",
       {{"id", "trip"}, {"name", " TRIP "}},
       R"({"name":"TRIP","count":0,"cover_asset_id":null})"},
      {"rename_album",
       {{"id", sixty}, {"name", "trip"}},
       "error: invalid album: there is already an album named trip"},
      {"rename_album", {{"id", "nowhere"}, {"name", "x"}}, "error: album not found: nowhere"},
      {"rename_album",
       {{"id", "TRIP"}, {"name", ""}},
       "error: invalid album: an album needs a name"},
      // All or nothing: one trashed id adds none.
      {"add_assets_to_album",
       {{"albumId", "TRIP"}, {"ids", {"a", "t", "b"}}},
       "error: photo not found: t"},
      {"album_asset_ids", {{"id", "TRIP"}}, "[]"},
      {"add_assets_to_album",
       {{"albumId", "TRIP"}, {"ids", {"c", "b"}}},
       R"({"name":"TRIP","count":2,"cover_asset_id":"b"})"},
      {"add_assets_to_album",
       {{"albumId", "TRIP"}, {"ids", {"b"}}},
       R"({"name":"TRIP","count":2,"cover_asset_id":"b"})"},
      {"add_assets_to_album",
       {{"albumId", "nowhere"}, {"ids", {"b"}}},
       "error: album not found: nowhere"},
      {"set_album_membership",
       {{"albumId", "TRIP"}, {"assetId", "a"}, {"member", false}},
       R"({"name":"TRIP","count":2,"cover_asset_id":"b"})"},
      {"set_album_membership",
       {{"albumId", "TRIP"}, {"assetId", "none"}, {"member", false}},
       R"({"name":"TRIP","count":2,"cover_asset_id":"b"})"},
      {"set_album_membership",
       {{"albumId", "TRIP"}, {"assetId", "t"}, {"member", true}},
       "error: photo not found: t"},
      {"set_album_membership",
       {{"albumId", "TRIP"}, {"assetId", "a"}, {"member", true}},
       R"({"name":"TRIP","count":3,"cover_asset_id":"a"})"},
      {"set_album_membership",
       {{"albumId", "TRIP"}, {"assetId", "a"}},
       "error: invalid args `member` for command `set_album_membership`: command "
       "set_album_membership missing required key member"},
      {"album_asset_ids", {{"id", "trip"}}, R"(["a","b","c"])"},
      {"album_asset_ids", {{"id", "nowhere"}}, "error: album not found: nowhere"},
      // The cover moves to the next-newest live member, then there is none.
      {"delete_asset", {{"id", "a"}}, "null"},
      {"list_albums", nlohmann::json::object(),
       R"([{"name":"TRIP","count":2,"cover_asset_id":"b"},)"
       R"({"name":")" +
           sixty + R"(","count":0,"cover_asset_id":null}])"},
      {"albums_of_asset", {{"id", "a"}}, "error: photo not found: a"},
      {"albums_of_asset", {{"id", "nope"}}, "error: photo not found: nope"},
      {"album_asset_ids", {{"id", "TRIP"}}, R"(["b","c"])"},
      {"delete_assets", {{"ids", {"b", "c"}}}, "2"},
      {"list_albums", nlohmann::json::object(),
       R"([{"name":"TRIP","count":0,"cover_asset_id":null},)"
       R"({"name":")" +
           sixty + R"(","count":0,"cover_asset_id":null}])"},
      {"restore_asset", {{"id", "c"}}, "*"},
      {"set_album_membership",
       {{"albumId", "TRIP"}, {"assetId", "c"}, {"member", false}},
       R"({"name":"TRIP","count":0,"cover_asset_id":null})"},
      {"add_assets_to_album",
       {{"albumId", "TRIP"}, {"ids", nlohmann::json::array()}},
       R"({"name":"TRIP","count":0,"cover_asset_id":null})"},
      {"albums_of_asset", {{"id", "c"}}, "[]"},
      {"add_assets_to_album",
       {{"albumId", "TRIP"}, {"ids", {"c"}}},
       R"({"name":"TRIP","count":1,"cover_asset_id":"c"})"},
      // Deleting an album keeps its assets.
      {"delete_album", {{"id", "trip"}}, "null"},
      {"delete_album", {{"id", "trip"}}, "error: album not found: trip"},
      {"list_albums", nlohmann::json::object(),
       R"([{"name":")" + sixty + R"(","count":0,"cover_asset_id":null}])"},
      {"albums_of_asset", {{"id", "c"}}, "[]"},
  };
  for (const AlbumStep& step : steps) {
    std::string got = album_outcome(harness.run(album_and_trash_groups, step.command, step.args));
    // Skipped only after the command has run, so later rows still see its effect.
    if (step.expected == "*") continue;
    EXPECT_EQ(got, step.expected) << step.command << " " << step.args;
  }
  // c was in the deleted album and must still be found.
  EXPECT_EQ(testing::json_of(harness.run(register_library, "get_asset", {{"id", "c"}}))["id"], "c");
  // Only the trash commands told the window anything.
  for (const auto& event : harness.app->events()) EXPECT_EQ(event.name, "library-changed");
  // delete_asset, delete_assets and restore_asset ran once each, so the two photos of
  // delete_assets share one event.
  EXPECT_EQ(harness.app->events().size(), 3u);
}

TEST(AlbumCommands, KeysByIdOrNameAndAlbumsOfAnAsset) {
  // A fixed clock gives the three albums the same creation time, which is what brings the name
  // order below into play.
  testing::Harness harness(
      library::testing::fixed_clock(std::chrono::system_clock::from_time_t(1'720'000'000)));
  library::Library& library = harness.library();
  library::testing::insert_asset(library, AssetRow{.id = "a", .taken_at = "2024-03-01 00:00:00"});
  library::testing::insert_asset(library, AssetRow{.id = "b", .taken_at = "2024-02-01 00:00:00"});
  std::vector<std::string> ids;
  // Neither sorted nor in one case, to tell the orders apart: by bytes they would be Attic, Zoo,
  // beach, and without case Attic, beach, Zoo.
  for (const char* name : {"Zoo", "beach", "Attic"}) {
    auto album = testing::json_of(harness.run(register_albums, "create_album", {{"name", name}}));
    ids.push_back(album["id"]);
    // b is passed before a, yet the member list below starts with a, so members follow the date
    // taken and not the order of adding.
    auto added = testing::json_of(harness.run(register_albums, "add_assets_to_album",
                                              {{"albumId", album["id"]}, {"ids", {"b", "a"}}}));
    EXPECT_EQ(added["id"], album["id"]);
    EXPECT_EQ(added["created_at"], album["created_at"]);
  }
  // The same album is asked for by its name in another case and by its id, and both must give the
  // same members.
  auto by_name =
      testing::json_of(harness.run(register_albums, "album_asset_ids", {{"id", "BEACH"}}));
  auto by_id = testing::json_of(harness.run(register_albums, "album_asset_ids", {{"id", ids[1]}}));
  EXPECT_EQ(by_name, nlohmann::json({"a", "b"}));
  EXPECT_EQ(by_id, by_name);

  // In the order of list_albums: created in one second here, so by name without case.
  nlohmann::json listed = testing::json_of(harness.run(register_albums, "list_albums"));
  std::vector<std::string> listed_ids;
  for (const auto& album : listed) listed_ids.push_back(album["id"]);
  // Attic, beach, Zoo: the reverse of the order in which they were created.
  EXPECT_EQ(listed_ids, (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  // Both photos are in all three albums, so the list from list_albums serves as the expected value
  // here as well.
  EXPECT_EQ(testing::json_of(harness.run(register_albums, "albums_of_asset", {{"id", "a"}})),
            nlohmann::json(listed_ids));
  // Only the case of the album's own name changes, so the duplicate check must not count the album
  // against itself.
  auto renamed = testing::json_of(
      harness.run(register_albums, "rename_album", {{"id", ids[0]}, {"name", "zOO"}}));
  EXPECT_EQ(renamed["name"], "zOO");
  EXPECT_EQ(renamed["id"], ids[0]);
  // Creating, filling, listing and renaming albums sends the window nothing.
  EXPECT_TRUE(harness.app->events().empty());
}

}  // namespace
}  // namespace lumetto::commands
