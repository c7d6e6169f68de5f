/*
 * Writes down the speech in the kept part of a video and returns it as subtitle lines for the
 * edited video, with a hint on what to do next. transcribe_job first refuses what cannot be heard
 * or is too long, then looks for a cached transcript under a key made from the original file, the
 * trim and the language. On a miss, hear cuts the sound out with ffmpeg and passes it to the
 * speech helper, and the segments are cached in times of the original. Cached or fresh, the
 * segments then go through subtitle_lines with the current timing, which places them on the edited
 * timeline.
 */
#include "mcp/tools/transcribe.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "core/library/assets.h"
#include "core/library/stored_file.h"
#include "core/library/versions.h"
#include "core/media/edited_video.h"
#include "core/video/probe.h"
#include "core/video/subtitles.h"
#include "core/video/tools.h"
#include "core/video/transcribe.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transcribe::Heard;

constexpr std::string_view kDefaultLanguage = "ko-KR";
// Seconds of the edited video, not of the original; exactly 600 is still accepted.
constexpr float kLongest = 600.0f;
constexpr std::string_view kNothingHeard =
    "No speech was heard. Tell the user; do not make subtitles up.";
constexpr std::string_view kCheckLines =
    "Check the lines, tidy them as the description says, then call set_subtitles. Tell the "
    "user the words were written down by speech recognition, may be wrong, and can be "
    "corrected in the app.";

// What the recipe says about sound and time. Without a trim or speed op, timing keeps its own
// defaults.
struct Timeline {
  transcribe::Timing timing;
  bool muted = false;
};

// One pass over the ops; a later op of a kind overrides an earlier one.
Timeline timeline_of(const edit::Recipe& recipe) {
  Timeline timeline;
  for (const edit::EditOp& op : recipe.ops) {
    if (const auto* trim = op.get_if<edit::EditOp::Trim>()) {
      // Both ends are overwritten together, so trims are not combined: 5 to 20 followed by 3 to 10
      // leaves 3 to 10.
      timeline.timing.trim_start = trim->start;
      timeline.timing.trim_end = trim->end;
    } else if (const auto* speed = op.get_if<edit::EditOp::Speed>()) {
      timeline.timing.speed = speed->factor;
    } else if (const auto* mute = op.get_if<edit::EditOp::Mute>()) {
      timeline.muted = mute->on;
    }
  }
  return timeline;
}

// Sixteen hex digits of the SHA-256 of the inputs that decide what is heard.
std::string transcript_key(const fs::path& original, const struct stat& info,
                           const transcribe::Timing& timing, const std::string& language) {
  // Times at or before the epoch all count as 0.
  const std::int64_t modified = info.st_mtime > 0 ? static_cast<std::int64_t>(info.st_mtime) : 0;
  // The wrapper words keep a missing end apart from any number. This spelling is part of the
  // hashed text, so changing it would leave existing cache files unfound.
  const std::string end =
      timing.trim_end ? "Some(" + lumetto::json::rect_number(*timing.trim_end) + ")" : "None";
  // Size and modification time give a rewritten original a new key. Speed is left out on purpose
  // of the cache: it is not applied to the sound that is heard, so after a change of speed the
  // same segments serve again.
  const std::string text = error::lossy_utf8(original.string()) + "|" +
                           std::to_string(info.st_size) + "|" + std::to_string(modified) + "|" +
                           lumetto::json::message_number(timing.trim_start) + "|" + end + "|" + language;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest leaves no usable key, so the process stops here instead of naming a cache file
  // after undefined bytes.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) abort();
  std::string key;
  // Eight of the 32 digest bytes, two hex digits each, make the sixteen digits.
  for (int i = 0; i < 8; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    key += hex;
  }
  return key;
}

