// "asset:" (or "/asset/" in the HTTP mode): the video player's files, by percent-encoded
// absolute path, with Range requests. Only exact canonical paths a video command allowed are
// served; everything else is 404. A served span stays in the file and is sent a piece at a
// time, so a long video never sits in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetto::asset_scheme {

// An open-ended range ("bytes=N-") is answered with at most this much.
inline constexpr std::size_t kOpenRangeChunk = 4u << 20;
// How much of a span the transports read and send at a time.
inline constexpr std::size_t kSendPiece = 256u << 10;

// A span of an open file, read from its start to its end; closes the file when dropped.
class FileSpan {
 public:
  FileSpan() = default;
  FileSpan(int fd, std::uint64_t first, std::uint64_t length) : fd_(fd), next_(first), left_(length) {}
  FileSpan(FileSpan&& other) noexcept;
  FileSpan& operator=(FileSpan&& other) noexcept;
  FileSpan(const FileSpan&) = delete;
  FileSpan& operator=(const FileSpan&) = delete;
  ~FileSpan();

  std::uint64_t left() const { return left_; }
  // The next min(size, left()) bytes into `out`; none when the file cannot give them (a read
  // error, or a file cut shorter since it was opened).
  std::optional<std::size_t> read(char* out, std::size_t size);

 private:
  int fd_ = -1;
  std::uint64_t next_ = 0;
  std::uint64_t left_ = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the text of a refusal
  FileSpan file;     // the served bytes
  std::uint64_t length() const { return body.size() + file.left(); }
};

// `encoded` is the percent-encoded absolute path; `range` the Range header when given.
// Opens the file: call it on the blocking pool, and read the span there too.
Response respond(std::string_view encoded, std::optional<std::string_view> range);

}  // namespace lumetto::asset_scheme
