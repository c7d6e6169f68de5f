/*
 * Moves assets through the trash by setting or clearing deleted_at, and purges them for good.
 * Restoring and purging work on trashed rows only, and trashing on live ones. A purge deletes the
 * row first and then the asset's files, each checked by is_direct_child. Bulk purging collects ids
 * and hands them to purge_asset one by one, while listing maps rows to entries with the days they
 * have left. The connection lock is held in short scopes and is not held when asset_where or
 * purge_asset is called.
 */
#include "core/library/trash.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/sql.h"

namespace lumetto::library {
namespace fs = std::filesystem;
namespace {

// Best effort: leftovers never fail a purge that removed the row.
void remove_inside(const fs::path& path, const fs::path& folder) {
  // Ids and paths come from database rows, and remove_all deletes whole trees, so anything but a
  // direct child is left alone.
  if (!is_direct_child(path, folder)) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

// Dots are refused before any resolving, which would make them vanish. The last part is not
// resolved: a link is judged by where it lies, not by where it points. A trailing slash gives an
// empty name and is refused.
bool is_direct_child(const fs::path& path, const fs::path& folder) {
  for (const fs::path& part : path) {
    if (part == "." || part == "..") return false;
  }
  fs::path name = path.filename();
  if (name.empty() || !path.has_parent_path()) return false;
  std::error_code ec;
  // weakly_canonical accepts parts that do not exist, so a folder not yet created is no error.
  fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  fs::path expected = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  return parent == expected;
}

CoreResult<void> move_to_trash(Library& library, std::string_view id) {
  // Requiring a live asset means that trashing twice fails instead of starting the period anew.
  auto asset = asset_where(library, id, Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto conn = library.lock();
  auto update = Statement::prepare(conn.db(), "UPDATE assets SET deleted_at = ?2 WHERE id = ?1");
  if (!update) return fail(std::move(update).error());
  update->bind(1, id).bind(2, library.now_text());
  return update->run();
}

CoreResult<Asset> restore_from_trash(Library& library, std::string_view id) {
  {
    auto conn = library.lock();
    // The condition makes check and change one statement; no changed row means that the id is
    // unknown or not in the trash.
    auto update = Statement::prepare(
        conn.db(), "UPDATE assets SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL");
    if (!update) return fail(std::move(update).error());
    update->bind(1, id);
    LUMETTO_TRY(update->run());
    if (update->changes() == 0) return fail(error::AssetNotFound{std::string(id)});
  }
  return asset_where(library, id, Where::live);
}

CoreResult<void> purge_asset(Library& library, std::string_view id) {
  // Read before the delete, because the path is needed once the row is gone.
  auto asset = asset_where(library, id, Where::trashed);
  if (!asset) return fail(std::move(asset).error());
  {
    auto conn = library.lock();
    auto remove = Statement::prepare(conn.db(), "DELETE FROM assets WHERE id = ?1");
    if (!remove) return fail(std::move(remove).error());
    remove->bind(1, id);
    LUMETTO_TRY(remove->run());
  }
  fs::path name{std::string(id)};
  remove_inside(library.renders_dir() / name, library.renders_dir());
  remove_inside(fs::path(asset->path), library.originals_dir());
  remove_inside(library.patches_dir() / name, library.patches_dir());
  return {};
}

CoreResult<std::size_t> purge_deleted(Library& library, std::optional<TimePoint> cutoff) {
  std::vector<std::string> ids;
  {
    auto conn = library.lock();
    // Times are compared as text, strictly: a row stamped exactly at the cut-off stays. A null
    // cut-off takes every trashed row.
    auto query = Statement::prepare(conn.db(),
                                    "SELECT id FROM assets\n"
                                    "                 WHERE deleted_at IS NOT NULL AND (?1 IS "
                                    "NULL OR deleted_at < ?1)");
    if (!query) return fail(std::move(query).error());
    if (cutoff) {
      query->bind(1, timestamp_text(*cutoff));
    } else {
      query->bind_null(1);
    }
    while (true) {
      auto row = query->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto id = query->text(0);
      if (!id) return fail(std::move(id).error());
      ids.push_back(std::move(*id));
    }
  }
  // Runs after the lock and the statement are released, since purge_asset locks for itself. The
  // first failure ends the loop, and assets purged before it stay purged.
  for (const std::string& id : ids) LUMETTO_TRY(purge_asset(library, id));
  return ids.size();
}

CoreResult<TrashedAsset> trashed_asset_row(const Statement& row, TimePoint now) {
  auto asset = asset_row(row);
  if (!asset) return fail(std::move(asset).error());
  auto deleted_at = row.text(12);
  if (!deleted_at) return fail(std::move(deleted_at).error());
  TrashedAsset entry{std::move(*asset), std::move(*deleted_at), 0};
  // A deletion time that cannot be parsed leaves days_left at 0 and the entry is still listed.
  if (auto deleted = parse_timestamp(entry.deleted_at)) {
    auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(*deleted + kTrashPeriod - now).count();
    // Rounds up to whole days of 1440 minutes: 60 minutes left give 1499 / 1440 = 1, and one
    // minute past the end gives 1438 / 1440 = 0.
    auto days = (minutes + 1439) / 1440;
    entry.days_left = days > 0 ? static_cast<std::uint32_t>(days) : 0;
  }
  return entry;
}

CoreResult<std::vector<TrashedAsset>> list_trashed(Library& library) {
  std::string sql =
      std::string(kAssetQuery) + " WHERE a.deleted_at IS NOT NULL ORDER BY a.deleted_at DESC, a.id";
  // Taken once, so all entries are measured against the same moment.
  TimePoint now = library.now();
  auto conn = library.lock();
  auto query = Statement::prepare(conn.db(), sql);
  if (!query) return fail(std::move(query).error());
  std::vector<TrashedAsset> entries;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto entry = trashed_asset_row(*query, now);
    if (!entry) return fail(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

nlohmann::ordered_json trashed_json(const TrashedAsset& entry) {
  nlohmann::ordered_json out = asset_json(entry.asset);
  // The JSON library throws when it dumps invalid UTF-8, and this text comes straight from the
  // row.
  out["deleted_at"] = error::lossy_utf8(entry.deleted_at);
  out["days_left"] = entry.days_left;
  return out;
}

}  // namespace lumetto::library