// The cached segments, or none for any file that is missing or not a list of segments.
std::optional<std::vector<Heard>> read_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // With exceptions turned off, broken JSON comes back as a discarded value, which the array test
  // below turns into a miss.
  const json value = json::parse(text, nullptr, false);
  if (!value.is_array()) return std::nullopt;
  std::vector<Heard> heard;
  for (const json& item : value) {
    if (!item.is_object()) return std::nullopt;
    auto start = item.find("start");
    auto end = item.find("end");
    auto words = item.find("text");
    // One bad entry rejects the whole list; the caller then listens again and replaces the file.
    if (start == item.end() || end == item.end() || words == item.end() ||
        !start->is_number() || !end->is_number() || !words->is_string()) {
      return std::nullopt;
    }
    heard.push_back({words->get<std::string>(), start->get<float>(), end->get<float>()});
  }
  // An empty array is a valid result, so a video in which nothing was heard is not sent to the
  // helper again.
  return heard;
}

// The counterpart of read_cache: the three key names must stay the same in both, or written files
// are read as misses.
std::string cache_text(const std::vector<Heard>& heard) {
  std::string out = "[";
  for (const Heard& segment : heard) {
    // Anything longer than the opening bracket means a segment has been written and a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += "{\"start\":";
    lumetto::json::write_f32(out, segment.start);
    out += ",\"end\":";
    lumetto::json::write_f32(out, segment.end);
    out += ",\"text\":";
    lumetto::json::write_string(out, segment.text);
    out += '}';
  }
  return out + "]";
}

std::string three_decimals(float seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(seconds));
  return text;
}

// The kept part's sound as a 16 kHz mono WAV under a private name, heard by the helper; the
// WAV never outlives the call.
CoreResult<std::vector<Heard>> hear(const fs::path& ffmpeg, const fs::path& original,
                                    const fs::path& folder, const std::string& key,
                                    const transcribe::Timing& timing, const std::string& language) {
  std::string name = (folder / ("speech_" + key + "_XXXXXX.wav")).string();
  // mkstemps fills in the X's in name itself; 4 is the length of ".wav", which has to stay at the
  // end. The random part keeps two calls with the same key from sharing a file.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return fail(error::io_error(errno, folder));
  ::close(fd);
  // The empty file already exists, so -y is needed for ffmpeg to write over it. -ss and -to stand
  // before -i and so are positions in the original: a trim from 5 to 20 gives a WAV of 15 s whose
  // own time starts at 0.
  std::vector<std::string> args{"-v", "error", "-y", "-ss", three_decimals(timing.trim_start)};
  if (timing.trim_end) video::push_args(args, "-to", three_decimals(*timing.trim_end));
  video::push_args(args, "-format_whitelist", video::kSourceFormats, "-i",
                   video::path_arg(original), "-vn", "-ac", "1", "-ar", "16000",
                   video::path_arg(name));
  auto ran = video::run_ffmpeg(ffmpeg, args);
  // Both branches below overwrite this starting value and neither returns, so the unlink is
  // reached whether ffmpeg fails, the helper fails or both succeed.
  CoreResult<std::vector<Heard>> heard = fail(error::Video{"not heard"});
  if (ran) {
    heard = transcribe::run_helper(name, language);
  } else {
    heard = fail(std::move(ran).error());
  }
  ::unlink(name.c_str());
  return heard;
}

struct VideoTranscript {
  std::string language;
  std::vector<transcribe::SubtitleLine> lines;
  double edited_length_seconds = 0;
  bool from_cache = false;
};

