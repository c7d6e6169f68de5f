/*
 * Turns a library video into still frames and SDR copies by way of ffprobe and ffmpeg. The file to
 * read is chosen first and then probed itself, because frame reading takes both its output size
 * and its last usable time from that MediaInfo; facts about another file would give wrong sizes or
 * seeks. Copying also needs the raw probe answer, since the stream's colour tags decide the filter
 * chain. Picture sizes pass through one rounding helper that keeps both sides even. No state is
 * kept between calls, and failures travel back as CoreResult errors.
 */
#include "core/video/frames.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/video/probe_detail.h"
#include "core/video/tools_detail.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;

std::uint32_t even_side(double side) {
  double rounded = std::round(side);
  std::uint32_t n = rounded >= 4294967295.0 ? 4294967295u
                                            : static_cast<std::uint32_t>(std::max(0.0, rounded));
  return std::max<std::uint32_t>(n & ~1u, 2);
}

// Fitted inside a box, never enlarged, even sides.
std::pair<std::uint32_t, std::uint32_t> fit_in_box(std::uint32_t width, std::uint32_t height,
                                                   double box_width, double box_height) {
  // The tighter side decides: 4000x3000 in 1920x1080 gives min(1, 0.48, 0.36), so 1440x1080. The
  // max with 1 keeps a zero side from dividing by zero.
  double factor = std::min({1.0, box_width / std::max(width, 1u), box_height / std::max(height, 1u)});
  return {even_side(width * factor), even_side(height * factor)};
}

// How zscale reads the probed colour tags (ffprobe and zscale name them alike).
// Untagged HDR is taken as BT.2020, untagged SDR as BT.709.
std::string zscale_input(const detail::ProbedStream& stream, bool hdr) {
  // Unset, empty and "unknown" tags all take the fallback, so zscale is always told an explicit
  // input colour.
  auto tag = [](const std::optional<std::string>& value, const char* fallback) {
    return value && !value->empty() && *value != "unknown" ? *value : std::string(fallback);
  };
  return "tin=" + tag(stream.color_transfer, "bt709") +
         ":pin=" + tag(stream.color_primaries, hdr ? "bt2020" : "bt709") +
         ":min=" + tag(stream.color_space, hdr ? "bt2020nc" : "bt709");
}

// The two names are PQ and HLG. An unset tag equals neither, so untagged video takes the SDR path.
bool hdr_transfer(const detail::ProbedStream& stream) {
  return stream.color_transfer == "smpte2084" || stream.color_transfer == "arib-std-b67";
}

// A unique, exclusively created sibling of `destination` that ffmpeg then fills.
CoreResult<fs::path> reserve_partial(const fs::path& destination) {
  // For sdr_hd.mp4 this is .sdr_hd.mp4.XXXXXX.partial in the same folder, which keeps the later
  // rename within one file system.
  std::string name = (destination.parent_path() / ("." + destination.filename().string())).string() +
                     ".XXXXXX.partial";
  // The 8 is the length of ".partial" and must change with it; mkstemps writes the unique letters
  // into name in place.
  int fd = ::mkstemps(name.data(), 8);
  if (fd < 0) return fail(error::io_error(errno, destination));
  ::close(fd);
  return fs::path(name);
}

}  // namespace

fs::path sdr_source_path(const fs::path& library_root, std::string_view asset_id,
                         const fs::path& original) {
  fs::path copy = library_root / "renders" / std::string(asset_id) / std::string(kHdCopyName);
  struct stat info;
  if (::stat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return copy;
  return original;
}

CoreResult<OpenedVideo> open_video(const fs::path& library_root, std::string_view asset_id,
                                   const fs::path& original) {
  auto tools = ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());
  fs::path source = sdr_source_path(library_root, asset_id, original);
  // Probes the chosen source, not the original, so that size, length and HDR flag match the file
  // that frames come from.
  auto info = probe(tools->ffprobe, source);
  if (!info) return fail(std::move(info).error());
  return OpenedVideo{*std::move(tools), std::move(source), *std::move(info)};
}

std::pair<std::uint32_t, std::uint32_t> fit_even_size(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t limit) {
  double longer = std::max({width, height, 1u});
  double factor = std::min(1.0, limit / longer);
  return {even_side(width * factor), even_side(height * factor)};
}

