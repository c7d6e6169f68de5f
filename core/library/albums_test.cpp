/*
 * Checks the album functions against a real library database in a temporary directory. The tests
 * create assets and albums, call the public functions, and compare summaries or error texts. Where
 * a state cannot be reached through those functions, such as a fixed creation time, they run SQL
 * on the locked connection; two tests drop the library and read the database file with the sqlite3
 * tool.
 */
#include "core/library/albums.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/library/sql.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {
using testing::AssetRow;
using testing::TempDir;

// Each test gets its own directory and library. Members are destroyed in reverse order, so dir
// must stay declared before library for the library to go first.
class Albums : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());

  // A failed creation is recorded but does not stop the test; the caller then gets an empty
  // summary.
  AlbumSummary create(std::string_view name) {
    auto album = create_album(*library, name);
    EXPECT_TRUE(album) << error::core_error_text(album.error());
    return album ? *album : AlbumSummary{};
  }
  // Returning "succeeded" makes an unexpected success fail the text comparison instead of reading
  // an error that is not there.
  std::string failure(const CoreResult<AlbumSummary>& result) {
    return result ? "succeeded" : error::core_error_text(result.error());
  }
};

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(Albums, NamesAreTrimmedCheckedAndUniqueWithoutCase) {
  EXPECT_EQ(create("  Summer  ").name, "Summer");
  EXPECT_EQ(create("trip").name, "trip");
  // Clashes with "trip" from the line above; the message carries the new spelling.
  EXPECT_EQ(failure(create_album(*library, "Trip")),
            "invalid album: there is already an album named Trip");
  // U+3000, the ideographic space, is trimmed like the blank and the tab, which leaves nothing.
  EXPECT_EQ(failure(create_album(*library, " \t\u3000")), "invalid album: an album needs a name");
  // Hangul syllables take three bytes each: the limit counts characters.
  EXPECT_EQ(create(repeat("가", 60)).name, repeat("가", 60));
  EXPECT_EQ(failure(create_album(*library, repeat("나", 61))),
            "invalid album: an album name can be at most 60 characters");
  // The no-break space and the em space are trimmed too, so trimming is not limited to ASCII.
  EXPECT_EQ(*check_album_name("\u00a0Ok\u2003"), "Ok");
}

TEST_F(Albums, NewAlbumHasAVersionFourIdAndNoAssets) {
  AlbumSummary album = create("Trip");
  // A UUID's text has 32 hex digits and 4 hyphens. The version digit follows groups of 8 and 4
  // digits and two hyphens, which puts it at index 14.
  EXPECT_EQ(album.id.size(), 36u);
  EXPECT_EQ(album.id[14], '4');
  EXPECT_EQ(album.count, 0u);
  EXPECT_EQ(album.cover_asset_id, std::nullopt);
  // Date, blank and time take 10 + 1 + 8 characters.
  EXPECT_EQ(album.created_at.size(), 19u);
  EXPECT_EQ(album_json(album).dump(), R"({"id":")" + album.id +
                                          R"(","name":"Trip","created_at":")" + album.created_at +
                                          R"(","count":0,"cover_asset_id":null})");
}

TEST_F(Albums, FindsByIdBeforeNameAndNamesWithoutCase) {
  AlbumSummary first = create("First");
  // An id has 36 characters, below the limit of 60, so it is a valid album name. Looking it up now
  // matches two rows.
  AlbumSummary impostor = create(first.id.substr(0, 36));  // named like the first one's id
  ASSERT_NE(impostor.id, first.id);
  EXPECT_EQ(find_album(*library, first.id)->id, first.id);
  EXPECT_EQ(find_album(*library, "  fIRST ")->id, first.id);
  auto missing = find_album(*library, " Nowhere ");
  EXPECT_EQ(failure(missing), "album not found:  Nowhere ");
}

