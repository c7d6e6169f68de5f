/*
 * Reads photo and video records from SQLite and turns them into JSON. One shared SELECT joins each
 * asset with its latest edit; asset_where and list_assets add their conditions to it and hand the
 * rows to asset_row. That function works out the edited size from the recipe and fills gaps with
 * defaults, but a column that cannot be read makes the whole call fail. asset_json then writes a
 * finished record without touching the database.
 */
#include "core/library/assets.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "core/edit/recipe_reader.h"
#include "core/edit/render/geometry.h"
#include "core/library/sql.h"

namespace lumetto::library {
namespace {

// The picture size after the recipe's rotate, flip, straighten and crop; a recipe that
// cannot be read leaves the original size.
std::pair<std::uint32_t, std::uint32_t> edited_size(std::string_view recipe_text,
                                                    std::uint32_t width, std::uint32_t height) {
  // The operations are folded into one geometry before the size is worked out: a quarter turn of
  // 4000 x 3000 gives 3000 x 4000.
  auto recipe = recipe::recipe_from_json(recipe_text);
  if (!recipe) return {width, height};
  geometry::Size size = geometry::edited_size(geometry::fold_geometry(recipe->ops), width, height);
  return {size.width, size.height};
}

std::string file_name_of(std::string_view path) {
  std::filesystem::path name = std::filesystem::path(std::string(path)).filename();
  // A path such as "/" or one ending in a slash has no file name; that and the dot names give an
  // empty string.
  if (name.empty() || name == "." || name == "..") return {};
  return error::lossy_utf8(name.native());
}

// Relies on the alias a that kAssetQuery gives the assets table.
std::string where_text(Where where) {
  return where == Where::live ? "a.deleted_at IS NULL" : "a.deleted_at IS NOT NULL";
}

}  // namespace

// The LEFT JOIN keeps assets without edits: MAX(version) is then NULL, no edit row matches, and
// COALESCE supplies version 0 and the empty recipe. That literal must stay equal to
// kEmptyRecipeText, or untouched assets would count as edited. asset_row reads the columns by
// position, so a change in their order has to be made there too.
const std::string_view kAssetQuery =
    "SELECT a.id, a.path, a.width, a.height, a.taken_at, a.exif_json,"
    " COALESCE(e.version, 0), COALESCE(e.recipe_json, '{\"ops\":[]}'), a.source, a.file_name,"
    " a.kind, a.duration_ms, a.deleted_at"
    " FROM assets a"
    " LEFT JOIN edits e ON e.asset_id = a.id"
    " AND e.version = (SELECT MAX(version) FROM edits WHERE asset_id = a.id)";

std::string_view kind_text(Kind kind) { return kind == Kind::video ? "video" : "photo"; }

std::string_view source_text(Source source) {
  // Without a default case, a compiler can warn when a new Source is not handled here.
  switch (source) {
    case Source::apple_photos:
      return "apple_photos";
    case Source::google_photos:
      return "google_photos";
    case Source::camera:
      return "camera";
    case Source::local:
      break;
  }
  return "local";
}

CoreResult<Asset> asset_row(const Statement& row) {
  Asset asset;
  auto path = row.text(1);
  if (!path) return fail(std::move(path).error());
  auto exif_text = row.text(5);
  if (!exif_text) return fail(std::move(exif_text).error());
  auto recipe_text = row.text(7);
  if (!recipe_text) return fail(std::move(recipe_text).error());
  auto width = row.u32(2);
  if (!width) return fail(std::move(width).error());
  auto height = row.u32(3);
  if (!height) return fail(std::move(height).error());
  asset.path = std::move(*path);
  asset.width = *width;
  asset.height = *height;
  std::tie(asset.edited_width, asset.edited_height) =
      edited_size(*recipe_text, asset.width, asset.height);

  auto id = row.text(0);
  if (!id) return fail(std::move(id).error());
  asset.id = std::move(*id);
  auto kind = row.text(10);
  if (!kind) return fail(std::move(kind).error());
  // Any other stored text counts as a photo.
  asset.kind = *kind == "video" ? Kind::video : Kind::photo;

  auto duration = row.optional_integer(11);
  if (!duration) return fail(std::move(duration).error());
  // A negative length is read as 0: one bad row must not empty the whole list.
  if (*duration) asset.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(**duration, 0));

  auto source = row.text(8);
  if (!source) return fail(std::move(source).error());
  // A source that matches none of these names keeps the default, Source::local.
  if (*source == "google_photos") {
    asset.source = Source::google_photos;
  } else if (*source == "apple_photos") {
    asset.source = Source::apple_photos;
  } else if (*source == "camera") {
    asset.source = Source::camera;
  }

  auto file_name = row.optional_text(9);
  if (!file_name) return fail(std::move(file_name).error());
  // A NULL file name is taken from the path, so asset.path must already be set at this point.
  asset.file_name = *file_name ? std::move(**file_name) : file_name_of(asset.path);

