/*
 * Answers a request for a file with an open descriptor and a byte span, not with the bytes.
 * respond decodes the path, checks it against the allowed list, opens it and measures it, and
 * read_range turns the header into a span or a refusal. The descriptor then passes to a FileSpan,
 * which the transport drains with read and which closes it. A path that fails any step gets the
 * same 404, so the answer does not tell a forbidden file from a missing one.
 */
#include "app/shell/asset_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "app/commands/allowed_assets.h"
#include "app/shell/percent.h"

namespace lumetto::asset_scheme {
namespace {

Response not_found() { return Response{404, {{"Content-Type", "text/plain"}}, "not found"}; }

std::string content_type(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 may have.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".webm") return "video/webm";
  if (ext == ".m4a") return "audio/mp4";
  return "application/octet-stream";
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits: "12a" stops early and is refused, as are a sign, a blank and
  // a value beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Span {
  std::uint64_t first;
  std::uint64_t length;
};

enum class RangeKind { Whole, Part, Unsatisfiable };

// One "bytes=" range of a file of `size` bytes; several ranges or another unit are refused.
RangeKind read_range(std::string_view header, std::uint64_t size, Span& span) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeKind::Unsatisfiable;
  header.remove_prefix(kUnit.size());
  auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) {
    return RangeKind::Unsatisfiable;
  }
  auto first = header.substr(0, dash), last = header.substr(dash + 1);
  // For 1000 bytes, "-10" gives first 990 and length 10. An N above the size gives the whole file.
  if (first.empty()) {  // the last N bytes
    auto n = number(last);
    if (!n || *n == 0 || size == 0) return RangeKind::Unsatisfiable;
    std::uint64_t length = std::min(*n, size);
    span = {size - length, length};
    return RangeKind::Part;
  }
  auto start = number(first);
  // This also refuses every start in an empty file, so size - 1 below cannot wrap.
  if (!start || *start >= size) return RangeKind::Unsatisfiable;
  std::uint64_t end = size - 1;
  if (last.empty()) {
    // In a 10 MiB file "bytes=0-" ends at byte 4194303, and the player asks again for the rest.
    end = std::min<std::uint64_t>(end, *start + kOpenRangeChunk - 1);
  } else {
    auto stop = number(last);
    if (!stop || *stop < *start) return RangeKind::Unsatisfiable;
    end = std::min(end, *stop);
  }
  // Both ends are inclusive, hence the 1: 990 to 999 is 10 bytes.
  span = {*start, end - *start + 1};
  return RangeKind::Part;
}

}  // namespace

// The source is left with no descriptor and nothing to read, so exactly one object closes the
// file.
FileSpan::FileSpan(FileSpan&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_(other.next_), left_(std::exchange(other.left_, 0)) {}

FileSpan& FileSpan::operator=(FileSpan&& other) noexcept {
  // Without this check a self-move would close the file it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    next_ = other.next_;
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

FileSpan::~FileSpan() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> FileSpan::read(char* out, std::size_t size) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  std::size_t done = 0;
  while (done < wanted) {
    // pread takes its own offset, so the descriptor's position plays no part. It may give fewer
    // bytes than asked, hence the loop.
    ssize_t got = ::pread(fd_, out + done, wanted - done, static_cast<off_t>(next_ + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the span did. The counters have not moved, though `out` may
    // already hold part of the piece.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  next_ += done;
  left_ -= done;
  return done;
}

Response respond(std::string_view encoded, std::optional<std::string_view> range) {
  auto text = shell::percent_decoded(encoded);
  if (!text || !text->starts_with('/')) return not_found();
  const std::filesystem::path path(*text);
  // The path is checked as it was spelled, without tidying it first.
  if (!shell::asset_allowed(path)) return not_found();
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so an allowed file
  // later swapped for one is not served.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  struct stat info {};
  // Asks the open descriptor, not the path, so the type and size are those of the very file that
  // will be read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_found();
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  Span span{0, size};
  RangeKind kind = range ? read_range(*range, size, span) : RangeKind::Whole;
  Response res;
  if (kind == RangeKind::Unsatisfiable) {
    ::close(fd);
    res.status = 416;
    res.headers = {{"Content-Type", "text/plain"},
                   {"Content-Range", "bytes */" + std::to_string(size)}};
    res.body = "range not satisfiable";
    return res;
  }
  // From here the span owns the descriptor; the exits above had to close it themselves.
  res.file = FileSpan(fd, span.first, span.length);
  res.headers = {{"Content-Type", content_type(path)}, {"Accept-Ranges", "bytes"}};
  if (kind == RangeKind::Part) {
    res.status = 206;
    res.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                  std::to_string(span.first + span.length - 1) +
                                                  "/" + std::to_string(size));
  }
  return res;
}

}  // namespace lumetto::asset_scheme
