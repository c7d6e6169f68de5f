// Previews of assets: the starting picture with its patches, geometry, size and look, and the
// JPEG cache of renders/<asset id>/v<version>_<size>.jpg that serves them again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"

namespace lumetto::library {

inline constexpr std::uint32_t kMinPreviewSize = 64;
inline constexpr std::uint32_t kMaxPreviewSize = 2048;

// The JPEG (quality 85, no EXIF) of that version at the size clamped to 64..2048. A cached
// file is answered as read, never decoded; otherwise the render is stored, then answered.
CoreResult<std::vector<std::uint8_t>> cached_render(Library& library, const Asset& asset,
                                                    std::uint32_t version,
                                                    const edit::Recipe& recipe, std::uint32_t size);

// The four previews answer a JPEG that may be shared with the library's memory cache (and so
// with other answers): it is never changed.
using SharedJpeg = PreviewCache::Bytes;

// The live asset under its latest recipe and current version.
CoreResult<SharedJpeg> edited_preview(Library& library, std::string_view asset_id,
                                      std::uint32_t size);
// The live asset under one saved version's recipe; version 0 is the untouched original.
CoreResult<SharedJpeg> version_preview(Library& library, std::string_view asset_id,
                                       std::uint32_t version, std::uint32_t size);
// The live asset with the empty recipe, cached as version 0.
CoreResult<SharedJpeg> original_preview(Library& library, std::string_view asset_id,
                                        std::uint32_t size);
// A trashed asset under its latest recipe, for the trash view; a live one is AssetNotFound.
CoreResult<SharedJpeg> trashed_preview(Library& library, std::string_view asset_id,
                                       std::uint32_t size);

// The asset rendered with the recipe, long side at most `size`: the analysis proxy with the
// erase patches (for a video whose trimmed span leaves out the proxy's moment, a frame a tenth
// into that span), the geometry, the size, the masks and the look. Never decodes a photo at
// full size.
CoreResult<render::RgbImage> render_asset(Library& library, const Asset& asset,
                                          const edit::Recipe& recipe, std::uint32_t size);

// A preview's JPEG bytes as an 8-bit RGB picture; a damaged file is the Image error.
CoreResult<render::RgbImage> decode_preview(std::span<const std::uint8_t> jpeg);

}  // namespace lumetto::library
