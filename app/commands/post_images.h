// The post picture commands: save_post_image and open_post_destination write a photo draft's
// picture into the post folder, share_post and share_posts into a new share staging folder
// for the share sheet. Every picture made marks its draft prepared and tells the window by
// "posts-changed", even when a later step fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/commands/registry.h"
#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/library/database.h"

namespace lumetto::commands {

// The post pictures' folder inside the export folder.
inline constexpr std::string_view kPostFolder = "게시용";

// The photo draft's picture as posted: the full render fitted to its shape within the place's
// sizes, as a JPEG within the place's file limit carrying the shooting facts without the
// location, written under the first free name of <stem>_<platform>[_<placement>].jpg in
// `folder` (made when missing). The draft is then marked prepared. Blocking.
CoreResult<std::filesystem::path> make_post_image(library::Library& library,
                                                  const std::filesystem::path& folder,
                                                  std::string_view draft_id);

namespace detail {

struct PostJpeg {
  std::vector<std::uint8_t> bytes;
  int quality = 0;
  std::uint32_t width = 0, height = 0;
};

// The first of the qualities 92, 86, 80, 74, 70 whose file is at most `max_bytes`; when none
// is, the picture shrinks to 0.9 of each side (Lanczos 3) and the ladder starts again, as
// long as both sides are at least 65. `exif` is the original's block, carried at each size.
CoreResult<PostJpeg> encode_within(render::RgbImage picture,
                                   const std::optional<std::vector<std::uint8_t>>& exif,
                                   std::uint64_t max_bytes);

}  // namespace detail

void register_post_images(Registry& registry);

}  // namespace lumetto::commands
