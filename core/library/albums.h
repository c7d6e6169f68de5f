// Albums: named groups of assets, names unique without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::library {

struct AlbumSummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::uint32_t count = 0;                    // live assets only
  std::optional<std::string> cover_asset_id;  // the newest live asset
  friend bool operator==(const AlbumSummary&, const AlbumSummary&) = default;
};

inline constexpr std::size_t kMaxAlbumName = 60;

// Oldest album first; albums of the same second by name.
CoreResult<std::vector<AlbumSummary>> list_albums(Library& library);
// The ids of the albums that hold the live asset, in the order of list_albums.
CoreResult<std::vector<std::string>> albums_of_asset(Library& library, std::string_view asset_id);
// By id or by name (an id match wins; names compare without case).
CoreResult<AlbumSummary> find_album(Library& library, std::string_view key);
CoreResult<AlbumSummary> find_album_in(const LockedConnection& conn, std::string_view key);
// The name trimmed at both ends, or why it cannot be an album name.
CoreResult<std::string> check_album_name(std::string_view name);
CoreResult<AlbumSummary> create_album(Library& library, std::string_view name);
// All ids or none: a missing or trashed asset fails the whole call.
CoreResult<AlbumSummary> add_to_album(Library& library, std::string_view key,
                                      const std::vector<std::string>& asset_ids);
CoreResult<AlbumSummary> remove_from_album(Library& library, std::string_view key,
                                           const std::vector<std::string>& asset_ids);
CoreResult<void> delete_album(Library& library, std::string_view key);
CoreResult<AlbumSummary> rename_album(Library& library, std::string_view key,
                                      std::string_view new_name);

nlohmann::ordered_json album_json(const AlbumSummary& album);

}  // namespace lumetto::library
