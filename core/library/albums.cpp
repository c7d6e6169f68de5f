/*
 * Stores and reads albums in SQLite, taking an album by id or by name. The functions that take a
 * Library lock it and then work on that one connection; the writers look the album up with
 * find_album_in, change rows by its id, and read the summary back the same way under the same
 * lock, except that deletion returns no summary. Names pass through check_album_name before they
 * are stored, and the database decides whether they are unique. Errors travel back as CoreResult
 * values.
 */
#include "core/library/albums.h"

#include <sqlite3.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/library/sql.h"
#include "core/library/text_util.h"
#include "core/library/uuid.h"

namespace lumetto::library {
namespace {

// The column order is the one album_row reads: id, name, created_at, count, cover. Both subqueries
// join assets so that trashed members neither count nor become the cover; with no live member the
// cover is NULL. The smaller id breaks ties between equal taken_at values. The text stops after
// FROM so that callers can append their own WHERE or ORDER BY.
constexpr std::string_view kAlbumQuery =
    "\n"
    "    SELECT b.id, b.name, b.created_at,\n"
    "           (SELECT COUNT(*) FROM album_assets m JOIN assets a ON a.id = m.asset_id\n"
    "            WHERE m.album_id = b.id AND a.deleted_at IS NULL),\n"
    "           (SELECT a.id FROM album_assets m JOIN assets a ON a.id = m.asset_id\n"
    "            WHERE m.album_id = b.id AND a.deleted_at IS NULL\n"
    "            ORDER BY a.taken_at DESC, a.id LIMIT 1)\n"
    "    FROM albums b";

// The order of list_albums, shared by every list of albums.
constexpr std::string_view kAlbumOrder = " ORDER BY b.created_at, b.name";

// Needs a statement whose last step delivered a row of kAlbumQuery. The first column that cannot
// be read ends the mapping with its error; only the cover may be NULL.
CoreResult<AlbumSummary> album_row(const Statement& row) {
  AlbumSummary album;
  auto id = row.text(0);
  if (!id) return fail(std::move(id).error());
  auto name = row.text(1);
  if (!name) return fail(std::move(name).error());
  auto created_at = row.text(2);
  if (!created_at) return fail(std::move(created_at).error());
  auto count = row.u32(3);
  if (!count) return fail(std::move(count).error());
  auto cover = row.optional_text(4);
  if (!cover) return fail(std::move(cover).error());
  return AlbumSummary{std::move(*id), std::move(*name), std::move(*created_at), *count,
                      std::move(*cover)};
}

// SQLite's extended codes keep the primary code in the low byte, so the mask catches each kind of
// constraint failure: a unique violation is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
bool is_constraint(const CoreError& error) {
  const auto* db = error.get_if<DbError>();
  return db && (db->code & 0xff) == SQLITE_CONSTRAINT;
}

CoreError name_taken(std::string_view name) {
  return error::InvalidAlbum{"there is already an album named " + std::string(name)};
}

}  // namespace

CoreResult<std::vector<AlbumSummary>> list_albums(Library& library) {
  // The lock is held until the function returns, so the rows are stepped through under it.
  auto conn = library.lock();
  auto query = Statement::prepare(conn.db(), std::string(kAlbumQuery) + std::string(kAlbumOrder));
  if (!query) return fail(std::move(query).error());
  std::vector<AlbumSummary> albums;
  while (true) {
    auto row = query->step();
    // An error and the end of the rows are different results: a failed step returns here, while a
    // false value ends the loop.
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto album = album_row(*query);
    if (!album) return fail(std::move(album).error());
    albums.push_back(std::move(*album));
  }
  return albums;
}

CoreResult<std::vector<std::string>> albums_of_asset(Library& library, std::string_view asset_id) {
  // Turns a missing or trashed asset into AssetNotFound instead of an empty list. asset_where
  // takes the library lock itself, so it has to finish before the lock below is taken.
  auto asset = asset_where(library, asset_id, Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto conn = library.lock();
  // Testing membership with IN yields one row per album and leaves the table alias b free for the
  // shared ORDER BY.
  auto query =
      Statement::prepare(conn.db(),
                         "SELECT b.id FROM albums b"
                         " WHERE b.id IN (SELECT album_id FROM album_assets WHERE asset_id = ?1)" +
                             std::string(kAlbumOrder));
  if (!query) return fail(std::move(query).error());
  query->bind(1, asset_id);
  std::vector<std::string> ids;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto id = query->text(0);
    if (!id) return fail(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Works on a connection the caller has already locked, which lets the writers look up, change and
// read back without letting go of the lock.
CoreResult<AlbumSummary> find_album_in(const LockedConnection& conn, std::string_view key) {
  // The comparison b.id = ?1 is 1 or 0, so sorting by it in descending order puts an id match
  // ahead of an album that merely has that text as its name. Only the first row is read.
  auto query =
      Statement::prepare(conn.db(), std::string(kAlbumQuery) +
                                        " WHERE b.id = ?1 OR b.name = ?1 ORDER BY b.id = ?1 DESC");
  if (!query) return fail(std::move(query).error());
  query->bind(1, trim_white_space(key));
  auto row = query->step();
  if (!row) return fail(std::move(row).error());
  // The error repeats the key as the caller gave it, with its outer spaces, although the search
  // used the trimmed text.
  if (!*row) return fail(error::AlbumNotFound{std::string(key)});
  return album_row(*query);
}

CoreResult<AlbumSummary> find_album(Library& library, std::string_view key) {
  auto conn = library.lock();
  return find_album_in(conn, key);
}

CoreResult<std::string> check_album_name(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail(error::InvalidAlbum{"an album needs a name"});
  // Counts Unicode characters after trimming, not bytes: 60 Hangul syllables take 180 bytes and
  // still pass.
  if (scalar_count(trimmed) > kMaxAlbumName) {
    return fail(error::InvalidAlbum{"an album name can be at most " +
                                    std::to_string(kMaxAlbumName) + " characters"});
  }
  return std::string(trimmed);
}

CoreResult<AlbumSummary> create_album(Library& library, std::string_view name) {
  auto trimmed = check_album_name(name);
  if (!trimmed) return fail(std::move(trimmed).error());
  std::string id = new_uuid_v4();
  auto conn = library.lock();
  auto insert = Statement::prepare(conn.db(),
                                   "INSERT INTO albums (id, name, created_at) VALUES (?1, ?2, ?3)");
  if (!insert) return fail(std::move(insert).error());
  insert->bind(1, id).bind(2, *trimmed).bind(3, library.now_text());
  // No lookup for the name comes first; the insert itself finds out whether it is taken, and a
  // constraint failure becomes the readable message.
  if (auto done = insert->run(); !done) {
    if (is_constraint(done.error())) return fail(name_taken(*trimmed));
    return fail(std::move(done).error());
  }
  return find_album_in(conn, id);
}

CoreResult<AlbumSummary> add_to_album(Library& library, std::string_view key,
                                      const std::vector<std::string>& asset_ids) {
  auto conn = library.lock();
  auto album = find_album_in(conn, key);
  if (!album) return album;
  // The early returns below leave before commit, so rows inserted for earlier ids do not stay: for
  // a, b, c with b trashed, a is not added either.
  auto transaction = Transaction::begin(conn.db());
  if (!transaction) return fail(std::move(transaction).error());
  auto exists = Statement::prepare(
      conn.db(), "SELECT EXISTS (SELECT 1 FROM assets WHERE id = ?1 AND deleted_at IS NULL)");
  if (!exists) return fail(std::move(exists).error());
  // OR IGNORE passes over a pair that is already there. An asset given twice, or added again
  // later, keeps its first added_at.
  auto insert =
      Statement::prepare(conn.db(),
                         "INSERT OR IGNORE INTO album_assets (album_id, asset_id, added_at)\n"
                         "                 VALUES (?1, ?2, ?3)");
  if (!insert) return fail(std::move(insert).error());
  for (const std::string& asset_id : asset_ids) {
    // SQLite refuses new bindings on a statement that is still in the middle of its rows, and
    // reading one row leaves it there. The reset must therefore come before bind.
    exists->reset();
    exists->bind(1, asset_id);
    auto row = exists->step();
    if (!row) return fail(std::move(row).error());
    auto found = exists->integer(0);
    if (!found) return fail(std::move(found).error());
    // SELECT EXISTS always yields one row holding 0 or 1, so the value has to be checked, not the
    // presence of a row.
    if (*found == 0) return fail(error::AssetNotFound{asset_id});
    insert->reset();
    insert->bind(1, album->id).bind(2, asset_id).bind(3, library.now_text());
    LUMETTO_TRY(insert->run());
  }
  LUMETTO_TRY(transaction->commit());
  return find_album_in(conn, album->id);
}

// Opens no transaction, so each delete stands by itself. An id that is not in the album matches no
// row and is passed over without an error.
CoreResult<AlbumSummary> remove_from_album(Library& library, std::string_view key,
                                           const std::vector<std::string>& asset_ids) {
  auto conn = library.lock();
  auto album = find_album_in(conn, key);
  if (!album) return album;
  auto remove = Statement::prepare(
      conn.db(), "DELETE FROM album_assets WHERE album_id = ?1 AND asset_id = ?2");
  if (!remove) return fail(std::move(remove).error());
  for (const std::string& asset_id : asset_ids) {
    remove->reset();
    remove->bind(1, album->id).bind(2, asset_id);
    LUMETTO_TRY(remove->run());
  }
  return find_album_in(conn, album->id);
}

CoreResult<void> delete_album(Library& library, std::string_view key) {
  auto conn = library.lock();
  auto album = find_album_in(conn, key);
  if (!album) return fail(std::move(album).error());
  // Names only the albums row; clearing the memberships is left to the database. The assets
  // themselves stay.
  auto remove = Statement::prepare(conn.db(), "DELETE FROM albums WHERE id = ?1");
  if (!remove) return fail(std::move(remove).error());
  remove->bind(1, album->id);
  return remove->run();
}

CoreResult<AlbumSummary> rename_album(Library& library, std::string_view key,
                                      std::string_view new_name) {
  // Checked before the album is looked up, so a bad new name is reported even when the key matches
  // nothing.
  auto trimmed = check_album_name(new_name);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto conn = library.lock();
  auto album = find_album_in(conn, key);
  if (!album) return album;
  auto rename = Statement::prepare(conn.db(), "UPDATE albums SET name = ?2 WHERE id = ?1");
  if (!rename) return fail(std::move(rename).error());
  rename->bind(1, album->id).bind(2, *trimmed);
  // An album may take its own name in another case, since only other rows can clash with it.
  if (auto done = rename->run(); !done) {
    if (is_constraint(done.error())) return fail(name_taken(*trimmed));
    return fail(std::move(done).error());
  }
  return find_album_in(conn, album->id);
}

// ordered_json writes keys in the order they are added here. The texts go through lossy_utf8
// because dump() throws on strings that are not valid UTF-8.
nlohmann::ordered_json album_json(const AlbumSummary& album) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = error::lossy_utf8(album.id);
  out["name"] = error::lossy_utf8(album.name);
  out["created_at"] = error::lossy_utf8(album.created_at);
  out["count"] = album.count;
  // An album without a cover still gets the key, with null as its value.
  out["cover_asset_id"] = album.cover_asset_id
                              ? nlohmann::ordered_json(error::lossy_utf8(*album.cover_asset_id))
                              : nlohmann::ordered_json();
  return out;
}

}  // namespace lumetto::library
