// What ffprobe says a video holds, reduced to the facts the rest of the system uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/core_error.h"

namespace lumetto::video {

struct MediaInfo {
  std::uint32_t width = 0;   // as displayed: the stream's sides swapped for 90 and 270
  std::uint32_t height = 0;
  std::uint64_t duration_ms = 0;
  double fps = 30;           // finite, above zero
  std::string codec;
  bool hdr = false;          // PQ or HLG transfer
  bool has_audio = false;
  std::int32_t rotation = 0;  // 0..359
  std::optional<std::string> recorded_at;  // local time, "%Y-%m-%d %H:%M:%S"
  std::optional<std::string> camera;
  std::string color_space;  // the matrix as ffprobe names it ("bt709"); empty when untagged
  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

// Tags as read: keys in text order, no key twice.
using TagMap = std::vector<std::pair<std::string, std::string>>;

// Runs ffprobe on the file, unless the same ffprobe answered lately for the same file with
// the same inode, size and times: that answer is then reused. Not started: `Io`; failed:
// `Video` "ffprobe failed: ..."; an answer of another shape: `Json`; no video stream or no
// size: `Video`.
CoreResult<MediaInfo> probe(const std::filesystem::path& ffprobe, const std::filesystem::path& video);

// A tag's value with white space trimmed; none when absent.
std::optional<std::string> tag_text(const TagMap* tags, std::string_view key);
// "num/den" (or a lone number) as a finite rate above zero.
std::optional<double> parse_rate(std::string_view text);

}  // namespace lumetto::video
