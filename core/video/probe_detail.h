// Inside the video module: the ffprobe answer as read, before it is reduced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/video/probe.h"

namespace lumetto::video::detail {

struct ProbedStream {
  std::optional<std::string> codec_type, codec_name;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> avg_frame_rate, r_frame_rate;
  std::optional<std::string> color_transfer, color_primaries, color_space;
  std::vector<std::optional<double>> side_rotations;  // one per side data entry
  TagMap tags;
  std::optional<std::string> duration;
};

struct ProbedFormat {
  std::optional<std::string> duration;
  TagMap tags;
};

struct ProbeAnswer {
  std::vector<ProbedStream> streams;
  std::optional<ProbedFormat> format;
};

// ffprobe's JSON read strictly: a wrong type or a repeated key is a `Json` failure.
CoreResult<ProbeAnswer> read_probe_json(std::string_view json);
// ffprobe's answer, or the remembered one for the unchanged file (see `probe`).
CoreResult<ProbeAnswer> run_probe(const std::filesystem::path& ffprobe,
                                  const std::filesystem::path& video);
// The first video stream, or none.
const ProbedStream* video_stream(const ProbeAnswer& answer);
CoreResult<MediaInfo> reduce(const ProbeAnswer& answer, const std::filesystem::path& video);

}  // namespace lumetto::video::detail
