// Asset records: one photo or video of the library joined with its latest edit version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/library/exif_summary.h"

namespace lumetto::library {

class Statement;

enum class Kind { photo, video };
enum class Source { local, apple_photos, google_photos, camera };

std::string_view kind_text(Kind kind);
std::string_view source_text(Source source);

struct Asset {
  std::string id;
  Kind kind = Kind::photo;
  std::optional<std::uint64_t> duration_ms;
  std::string file_name;
  Source source = Source::local;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t edited_width = 0;
  std::uint32_t edited_height = 0;
  std::string taken_at;
  exif::ExifSummary exif;
  std::uint32_t version = 0;  // 0: never edited
  bool edited = false;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct AssetFilter {
  std::optional<std::string> album_id;  // an id; callers resolve names first
  std::optional<Kind> kind;
  bool edited_only = false;
  bool camera_only = false;
};

// Which assets a lookup may find: those in the library or those in the trash.
enum class Where { live, trashed };

// The stored text of the empty recipe.
inline constexpr std::string_view kEmptyRecipeText = R"({"ops":[]})";

CoreResult<Asset> asset_where(Library& library, std::string_view id, Where where);
// A live asset that is a video.
CoreResult<Asset> video_asset(Library& library, std::string_view id);
// Live assets, newest taken_at first, equal times by id.
CoreResult<std::vector<Asset>> list_assets(Library& library, const AssetFilter& filter,
                                           std::uint32_t limit, std::uint32_t offset);

// The shared SELECT list and joins of every asset query (13 columns, deleted_at last).
extern const std::string_view kAssetQuery;
// Maps columns 0 to 11 of a row of the asset query.
CoreResult<Asset> asset_row(const Statement& row);

// The object the window receives, keys in their fixed order.
nlohmann::ordered_json asset_json(const Asset& asset);

}  // namespace lumetto::library