CoreResult<render::RgbImage> read_frame(const fs::path& ffmpeg, const fs::path& source,
                                        const MediaInfo& info, std::uint32_t limit,
                                        double seconds) {
  auto [width, height] = fit_even_size(info.width, info.height, limit);
  const double length = static_cast<double>(info.duration_ms) / 1000.0;
  // Stays two frames short of the end, where a seek may find nothing left to decode: 10 s at 30
  // fps gives 9.933. A rate below 1 counts as 1, which also covers zero.
  const double last_safe = std::max(0.0, length - 2.0 / std::max(info.fps, 1.0));
  const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, last_safe);
  const std::size_t bytes = std::size_t{width} * height * 3;
  const double tries[] = {clamped, clamped - 0.5, 0.0};
  for (int i = 0; i < 3; ++i) {
    const double at = std::max(0.0, tries[i]);
    std::vector<std::string> args;
    // Placed before -i, the time and the format whitelist apply to the input, so ffmpeg seeks
    // there instead of decoding everything up to it.
    push_args(args, "-v", "error", "-ss", detail::fixed(at, 3));
    push_args(args, "-format_whitelist", detail::kSourceFormats);
    push_args(args, "-i", path_arg(source), "-frames:v", "1");
    push_args(args, "-vf",
              "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic");
    push_args(args, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1");
    auto output = run_ffmpeg(ffmpeg, args);
    if (!output) return fail(std::move(output).error());
    // A run can succeed without delivering a frame; too few bytes therefore mean "try earlier",
    // while a failed run has already returned above.
    if (output->size() >= bytes) {
      render::RgbImage frame(width, height);
      std::copy_n(output->data(), bytes, frame.pixels.data());
      return frame;
    }
    // Any later try would be clamped to the same 0.
    if (at == 0.0) break;
  }
  return fail(error::Video{"could not read a frame at " + detail::fixed(clamped, 1) + "s from " +
                           error::lossy_utf8(source.native())});
}

CoreResult<void> make_sdr_copy(const fs::path& source, const fs::path& destination, bool uhd,
                               std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(error::io_error(ec.value(), destination.parent_path()));
  auto tools = ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());
  auto answer = detail::run_probe(tools->ffprobe, source);
  if (!answer) return fail(std::move(answer).error());
  auto info = detail::reduce(*answer, source);
  if (!info) return fail(std::move(info).error());
  // Relies on reduce having accepted the answer just before, so keep this order.
  const detail::ProbedStream& stream = *detail::video_stream(*answer);

  // Frames reach the filters already turned upright, so the box follows the shown sides.
  const bool landscape = info->width >= info->height;
  const double long_side = uhd ? 3840 : 1920, short_side = uhd ? 2160 : 1080;
  auto [width, height] = fit_in_box(info->width, info->height, landscape ? long_side : short_side,
                                    landscape ? short_side : long_side);
  const std::string size = "w=" + std::to_string(width) + ":h=" + std::to_string(height);
  std::string filters;
  // Tone mapping needs linear light in floating point, so HDR goes to linear, to BT.709 primaries,
  // through mobius, and only then to the BT.709 curve and 8 bits. SDR needs a single conversion.
  if (hdr_transfer(stream)) {
    filters = "zscale=" + size + ":" + zscale_input(stream, true) +
              ":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=mobius:desat=0,"
              "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  } else {
    filters = "zscale=" + size + ":" + zscale_input(stream, false) +
              ":t=bt709:p=bt709:m=bt709:r=tv,format=yuv420p";
  }

  auto partial = reserve_partial(destination);
  if (!partial) return fail(std::move(partial).error());
  std::vector<std::string> args;
  // The reserved file already exists, hence -y.
  push_args(args, "-v", "error", "-y", "-format_whitelist", detail::kSourceFormats);
  // The trailing question mark makes sound optional, so silent clips still convert.
  push_args(args, "-i", path_arg(source), "-map", "0:v:0", "-map", "0:a:0?");
  push_args(args, "-vf", filters, "-c:v", "libx264", "-preset", detail::kX264Preset);
  push_args(args, "-crf", "18", "-pix_fmt", "yuv420p");
  push_args(args, "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709");
  // The .partial ending tells ffmpeg no container, so mp4 is named outright.
  push_args(args, "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4", path_arg(*partial));
  auto made = run_ffmpeg(tools->ffmpeg, args, std::move(stop));
  struct stat written;
  // A clean exit with an empty or absent output counts as a failure, before the rename could
  // publish it.
  if (made && (::stat(partial->c_str(), &written) != 0 || !S_ISREG(written.st_mode) ||
               written.st_size == 0)) {
    made = fail(error::Video{"ffmpeg failed: no reason given"});
  }
  if (made && ::rename(partial->c_str(), destination.c_str()) != 0) {
    made = fail(error::io_error(errno, destination));
  }
  if (!made) {
    // The removal's own error is dropped so that the caller gets the first one.
    fs::remove(*partial, ec);
    return fail(std::move(made).error());
  }
  return {};
}

bool is_video_file(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // A leading dot alone marks a hidden name, not an extension: ".mov" is refused, ".hidden.mov"
  // accepted.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "mov" || extension == "mp4" || extension == "m4v";
}

}  // namespace lumetto::video
