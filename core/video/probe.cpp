/*
 * Turns a video path into a MediaInfo by running ffprobe and reducing its JSON. probe calls
 * run_probe, which first looks in a process-wide cache and otherwise starts the tool and hands its
 * output to read_probe_json. reduce then takes the first video stream and the format tags and
 * derives display size, rotation, duration, rate, recording time and camera. The cache holds the
 * answers before reduction, keyed by the paths and stat stamps of both tool and video, so a
 * changed file or a replaced ffprobe misses.
 */
#include "core/video/probe.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/json/error.h"
#include "base/json/fields.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "core/video/probe_detail.h"
#include "core/video/tools.h"
#include "core/video/tools_detail.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;
using json::BufferedValue;
using json::Status;
constexpr const json::Wording& kWording = json::kTool;

// A JSON null leaves `out` unset, the same as a missing key. The text goes through a local first,
// so a failed read does not touch `out`.
Status read_text(BufferedValue&& v, std::optional<std::string>& out) {
  if (v.is_unit()) return {};
  std::string text;
  LUMETTO_TRY(json::read_string(std::move(v), kWording, text));
  out = std::move(text);
  return {};
}

// Null counts as absent here too. Zero passes this reader and is refused later, by reduce, when it
// is a picture side.
Status read_u32(BufferedValue&& v, std::optional<std::uint32_t>& out) {
  if (v.is_unit()) return {};
  std::uint32_t n = 0;
  LUMETTO_TRY(json::read_u32(v, kWording, n));
  out = n;
  return {};
}

Status read_number(BufferedValue&& v, std::optional<double>& out) {
  switch (v.kind()) {
    case json::Kind::Unit: return {};
    case json::Kind::U64: out = static_cast<double>(std::get<std::uint64_t>(v.data)); return {};
    case json::Kind::I64: out = static_cast<double>(std::get<std::int64_t>(v.data)); return {};
    case json::Kind::F64: out = std::get<double>(v.data); return {};
    default: return fail(json::invalid_type(json::describe(v, kWording), "f64"));
  }
}

// Unlike the scalar readers, this one refuses null: tags must be a map when the key is there.
Status read_tags(BufferedValue&& v, TagMap& out) {
  auto* members = std::get_if<json::Map>(&v.data);
  if (members == nullptr) return fail(json::invalid_type(json::describe(v, kWording), "a map"));
  for (json::Member& member : *members) {
    // The map still holds repeated keys at this point, so the check against what was already taken
    // is what keeps TagMap free of duplicates.
    for (const auto& [key, value] : out) {
      if (key == member.key) return fail(json::duplicate_field(key));
    }
    std::string value;
    LUMETTO_TRY(json::read_string(std::move(member.value), kWording, value));
    out.emplace_back(std::move(member.key), std::move(value));
  }
  return {};
}

constexpr json::Field kSideDataFields[] = {{"rotation", false}};
constexpr json::RecordShape kSideData{"struct SideData", kSideDataFields};

// The position in this table is the index that read_stream switches on. Insert or reorder a field
// here and the cases there must move with it, or values land in the wrong member.
constexpr json::Field kStreamFields[] = {
    {"codec_type", false},      {"codec_name", false},   {"width", false},
    {"height", false},          {"avg_frame_rate", false}, {"r_frame_rate", false},
    {"color_transfer", false},  {"side_data_list", false}, {"tags", false},
    {"duration", false},        {"color_primaries", false}, {"color_space", false}};
constexpr json::RecordShape kStream{"struct Stream", kStreamFields};

Status read_stream(BufferedValue&& v, detail::ProbedStream& s) {
  return json::read_record(std::move(v), kStream, kWording,
                           [&](std::size_t index, BufferedValue&& value) -> Status {
    switch (index) {
      case 0: return read_text(std::move(value), s.codec_type);
      case 1: return read_text(std::move(value), s.codec_name);
      case 2: return read_u32(std::move(value), s.width);
      case 3: return read_u32(std::move(value), s.height);
      case 4: return read_text(std::move(value), s.avg_frame_rate);
      case 5: return read_text(std::move(value), s.r_frame_rate);
      case 6: return read_text(std::move(value), s.color_transfer);
      // Every side data entry adds one element, unset when the entry has no rotation, so reduce
      // can skip to the first entry that has one.
      case 7:
        return json::read_list(std::move(value), kWording, s.side_rotations,
                               [](BufferedValue&& entry, std::optional<double>& rotation) {
          // The index is ignored because kSideData has a single field.
          return json::read_record(std::move(entry), kSideData, kWording,
                                   [&](std::size_t, BufferedValue&& r) {
            return read_number(std::move(r), rotation);
          });
        });
      case 8: return read_tags(std::move(value), s.tags);
      case 9: return read_text(std::move(value), s.duration);
      case 10: return read_text(std::move(value), s.color_primaries);
      // Index 11, color_space, the last row of kStreamFields.
      default: return read_text(std::move(value), s.color_space);
    }
  });
}

