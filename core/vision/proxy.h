// The analysis proxy of an asset: the picture every analysis and photo preview starts from.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/picture_file.h"
#include "core/library/proxy_cache.h"

namespace lumetto::vision {

inline constexpr std::uint32_t kProxyLongSide = 2048;

// renders/<asset id> in the data directory.
std::filesystem::path render_folder(const library::Library& library, std::string_view asset_id);
std::filesystem::path proxy_path(const library::Library& library, std::string_view asset_id);

// The side lengths a picture of width x height gets inside kProxyLongSide, never enlarged.
image_io::PictureSize proxy_size(std::uint32_t width, std::uint32_t height);

// Makes renders/<id>/proxy.jpg once (the upright original, or a video's frame a tenth of the
// way in, inside 2048 x 2048, JPEG quality 93 without EXIF) and gives the decoded file, shared
// with the library's cache while the file stays the same.
CoreResult<library::SharedPicture> proxy_image(library::Library& library,
                                               const library::Asset& asset);
// The same without decoding it, for jobs that only hand the file to the helper.
CoreResult<void> ensure_proxy(library::Library& library, const library::Asset& asset);

}  // namespace lumetto::vision
