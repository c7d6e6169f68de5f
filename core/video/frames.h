// Opening a video for frame work, reading single frames, and the SDR copies through
// which HDR videos are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/video/probe.h"
#include "core/video/tools.h"

namespace lumetto::video {

inline constexpr std::string_view kHdCopyName = "sdr_hd.mp4";
inline constexpr std::string_view kUhdCopyName = "sdr_uhd.mp4";

struct OpenedVideo {
  FfmpegTools tools;
  std::filesystem::path source;  // the HD copy when there is one, else the original
  MediaInfo info;                // of `source`
};

// The tools, the source to read and its facts. No tools: `Video` with the missing-tools
// text; a failed probe as it failed.
CoreResult<OpenedVideo> open_video(const std::filesystem::path& library_root,
                                   std::string_view asset_id, const std::filesystem::path& original);
// renders/<asset id>/sdr_hd.mp4 when it is a file, else the original.
std::filesystem::path sdr_source_path(const std::filesystem::path& library_root,
                                      std::string_view asset_id,
                                      const std::filesystem::path& original);

// Inside `limit` on the long side, never enlarged, even sides of at least 2.
std::pair<std::uint32_t, std::uint32_t> fit_even_size(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t limit);

// One RGB frame at `seconds` (clamped into the video), fitted to `limit`. Tries the
// time, half a second earlier, then 0; a failed ffmpeg run is not retried.
CoreResult<render::RgbImage> read_frame(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& source, const MediaInfo& info,
                                        std::uint32_t limit, double seconds);

// An SDR copy (BT.709, 8-bit H.264, first sound track as AAC) inside 1920×1080, or
// 3840×2160 with `uhd`, in the video's orientation. Written under a temporary name and
// renamed into place: a failed or stopped copy leaves nothing at `destination`.
CoreResult<void> make_sdr_copy(const std::filesystem::path& source,
                               const std::filesystem::path& destination, bool uhd,
                               std::stop_token stop = {});

// Names ending in .mov, .mp4 or .m4v, in any case.
bool is_video_file(const std::filesystem::path& path);

}  // namespace lumetto::video