// The kind, mute and length checks come before the ffmpeg tools are looked up, so a request
// refused by them gets its own message even where the tools are not installed.
CoreResult<VideoTranscript> transcribe_job(library::Library& library, const std::string& id,
                                           const std::string& language) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind != library::Kind::video) {
    return fail(error::InvalidEdit{"only a video has speech to write down"});
  }
  auto recipe = library::latest_recipe(library, id);
  if (!recipe) return fail(std::move(recipe).error());
  const Timeline timeline = timeline_of(*recipe);
  if (timeline.muted) {
    return fail(error::Video{"소리를 끈 동영상이라 받아 적을 말이 없어요. 소리를 다시 켜면 받아 "
                             "적을 수 있어요."});
  }
  auto length = library::edited_length(library, id);
  if (!length) return fail(std::move(length).error());
  if (*length > kLongest) {
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.0f", std::nearbyint(static_cast<double>(*length)));
    return fail(error::Video{std::string("받아 적기는 10분까지 돼요. 이 동영상은 ") + seconds +
                             "초예요. 필요한 부분만 남겨 주세요."});
  }
  auto tools = video::ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());
  const fs::path original = asset->path;
  auto info = video::probe(tools->ffprobe, original);
  if (!info) return fail(std::move(info).error());
  // Asked of the original file; a mute made by editing was already caught above from the recipe.
  if (!info->has_audio) return fail(error::Video{"이 동영상에는 소리가 없어요."});
  struct stat file;
  if (::stat(original.c_str(), &file) != 0) return fail(error::io_error(errno, original));
  const std::string key = transcript_key(original, file, timeline.timing, language);
  const fs::path folder = library::renders_file(library, id);
  std::error_code ec;
  // Both the temporary WAV and the cache file are written here. A folder that already exists is
  // not an error.
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));

  // from_cache starts as true and is cleared only after a fresh hearing. The length is given to
  // the tenth: 83.26 becomes 83.3.
  VideoTranscript out{language, {}, std::round(static_cast<double>(*length) * 10) / 10, true};
  const fs::path cache = folder / ("transcript_" + key + ".json");
  std::optional<std::vector<Heard>> heard = read_cache(cache);
  if (!heard) {
    auto fresh = hear(tools->ffmpeg, original, folder, key, timeline.timing, language);
    if (!fresh) return fail(std::move(fresh).error());
    // The WAV began at trim_start, so its times are moved back onto the original: with a trim at
    // 5, words heard from 2.0 to 3.5 become 7.0 to 8.5. This is done before caching so that cached
    // and fresh segments mean the same.
    for (Heard& segment : *fresh) {
      segment.start += timeline.timing.trim_start;
      segment.end += timeline.timing.trim_start;
    }
    // Saved before the segments are moved out of fresh; a cache file that cannot be written fails
    // the call.
    LUMETTO_TRY(library::write_file_replacing(cache, cache_text(*fresh)));
    heard = std::move(*fresh);
    out.from_cache = false;
  }
  // Worked out on each call and not cached, because the speed may have changed while the key
  // stayed the same.
  out.lines = transcribe::subtitle_lines(*heard, timeline.timing, *length);
  return out;
}

json transcript_reply(const VideoTranscript& transcript) {
  json lines = json::array();
  for (const transcribe::SubtitleLine& line : transcript.lines) {
    lines.push_back({{"start", widened(line.start)}, {"end", widened(line.end)},
                     {"text", line.text}});
  }
  json reply = json::object();
  // Decided by the finished lines, not the raw segments, so segments that yield no line also count
  // as nothing heard.
  reply["next"] = transcript.lines.empty() ? kNothingHeard : kCheckLines;
  reply["transcript"] = {{"edited_length_seconds", transcript.edited_length_seconds},
                         {"from_cache", transcript.from_cache},
                         {"language", transcript.language},
                         {"lines", std::move(lines)}};
  return reply;
}

}  // namespace

boost::asio::awaitable<CallAnswer> transcribe_video(ToolCall call, TranscribeVideoArgs args) {
  const server::Handles& handles = call.server.handles();
  // The default language is filled in before the job starts, so leaving it out and naming it
  // outright lead to the same cache key.
  auto job = [library = handles.library, id = std::move(args.asset_id),
              language = args.language.value_or(std::string(kDefaultLanguage))] {
    return transcribe_job(*library, id, language);
  };
  auto transcript = co_await run_blocking(*handles.blocking, std::move(job));
  if (!transcript) co_return text_result(std::move(transcript).error());
  co_return success_result(mcp_encode::reply_text(transcript_reply(*transcript)));
}

}  // namespace lumetto::tools