constexpr json::Field kFormatFields[] = {{"duration", false}, {"tags", false}};
constexpr json::RecordShape kFormat{"struct Format", kFormatFields};
// read_probe_json relies on this order: index 0 is the stream list, the other one the format.
constexpr json::Field kProbeFields[] = {{"streams", false}, {"format", false}};
constexpr json::RecordShape kProbe{"struct Probe", kProbeFields};

// A decimal number as Rust reads one: an optional sign, digits, fraction, exponent,
// or inf / nan; nothing else around it.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars does not take a leading plus, so it is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12.3" is read, "12.3s" and "N/A" give none. So does a
  // value out of double's range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Halves away from zero.
std::int64_t round_to_int(double x) {
  // The text readers accept inf and nan, and casting those to an integer is undefined, so they
  // become 0.
  if (!std::isfinite(x)) return 0;
  x = std::round(x);
  // The limit lies a little below 2^63, about 9.223e18, so whatever reaches the cast fits.
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

// For the error messages of reduce; the tool gets its path through path_arg instead.
std::string path_text(const fs::path& path) { return error::lossy_utf8(path.native()); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5 = 306.
  // For 1970-01-01 the year is 1969, era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 - 719468
  // is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A cursor over text that it does not own. A failed digits or one_of consumes nothing, so the
// caller can try another form at the same place.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  // Reads exactly n digits. `out` may already be changed when this returns false.
  bool digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  // `got` is written only on a match.
  bool one_of(std::string_view set, char* got = nullptr) {
    if (s_.empty() || set.find(s_.front()) == std::string_view::npos) return false;
    if (got) *got = s_.front();
    s_.remove_prefix(1);
    return true;
  }
  bool at_end() const { return s_.empty(); }
  bool peek(char c) const { return !s_.empty() && s_.front() == c; }

 private:
  std::string_view s_;
};

bool valid_date(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap);
}

// Seconds since the epoch of "date T time offset": RFC 3339 (T, t or a space; an
// optional fraction; Z or ±HH:MM), else the "%Y-%m-%dT%H:%M:%S%z" form (±HHMM).
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  // Two passes over the same text, the RFC form first. "2024-05-01T23:30:00-0500" fails the first
  // pass at the missing colon in the offset and is taken by the second.
  for (bool rfc : {true, false}) {
    Scanner s(text);
    int year, month, day, hour, minute, second;
    if (!s.digits(4, year) || !s.one_of("-") || !s.digits(2, month) || !s.one_of("-") ||
        !s.digits(2, day)) {
      // Both forms start with the same date, so a second pass could not do better.
      return std::nullopt;
    }
    if (!s.one_of(rfc ? "Tt " : "T")) continue;
    if (!s.digits(2, hour) || !s.one_of(":") || !s.digits(2, minute) || !s.one_of(":") ||
        !s.digits(2, second)) {
      continue;
    }
    if (rfc && s.one_of(".")) {
      int digit;
      // A point needs at least one digit after it. The digits are consumed and dropped, since the
      // result is in whole seconds.
      if (!s.digits(1, digit)) continue;
      while (s.digits(1, digit)) {
      }
    }
    int offset = 0;
    char sign = 0;
    // Z means an offset of 0, which is already set. The second form has no Z.
    if (rfc && s.one_of("Zz")) {
    } else if (s.one_of("+-", &sign)) {
      int oh, om;
      if (!s.digits(2, oh)) continue;
      if (rfc && !s.one_of(":")) continue;
      if (!s.digits(2, om) || oh > 23 || om > 59) continue;
      // Seconds east of UTC: "-0500" gives -18000.
      offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
    } else {
      continue;
    }
    // Ranges are checked after the whole text has matched. Second 60 is let through for leap
    // seconds and counts as the first second of the next minute.
    if (!s.at_end() || !valid_date(year, month, day) || hour > 23 || minute > 59 || second > 60) {
      continue;
    }
    // The offset is subtracted to get from local time to UTC: 23:30 at -18000 becomes 04:30 the
    // next day.
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offset;
  }
  return std::nullopt;
}

// The text is in the time zone of the process, whatever offset the tag carried. None when the year
// does not fit a tm.
std::optional<std::string> local_time_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  char out[64];
  if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local) == 0) return std::nullopt;
  return std::string(out);
}

// What a file's stat says of its content: the same file, unchanged, keeps the same stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// stat follows symbolic links, so the stamp is that of the target. No stamp for a missing file or
// anything but a regular file, and run_probe then bypasses the cache.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

