/*
 * Serves the album commands by passing decoded arguments to the library in a job on the call's
 * pool and turning the outcome into JSON text. Handlers that take arguments read them one by one
 * and stop at the first bad one, before a job exists. Replies that show one album go through
 * album_text and lists of ids through ids_text, so each shape is made in one place. Album keys
 * travel as plain text and are resolved by the library, inside the job.
 */
#include "app/commands/albums.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/json_job.h"
#include "base/json/write.h"
#include "core/library/albums.h"
#include "core/library/assets.h"

namespace lumetto::commands {
namespace {

// dump() throws on bytes that are not UTF-8, so album_json has to deliver text already made valid;
// ids_text does that for its ids itself.
CoreResult<std::string> album_text(CoreResult<library::AlbumSummary> album) {
  if (!album) return fail(std::move(album).error());
  return library::album_json(*album).dump();
}

// Stored ids that are not UTF-8 show U+FFFD, as in every asset and album object.
CoreResult<std::string> ids_text(CoreResult<std::vector<std::string>> ids) {
  if (!ids) return fail(std::move(ids).error());
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& id : *ids) list.push_back(error::lossy_utf8(id));
  return json::to_text(list);
}

// ordered_json keeps the fields in the order album_json adds them. Plain nlohmann::json would sort
// them by name and put count before name. No albums gives [].
CoreResult<std::string> albums_text(library::Library& library) {
  auto albums = library::list_albums(library);
  if (!albums) return fail(std::move(albums).error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const library::AlbumSummary& album : *albums) list.push_back(library::album_json(album));
  return list.dump();
}

// The live members, newest first, of the album a key names (its id or its name).
CoreResult<std::vector<std::string>> album_asset_ids_of(library::Library& library,
                                                        std::string_view key) {
  // Resolved first, so an unknown album is an error, while a known one without live members gives
  // an empty list.
  auto album = library::find_album(library, key);
  if (!album) return fail(std::move(album).error());
  library::AssetFilter filter;
  filter.album_id = std::move(album->id);
  // The largest 32-bit limit with offset 0 asks for the whole album in one call.
  auto assets = library::list_assets(library, filter, std::numeric_limits<std::uint32_t>::max(), 0);
  if (!assets) return fail(std::move(assets).error());
  std::vector<std::string> ids;
  ids.reserve(assets->size());
  for (library::Asset& asset : *assets) ids.push_back(std::move(asset.id));
  return ids;
}

// Taking out an asset that is no member, or no asset at all, is no failure.
CoreResult<library::AlbumSummary> set_membership(library::Library& library,
                                                 const std::string& album_key,
                                                 const std::string& asset_id, bool member) {
  // Both library calls take a list, so the one id is wrapped. Either way the summary describes the
  // album after the call, even if nothing changed: removing a non-member from an album of two
  // still reports count 2.
  std::vector<std::string> ids{asset_id};
  return member ? library::add_to_album(library, album_key, ids)
                : library::remove_from_album(library, album_key, ids);
}

boost::asio::awaitable<Answer> list_albums(Call call) {
  auto job = [library = call.state->library] { return albums_text(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

// Passes the name on as typed; the library trims it and refuses empty, overlong or duplicate
// names, so "  Trip  " comes back as "Trip".
boost::asio::awaitable<Answer> create_album(Call call) {
  auto name = string_arg(call, "name");
  if (!name) co_return fail(std::move(name).error());
  auto job = [library = call.state->library, name = std::move(*name)] {
    return album_text(library::create_album(*library, name));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

// The id argument may also be the album's current name. The reply carries the new name under the
// unchanged id.
boost::asio::awaitable<Answer> rename_album(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto name = string_arg(call, "name");
  if (!name) co_return fail(std::move(name).error());
  auto job = [library = call.state->library, id = std::move(*id), name = std::move(*name)] {
    return album_text(library::rename_album(*library, id, name));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> delete_album(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)]() -> CoreResult<std::string> {
    // Leaves the job with the library's error, so deleting the same album twice fails the second
    // time as not found.
    LUMETTO_TRY(library::delete_album(*library, id));
    return std::string("null");
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> add_assets_to_album(Call call) {
  auto album = string_arg(call, "albumId");
  if (!album) co_return fail(std::move(album).error());
  auto ids = strings_arg(call, "ids");
  if (!ids) co_return fail(std::move(ids).error());
  // All ids go in with one call, which lets the library add all or none: one trashed id among them
  // leaves the album as it was.
  auto job = [library = call.state->library, album = std::move(*album), ids = std::move(*ids)] {
    return album_text(library::add_to_album(*library, album, ids));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> set_album_membership(Call call) {
  auto album = string_arg(call, "albumId");
  if (!album) co_return fail(std::move(album).error());
  auto asset = string_arg(call, "assetId");
  if (!asset) co_return fail(std::move(asset).error());
  // Required, so that leaving it out is an error and not a removal.
  auto member = bool_arg(call, "member");
  if (!member) co_return fail(std::move(member).error());
  auto job = [library = call.state->library, album = std::move(*album), asset = std::move(*asset),
              member = *member] {
    return album_text(set_membership(*library, album, asset, member));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

// An unknown or trashed asset is an error; a live one that is in no album gives [].
boost::asio::awaitable<Answer> albums_of_asset(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)] {
    return ids_text(library::albums_of_asset(*library, id));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> album_asset_ids(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)] {
    return ids_text(album_asset_ids_of(*library, id));
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

}  // namespace

// These strings are the names callers send, so changing one breaks its callers even though the
// code still compiles.
void register_albums(Registry& registry) {
  (void)registry.add("list_albums", &list_albums);
  (void)registry.add("create_album", &create_album);
  (void)registry.add("rename_album", &rename_album);
  (void)registry.add("delete_album", &delete_album);
  (void)registry.add("add_assets_to_album", &add_assets_to_album);
  (void)registry.add("set_album_membership", &set_album_membership);
  (void)registry.add("albums_of_asset", &albums_of_asset);
  (void)registry.add("album_asset_ids", &album_asset_ids);
}

}  // namespace lumetto::commands
