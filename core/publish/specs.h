// Where posts go: the platforms, their placements and the fixed table of what each place takes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/fit.h"

namespace lumetto::publish {

enum class Platform : std::uint8_t { instagram = 0, x = 1, threads = 2, youtube = 3 };
enum class Placement : std::uint8_t { feed = 0, story = 1, reel = 2, short_ = 3 };
// Which media a place takes.
enum class Media : std::uint8_t { photo = 0, video = 1, both = 2 };

// "instagram", "x", "threads", "youtube".
std::string_view platform_name(Platform platform);
// "feed", "story", "reel", "short".
std::string_view placement_name(Placement placement);
// "photo", "video", "both".
std::string_view media_name(Media media);

// The part of a video to post, in seconds of the edited video.
struct Clip {
  float start = 0;
  float end = 0;
};

struct VideoSpec {
  edit::AspectRatio default_aspect = edit::AspectRatio::Original;
  std::uint32_t long_side = 0;
  std::uint32_t short_side = 0;
  float max_seconds = 0;
  std::uint64_t max_bytes = 0;
  double max_fps = 0;
  std::uint64_t max_bitrate = 0;  // bits per second
  // [x, y, width, height] of the frame left uncovered by the platform's own controls.
  std::optional<std::array<float, 4>> safe_area;
};

// One row of the table.
struct PlacementSpec {
  Platform platform = Platform::instagram;
  Placement placement = Placement::feed;
  std::vector<edit::AspectRatio> aspects;  // in the order messages list them
  edit::AspectRatio default_aspect = edit::AspectRatio::Original;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_bytes = 0;
  std::uint32_t caption_limit = 0;               // caption and hashtags together
  std::optional<std::uint32_t> hashtag_limit;    // absent: no limit
  std::string note;
  Media media = Media::photo;
  std::optional<VideoSpec> video;                // absent for a photo-only place
};

// The JSON name of the next shape of the list ("original", "1:1", ...), stepping past it;
// none at the end.
std::optional<std::string_view> next_aspect_name(std::span<const edit::AspectRatio>& aspects);

// The six rows, in table order.
std::vector<PlacementSpec> all_specs();
// The table as the publish_specs command and the get_publish_specs tool give it.
std::string specs_json();

CoreResult<PlacementSpec> spec_for(Platform platform, Placement placement);
CoreResult<const VideoSpec*> video_spec(const PlacementSpec& spec);
CoreResult<void> check_shape(const PlacementSpec& spec, edit::AspectRatio aspect,
                             const library::Fit& fit);
// The clip to post as (start, end), the end cut at the edited length.
CoreResult<std::pair<float, float>> check_clip(const PlacementSpec& spec,
                                               std::optional<Clip> clip, float length);

}  // namespace lumetto::publish