TEST_F(Albums, AddingIsAllOrNothing) {
  testing::insert_asset(*library, AssetRow{.id = "a", .taken_at = "2024-01-01 00:00:00"});
  testing::insert_asset(*library, AssetRow{.id = "b", .deleted_at = "2024-06-01 00:00:00"});
  testing::insert_asset(*library, AssetRow{.id = "c", .taken_at = "2024-03-01 00:00:00"});
  AlbumSummary album = create("Trip");
  // a is valid and comes before the trashed b, so the count of 0 checked next shows that its
  // insert was undone.
  EXPECT_EQ(failure(add_to_album(*library, "Trip", {"a", "b", "c"})), "photo not found: b");
  EXPECT_EQ(find_album(*library, album.id)->count, 0u);
  EXPECT_EQ(failure(add_to_album(*library, "Trip", {"a", "zzz"})), "photo not found: zzz");

  // The second a in the list is ignored, which leaves two members.
  auto added = add_to_album(*library, "trip", {"a", "c", "a"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->count, 2u);
  EXPECT_EQ(added->cover_asset_id, "c");  // newest taken_at
  // An empty list changes nothing and returns the current summary.
  EXPECT_EQ(add_to_album(*library, album.id, {})->count, 2u);
}

TEST_F(Albums, AddingTwiceKeepsTheFirstTime) {
  testing::insert_asset(*library, AssetRow{.id = "a"});
  create("Trip");
  ASSERT_TRUE(add_to_album(*library, "Trip", {"a"}));
  std::string first;
  {
    // The inner block releases the lock before add_to_album takes it again.
    auto conn = library->lock();
    // An old fixed time makes an overwrite visible; two adds within the same second would
    // otherwise store equal texts.
    ASSERT_TRUE(exec(conn.db(), "UPDATE album_assets SET added_at = '2000-01-01 00:00:00'"));
  }
  ASSERT_TRUE(add_to_album(*library, "Trip", {"a"}));
  // Lets go of the library before another program opens its database file.
  library.reset();
  EXPECT_EQ(
      testing::sqlite3_tool(dir.path() / "library.db", "SELECT added_at FROM album_assets;\n"),
      "2000-01-01 00:00:00\n");
}

TEST_F(Albums, TrashedMembersAreNotCountedAndRemovalIsPerId) {
  testing::insert_asset(*library, AssetRow{.id = "a", .taken_at = "2024-01-01 00:00:00"});
  testing::insert_asset(*library, AssetRow{.id = "b", .taken_at = "2024-01-01 00:00:00"});
  create("Trip");
  // b is added first, so a cover of a can only come from the id order.
  auto both = add_to_album(*library, "Trip", {"b", "a"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->cover_asset_id, "a");  // same time: smaller id
  auto left = remove_from_album(*library, "Trip", {"a", "not-there"});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->count, 1u);
  {
    auto conn = library->lock();
    // Without a WHERE this trashes all assets, including b, the last member. Its membership row
    // stays, but it no longer counts or serves as the cover.
    ASSERT_TRUE(exec(conn.db(), "UPDATE assets SET deleted_at = '2024-06-01 00:00:00'"));
  }
  auto album = find_album(*library, "Trip");
  EXPECT_EQ(album->count, 0u);
  EXPECT_EQ(album->cover_asset_id, std::nullopt);
}

TEST_F(Albums, ListsOldestFirstThenByName) {
  create("b");
  create("A");
  create("c");
  {
    auto conn = library->lock();
    // Puts all albums at one time and then moves c a year back, so c leads by date while A and b
    // are left to the name order.
    ASSERT_TRUE(exec(conn.db(),
                     "UPDATE albums SET created_at = '2024-01-01 00:00:00';"
                     "UPDATE albums SET created_at = '2023-01-01 00:00:00' WHERE name = 'c'"));
  }
  auto albums = list_albums(*library);
  ASSERT_TRUE(albums);
  std::vector<std::string> names;
  for (const auto& album : *albums) names.push_back(album.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "A", "b"}));
}

TEST_F(Albums, AlbumsOfAnAssetInListOrder) {
  testing::insert_asset(*library, AssetRow{.id = "a"});
  testing::insert_asset(*library, AssetRow{.id = "lone"});
  // B and a share a creation time below. Comparing bytes would put B (0x42) before a (0x61); the
  // expected order a, B shows that case is ignored.
  AlbumSummary upper_b = create("B");
  AlbumSummary a = create("a");
  AlbumSummary c = create("c");
  create("without");
  for (const AlbumSummary& album : {upper_b, a, c})
    ASSERT_TRUE(add_to_album(*library, album.id, {"a"}));
  {
    auto conn = library->lock();
    ASSERT_TRUE(exec(conn.db(),
                     "UPDATE albums SET created_at = '2024-01-01 00:00:00';"
                     "UPDATE albums SET created_at = '2023-01-01 00:00:00' WHERE name = 'c'"));
  }
  EXPECT_EQ(*albums_of_asset(*library, "a"), (std::vector<std::string>{c.id, a.id, upper_b.id}));
  // A live asset in no album gives an empty list, unlike a trashed or unknown one, which gives an
  // error.
  EXPECT_TRUE(albums_of_asset(*library, "lone")->empty());
  {
    auto conn = library->lock();
    ASSERT_TRUE(
        exec(conn.db(), "UPDATE assets SET deleted_at = '2024-06-01 00:00:00' WHERE id = 'a'"));
  }
  // Its membership rows still exist, yet the lookup of the live asset fails first.
  auto trashed = albums_of_asset(*library, "a");
  ASSERT_FALSE(trashed);
  EXPECT_EQ(error::core_error_text(trashed.error()), "photo not found: a");
  EXPECT_EQ(error::core_error_text(albums_of_asset(*library, "nope").error()),
            "photo not found: nope");
}

TEST_F(Albums, RenameAndDelete) {
  testing::insert_asset(*library, AssetRow{.id = "a"});
  AlbumSummary trip = create("Trip");
  create("Home");
  ASSERT_TRUE(add_to_album(*library, "Trip", {"a"}));
  // The new name is trimmed before it clashes with "Home", so the message shows it without blanks.
  EXPECT_EQ(failure(rename_album(*library, "Trip", " home ")),
            "invalid album: there is already an album named home");
  EXPECT_EQ(rename_album(*library, "trip", " TRIP ")->name, "TRIP");  // own name, new case
  EXPECT_EQ(failure(rename_album(*library, "Gone", "x")), "album not found: Gone");
  ASSERT_TRUE(delete_album(*library, trip.id));
  EXPECT_EQ(failure(find_album(*library, trip.id)), "album not found: " + trip.id);
  library.reset();
  // The membership row went with the album, while the asset is still stored.
  EXPECT_EQ(
      testing::sqlite3_tool(dir.path() / "library.db",
                            "SELECT COUNT(*) FROM album_assets; SELECT COUNT(*) FROM assets;\n"),
      "0\n1\n");
}

}  // namespace
}  // namespace lumetto::library
