// The trash ("최근 삭제"): trashed assets keep their rows until restored or purged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"

namespace lumetto::library {

// How long an asset stays in the trash before the start-up purge removes it.
inline constexpr std::chrono::seconds kTrashPeriod{2'592'000};

struct TrashedAsset {
  Asset asset;
  std::string deleted_at;
  std::uint32_t days_left = 0;  // whole days until the purge, never negative
};

CoreResult<void> move_to_trash(Library& library, std::string_view id);
CoreResult<Asset> restore_from_trash(Library& library, std::string_view id);
// Deletes a trashed asset's row (its versions, memberships and posts go with it), then
// its own files inside the data directory. Files elsewhere are never touched.
CoreResult<void> purge_asset(Library& library, std::string_view id);
// Purges everything in the trash, or only what was trashed before the cut-off.
CoreResult<std::size_t> purge_deleted(Library& library, std::optional<TimePoint> cutoff);
// Newest deletion first; days left counted against the library's clock.
CoreResult<std::vector<TrashedAsset>> list_trashed(Library& library);
// Maps a row of the asset query (13 columns) at the time `now`.
CoreResult<TrashedAsset> trashed_asset_row(const Statement& row, TimePoint now);

// True when `path` is a plain name directly inside `folder`: no "." or ".." anywhere,
// and the parent is the folder itself once links are resolved.
bool is_direct_child(const std::filesystem::path& path, const std::filesystem::path& folder);

// The asset's window object with "deleted_at" and "days_left" added.
nlohmann::ordered_json trashed_json(const TrashedAsset& entry);

}  // namespace lumetto::library