  auto taken_at = row.text(4);
  if (!taken_at) return fail(std::move(taken_at).error());
  asset.taken_at = std::move(*taken_at);

  // Unreadable EXIF text leaves the summary empty and does not fail the row.
  if (auto exif = exif::read_summary(*exif_text)) asset.exif = std::move(*exif);

  auto version = row.u32(6);
  if (!version) return fail(std::move(version).error());
  asset.version = *version;
  // Compares the stored text, not the parsed recipe. An asset set back to the empty recipe has
  // version 2, say, but is not edited.
  asset.edited = *recipe_text != kEmptyRecipeText;
  return asset;
}

CoreResult<Asset> asset_where(Library& library, std::string_view id, Where where) {
  std::string sql = std::string(kAssetQuery) + " WHERE a.id = ?1 AND " + where_text(where);
  auto conn = library.lock();
  auto query = Statement::prepare(conn.db(), sql);
  if (!query) return fail(std::move(query).error());
  query->bind(1, id);
  auto row = query->step();
  if (!row) return fail(std::move(row).error());
  // Also the answer for an asset on the other side: a trashed id looked up as live is not found.
  if (!*row) return fail(error::AssetNotFound{std::string(id)});
  return asset_row(*query);
}

CoreResult<Asset> video_asset(Library& library, std::string_view id) {
  auto asset = asset_where(library, id, Where::live);
  // A missing or trashed id keeps its own error, so the complaint about the kind is only made for
  // a live photo.
  if (!asset) return asset;
  if (asset->kind != Kind::video) return fail(error::InvalidEdit{"this is a photo, not a video"});
  return asset;
}

CoreResult<std::vector<Asset>> list_assets(Library& library, const AssetFilter& filter,
                                           std::uint32_t limit, std::uint32_t offset) {
  // Fixed condition texts only; "?3 = ?3" keeps all five parameters in every variant.
  std::string sql = std::string(kAssetQuery) +
                    " WHERE ?3 = ?3 AND a.deleted_at IS NULL"
                    " AND (?4 IS NULL OR a.id IN (SELECT asset_id FROM album_assets WHERE "
                    "album_id = ?4))"
                    " AND (?5 IS NULL OR a.kind = ?5)";
  // Leaves out assets without an edit row as well as those whose latest recipe is empty again.
  if (filter.edited_only) sql += " AND e.recipe_json IS NOT NULL AND e.recipe_json != ?3";
  // A missing key and a JSON null both come out as SQL NULL, so neither counts as having a camera.
  if (filter.camera_only) sql += " AND json_extract(a.exif_json, '$.camera') IS NOT NULL";
  // The id makes the order complete. Without it, assets with equal times could change places
  // between two queries and appear on two pages or on none.
  sql += " ORDER BY a.taken_at DESC, a.id LIMIT ?1 OFFSET ?2";

  auto conn = library.lock();
  auto query = Statement::prepare(conn.db(), sql);
  if (!query) return fail(std::move(query).error());
  query->bind(1, std::int64_t{limit}).bind(2, std::int64_t{offset}).bind(3, kEmptyRecipeText);
  // An absent filter is bound as NULL, which makes its "IS NULL OR" condition true for each row.
  query->bind_optional(
      4, filter.album_id ? std::optional<std::string_view>(*filter.album_id) : std::nullopt);
  query->bind_optional(
      5, filter.kind ? std::optional<std::string_view>(kind_text(*filter.kind)) : std::nullopt);
  std::vector<Asset> assets;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto asset = asset_row(*query);
    if (!asset) return fail(std::move(asset).error());
    assets.push_back(std::move(*asset));
  }
  return assets;
}

nlohmann::ordered_json asset_json(const Asset& asset) {
  // Stored text may hold any bytes (paths are not always UTF-8); the JSON shows them
  // readably and the record itself keeps them.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = error::lossy_utf8(asset.id);
  out["kind"] = kind_text(asset.kind);
  // null means that no length is stored; a stored 0 is written as 0.
  out["duration_ms"] =
      asset.duration_ms ? nlohmann::ordered_json(*asset.duration_ms) : nlohmann::ordered_json();
  out["file_name"] = error::lossy_utf8(asset.file_name);
  out["source"] = source_text(asset.source);
  out["path"] = error::lossy_utf8(asset.path);
  out["width"] = asset.width;
  out["height"] = asset.height;
  out["edited_width"] = asset.edited_width;
  out["edited_height"] = asset.edited_height;
  out["taken_at"] = error::lossy_utf8(asset.taken_at);
  out["exif"] = exif::summary_json(asset.exif);
  out["version"] = asset.version;
  out["edited"] = asset.edited;
  return out;
}

}  // namespace lumetto::library
