// The tools by which a model finds assets and keeps albums: list_photos, get_selection,
// list_albums, create_album, add_to_album and remove_from_album.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/library/albums.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// All five keys, sorted: count, cover_asset_id (or null), created_at, id, name.
nlohmann::json album_json(const library::AlbumSummary& album);

boost::asio::awaitable<CallAnswer> list_photos(ToolCall call, ListPhotosArgs args);
boost::asio::awaitable<CallAnswer> get_selection(ToolCall call);
boost::asio::awaitable<CallAnswer> list_albums(ToolCall call);
boost::asio::awaitable<CallAnswer> create_album(ToolCall call, CreateAlbumArgs args);
boost::asio::awaitable<CallAnswer> add_to_album(ToolCall call, AlbumPhotosArgs args);
boost::asio::awaitable<CallAnswer> remove_from_album(ToolCall call, AlbumPhotosArgs args);

}  // namespace lumetto::tools
