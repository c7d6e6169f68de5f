// Edited photos at full size: the render, its JPEG, and exports of it and of the cut-out into a
// folder under names that never replace a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/edit/render/pixel_budget.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/stored_file.h"

namespace lumetto::library {

struct FullRender {
  render::RgbImage picture;
  std::optional<std::vector<std::uint8_t>> exif;  // the original's block, as the loader read it
  std::string stem;                               // of the asset's file name
  render::PixelLease lease;  // the render's peak in the pixel budget, held with the picture
};

// What a full render of the asset takes from the pixel budget: its peak, taken before the
// original is decoded so that the loader and the renderer run inside it.
render::PixelLease take_full_render(const Asset& asset);

// The live photo with its latest recipe, from the original at full size. A video is
// InvalidEdit.
CoreResult<FullRender> render_edited_full(Library& library, std::string_view asset_id);

struct EditedJpeg {
  std::vector<std::uint8_t> bytes;
  std::string name;  // stem + "_lumetto.jpg"
};

// The full render as a JPEG at the quality kept in 1..100, carrying the original's shooting
// data without its thumbnail and with the edited size.
CoreResult<EditedJpeg> edited_jpeg(Library& library, std::string_view asset_id,
                                   std::uint8_t quality);

// Writes the edited JPEG into the folder (made when missing) under the first free name of
// stem_lumetto.jpg, stem_lumetto_2.jpg, ...; answers the path.
CoreResult<std::filesystem::path> export_photo(Library& library, std::string_view asset_id,
                                               const std::filesystem::path& folder,
                                               std::uint8_t quality);

// The photo without its background operations, what stays in front opaque and the rest
// transparent, as an RGBA PNG under the first free name of stem_cutout.png, stem_cutout_2.png...
CoreResult<std::filesystem::path> export_cutout(Library& library, std::string_view asset_id,
                                                const std::filesystem::path& folder);

// The file name without its last extension, invalid UTF-8 replaced; ".name" stays whole.
std::string file_stem(std::string_view file_name);

namespace detail {

// export_photo's last steps: the JPEG written under the first free name in the (existing)
// folder; WouldOverwriteOriginal, with nothing left written, when that name is the original's
// own path (the original went away while the picture was made).
CoreResult<std::filesystem::path> write_export(const std::filesystem::path& folder,
                                               const EditedJpeg& jpeg,
                                               const std::filesystem::path& original);

}  // namespace detail

}  // namespace lumetto::library
