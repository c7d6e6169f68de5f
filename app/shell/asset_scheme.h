// "asset:" (or "/asset/" in the HTTP mode): the video player's files, by percent-encoded
// absolute path, with Range requests. Only exact canonical paths a video command allowed are
// served; everything else is 404.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetto::asset_scheme {

// An open-ended range ("bytes=N-") is answered with at most this much.
inline constexpr std::size_t kOpenRangeChunk = 4u << 20;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `encoded` is the percent-encoded absolute path; `range` the Range header when given.
// Reads the file: call it on the blocking pool.
Response respond(std::string_view encoded, std::optional<std::string_view> range);

}  // namespace lumetto::asset_scheme