struct ProbeKey {
  fs::path ffprobe, video;
  FileStamp tool, file;
  friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};

// The file's timestamps advance in clock ticks: a change within the tick of the last one keeps
// the stamp. Files changed this recently are probed but not remembered.
constexpr std::int64_t kSettledNs = 100'000'000;

// `now_ns` must be read before the stamps are taken. A change time in the future, as after a clock
// step back, also counts as unsettled.
bool settled(const ProbeKey& key, std::int64_t now_ns) {
  return key.tool.changed_ns + kSettledNs <= now_ns && key.file.changed_ns + kSettledNs <= now_ns;
}

// The answers for the last few files probed: a video is probed again for every preview
// render and for the export, and each ffprobe start costs a good part of a second.
class ProbeCache {
 public:
  // Returns a copy, because another thread may erase the entry once the lock is gone.
  std::optional<detail::ProbeAnswer> find(const ProbeKey& key) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.key == key) return entry.answer;
    }
    return std::nullopt;
  }
  void store(ProbeKey key, detail::ProbeAnswer answer) {
    std::lock_guard lock(mutex_);
    // Drops the older answer for the same two paths, which a changed file has made useless, and
    // the twin that a concurrent miss may have stored. Doing this before the size check keeps a
    // full cache from losing an unrelated entry.
    std::erase_if(entries_, [&](const Entry& entry) {
      return entry.key.ffprobe == key.ffprobe && entry.key.video == key.video;
    });
    // Evicts the entry stored longest ago; a hit in find does not move an entry back.
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    entries_.push_back({std::move(key), std::move(answer)});
  }

 private:
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    ProbeKey key;
    detail::ProbeAnswer answer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

// Built on first use and shared by all threads of the process.
ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

}  // namespace

