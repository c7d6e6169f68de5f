// Post drafts drawn as they will look on the platform: the fitted picture, a video's cover
// and a contact sheet of six moments of the clip. JPEG bytes; nothing is written to disk.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/publish/drafts/drafts.h"

namespace lumetto::publish {

struct PostVideo {
  PostDraft draft;
  PlacementSpec spec;
  float length = 0;  // seconds of the edited video
};

struct VideoSheet {
  std::vector<std::uint8_t> jpeg;
  std::array<double, 6> times{};  // of its frames, to one decimal
};

// A video draft with its place and edited length; a photo draft is InvalidPost.
CoreResult<PostVideo> load_post_video(library::Library& library, std::string_view draft_id);
// The edited video at `seconds` in the post's shape, its sides bounded by the place's
// video sizes scaled to at most `limit`.
CoreResult<std::vector<std::uint8_t>> video_post_frame(
    library::Library& library, std::string_view asset_id, const PlacementSpec& spec,
    edit::AspectRatio aspect, const library::Fit& fit, std::uint32_t limit, float seconds);
CoreResult<std::vector<std::uint8_t>> post_cover_image(library::Library& library,
                                                       std::string_view draft_id,
                                                       std::uint32_t limit);
// A photo fitted and shrunk into limit x limit, or a video's cover.
CoreResult<std::vector<std::uint8_t>> post_preview_jpeg(library::Library& library,
                                                        std::string_view draft_id,
                                                        std::uint32_t limit);
// Six moments of the clip side by side, the platform's covered areas darkened.
CoreResult<VideoSheet> post_video_sheet(library::Library& library, std::string_view draft_id);

}  // namespace lumetto::publish