// A tag that is present but blank gives an empty string, not none; reduce's fallbacks depend on
// that difference. The result is a copy, independent of `tags`.
std::optional<std::string> tag_text(const TagMap* tags, std::string_view key) {
  if (tags == nullptr) return std::nullopt;
  for (const auto& [k, value] : *tags) {
    if (k != key) continue;
    std::string_view v = value;
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<double> parse_rate(std::string_view text) {
  std::size_t slash = text.find('/');
  // Without a slash, `slash` is npos and substr takes the whole text, so "25" is 25 over 1.
  auto num = parse_decimal(text.substr(0, slash));
  auto den = slash == std::string_view::npos ? std::optional<double>(1)
                                             : parse_decimal(text.substr(slash + 1));
  if (!num || !den) return std::nullopt;
  double rate = *num / *den;
  // Catches division by zero as well: "30/0" is infinite and "0/0" is nan.
  if (!std::isfinite(rate) || !(rate > 0)) return std::nullopt;
  return rate;
}

namespace detail {

// Broken JSON and JSON of the wrong shape both end as JsonError. A failure part way drops the
// partly filled answer.
CoreResult<ProbeAnswer> read_probe_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(JsonError{parsed.error().text()});
  ProbeAnswer answer;
  Status read = json::read_record(std::move(*parsed), kProbe, kWording,
                                  [&](std::size_t index, BufferedValue&& value) -> Status {
    if (index == 0) return json::read_list(std::move(value), kWording, answer.streams, read_stream);
    // A null format is the same as none.
    if (value.is_unit()) return {};
    ProbedFormat format;
    LUMETTO_TRY(json::read_record(std::move(value), kFormat, kWording,
                                  [&](std::size_t i, BufferedValue&& v) -> Status {
      return i == 0 ? read_text(std::move(v), format.duration) : read_tags(std::move(v), format.tags);
    }));
    answer.format = std::move(format);
    return {};
  });
  if (!read) return fail(JsonError{read.error().text()});
  return answer;
}

CoreResult<ProbeAnswer> run_probe(const fs::path& ffprobe, const fs::path& video) {
  // Stamped before ffprobe reads the file: a change while it runs gives a new stamp.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::optional<ProbeKey> key;
  auto tool = stamp_of(ffprobe);
  auto file = stamp_of(video);
  // Both stamps are needed: without either, the tool runs and the answer is not stored.
  if (tool && file) key = ProbeKey{ffprobe, video, *tool, *file};
  if (key) {
    if (auto known = probe_cache().find(*key)) return *std::move(known);
  }

  std::vector<std::string> args;
  // The streams and the format section are both requested because reduce reads from both.
  push_args(args, "-v", "error", "-print_format", "json", "-show_streams", "-show_format",
            "-format_whitelist", kSourceFormats, path_arg(video));
  auto output = run_tool("ffprobe", ffprobe, args, {});
  if (!output) return fail(std::move(output).error());
  auto answer = read_probe_json(*output);
  // Failures are not stored, so the next call tries again. The cache lock is not held while
  // ffprobe runs, so two threads that miss together may both start it.
  if (answer && key && settled(*key, nanoseconds(now))) probe_cache().store(*key, *answer);
  return answer;
}

// The pointer is into `answer`, which must outlive it. A stream without a codec_type compares
// unequal and is skipped.
const ProbedStream* video_stream(const ProbeAnswer& answer) {
  for (const ProbedStream& stream : answer.streams) {
    if (stream.codec_type == "video") return &stream;
  }
  return nullptr;
}

CoreResult<MediaInfo> reduce(const ProbeAnswer& answer, const fs::path& video) {
  const ProbedStream* stream = video_stream(answer);
  if (stream == nullptr) return fail(error::Video{path_text(video) + " has no video"});
  // A missing side is treated like a zero one; past this check both optionals are set.
  if (stream->width.value_or(0) == 0 || stream->height.value_or(0) == 0) {
    return fail(error::Video{path_text(video) + " has no picture size"});
  }
  MediaInfo info;

  double degrees = 0;
  // A flag rather than a test for zero, so that a side data rotation of 0 still wins over the
  // rotate tag.
  bool from_side_data = false;
  for (const std::optional<double>& rotation : stream->side_rotations) {
    if (rotation) {
      degrees = *rotation;
      from_side_data = true;
      break;
    }
  }
  if (!from_side_data) {
    if (auto tag = tag_text(&stream->tags, "rotate")) degrees = parse_decimal(*tag).value_or(0);
  }
  // The remainder keeps its sign: -450 gives -90, then 270 after adding a full turn. 89.5 is
  // rounded to 90 first, so it swaps the sides.
  std::int64_t turn = round_to_int(degrees) % 360;
  if (turn < 0) turn += 360;
  info.rotation = static_cast<std::int32_t>(turn);
  const bool sideways = turn == 90 || turn == 270;
  info.width = sideways ? *stream->height : *stream->width;
  info.height = sideways ? *stream->width : *stream->height;

  const std::optional<std::string>* duration = &stream->duration;
  // The container's duration wins whenever it is present, even if unreadable: "N/A" gives 0 and
  // the stream's value is not tried.
  if (answer.format && answer.format->duration) duration = &answer.format->duration;
  double seconds = *duration ? parse_decimal(**duration).value_or(0) : 0;
  // "12.3456" becomes 12345.6 and then 12346. Negative and non-finite durations end as 0.
  std::int64_t ms = round_to_int(seconds * 1000);
  info.duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;

  // An average of "0/0" gives no rate and moves on to r_frame_rate, then to 30.
  if (auto rate = stream->avg_frame_rate ? parse_rate(*stream->avg_frame_rate) : std::nullopt) {
    info.fps = *rate;
  } else if (stream->r_frame_rate) {
    info.fps = parse_rate(*stream->r_frame_rate).value_or(30);
  } else {
    info.fps = 30;
  }

  const TagMap* format_tags = answer.format ? &answer.format->tags : nullptr;
  auto when = tag_text(format_tags, "com.apple.quicktime.creationdate");
  // Asked only when the first tag is absent. A first tag that is present but unreadable leaves
  // recorded_at unset.
  if (!when) when = tag_text(format_tags, "creation_time");
  if (when) {
    if (auto seconds_since = parse_timestamp(*when)) info.recorded_at = local_time_text(*seconds_since);
  }

  auto make = tag_text(format_tags, "com.apple.quicktime.make");
  auto model = tag_text(format_tags, "com.apple.quicktime.model");
  std::string camera;
  if (make && model) {
    // Avoids "Apple Apple iPhone" when the model already names the make. The comparison is
    // case-sensitive.
    camera = model->starts_with(*make) ? *model : *make + " " + *model;
  } else if (make || model) {
    camera = make ? *make : *model;
  }
  if (!camera.empty()) info.camera = std::move(camera);

  info.codec = stream->codec_name.value_or("");
  info.color_space = stream->color_space.value_or("");
  // An unset transfer compares unequal to both names, so an untagged stream is not HDR.
  info.hdr = stream->color_transfer == "smpte2084" || stream->color_transfer == "arib-std-b67";
  for (const ProbedStream& s : answer.streams) info.has_audio |= s.codec_type == "audio";
  return info;
}

}  // namespace detail

// An answer without a usable video stream can be cached too; reduce then refuses it again on the
// next call.
CoreResult<MediaInfo> probe(const fs::path& ffprobe, const fs::path& video) {
  auto answer = detail::run_probe(ffprobe, video);
  if (!answer) return fail(std::move(answer).error());
  return detail::reduce(*answer, video);
}

}  // namespace lumetto::video
