#include "core/video/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/edit/render/geometry.h"
#include "core/edit/render/render_recipe.h"
#include "core/video/frames.h"
#include "core/video/probe.h"
#include "core/video/tools.h"
#include "core/video/tools_detail.h"

namespace lumetto::video {

namespace fs = std::filesystem;

namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr std::uint64_t kMinBitrate = 1000;

// Shortest digits that read back as the same double: 30 as "30", 1.1f as "1.100000023841858".
std::string shortest(double x) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, x);
  return std::string(text, end);
}

// Larger pipes let decoder, look and encoder run ahead of one another by a frame or so.
void widen_pipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes); }

CoreResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error::io_error(errno));
    if (n == 0) return fail(IoError{0, "the encoder took no bytes"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A streamed ffmpeg with its standard-error reader; every way out kills, reaps and joins.
struct Stage {
  ChildProcess child;
  process::ReaderThread reader;
  bool joined = false;

  explicit Stage(ChildProcess started)
      : child(std::move(started)), reader(spawn_stderr_reader(child)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    if (joined) return;
    kill_and_reap(child);
    reader.join();
  }
  std::string join() {
    joined = true;
    return output_or_empty(reader.join());
  }
};

CoreResult<ChildProcess> start_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args,
                                      process::Stream in, process::Stream out) {
  process::Command command;
  command.program = ffmpeg;
  command.args = std::move(args);
  command.stdin_stream = in;
  command.stdout_stream = out;
  command.stderr_stream = process::Stream::Pipe;
  command.own_group = true;
  auto child = ChildProcess::start(command);
  if (!child) return fail(std::move(child).error());
  return std::move(*child);
}

CoreError cancelled() { return error::Video{"cancelled"}; }

}  // namespace

RenderPlan plan_from_ops(std::span<const edit::EditOp> ops) {
  RenderPlan plan;
  for (const edit::EditOp& op : ops) {
    if (const auto* trim = op.get_if<edit::EditOp::Trim>()) {
      plan.start = static_cast<double>(trim->start);
      plan.end = trim->end ? std::optional<double>(static_cast<double>(*trim->end)) : std::nullopt;
    } else if (const auto* speed = op.get_if<edit::EditOp::Speed>()) {
      plan.speed = static_cast<double>(speed->factor);
    } else if (const auto* mute = op.get_if<edit::EditOp::Mute>()) {
      plan.keep_sound = !mute->on;
    }
  }
  return plan;
}

double output_fps(double fps_cap, double source_fps) {
  return std::min(std::clamp(fps_cap, 1.0, 60.0), std::max(source_fps, 1.0));
}

double kept_seconds(const RenderPlan& plan, std::uint64_t duration_ms) {
  const double length = static_cast<double>(duration_ms) / 1000.0;
  const double end = plan.end ? std::min(*plan.end, length) : length;
  return std::max(end - plan.start, 0.0);
}

std::uint64_t edited_frame_count(const RenderPlan& plan, std::uint64_t duration_ms,
                                 double source_fps) {
  const double frames =
      kept_seconds(plan, duration_ms) / plan.speed * output_fps(plan.fps_cap, source_fps);
  return static_cast<std::uint64_t>(std::ceil(frames));
}

std::string atempo_filter(double speed) {
  std::vector<double> factors;
  while (speed > 2) {
    factors.push_back(2);
    speed /= 2;
  }
  while (speed < 0.5) {
    factors.push_back(0.5);
    speed *= 2;
  }
  factors.push_back(speed);
  std::string text;
  for (double f : factors) {
    if (!text.empty()) text += ',';
    text += "atempo=" + detail::fixed(f, 6);
  }
  return text;
}

CoreResult<bool> read_exact_frame(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error::io_error(errno));
    if (n == 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

render::RgbImage render_frame_look(const render::RgbImage& frame, const edit::Recipe& recipe,
                                   std::uint32_t full_width, std::uint32_t frame_number,
                                   float seconds) {
  render::RgbImage edited = geometry::apply_geometry(frame, recipe.ops);
  const float scale =
      static_cast<float>(edited.width) / static_cast<float>(std::max<std::uint32_t>(full_width, 1));
  return render::render_recipe(std::move(edited), recipe, frame_number, seconds,
                               render::RenderMasks{}, scale);
}

render::RgbImage look_even_frame(const render::RgbImage& frame, FrameLook& look) {
  const float seconds =
      static_cast<float>(look.frame_number) / static_cast<float>(look.fps);
  render::RgbImage image =
      render_frame_look(frame, look.recipe, look.full_width, look.frame_number, seconds);
  ++look.frame_number;
  const auto even = [](std::uint32_t side) {
    return std::min(std::max<std::uint32_t>(side & ~1u, 2), side);
  };
  const std::uint32_t width = even(image.width), height = even(image.height);
  if (width == image.width && height == image.height) return image;
  render::RgbImage cut(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(cut.row(y), image.row(y), std::size_t{width} * 3);
  }
  return cut;
}

Result<void, PumpFailure> pump_frames(int decoder_out, int encoder_in, render::RgbImage pending,
                                      render::RgbImage& decoded, FrameLook& look,
                                      std::uint64_t expected, const RenderProgress& progress) {
  const std::uint32_t width = pending.width, height = pending.height;
  std::uint64_t written = 0;
  for (;;) {
    if (pending.width != width || pending.height != height) {
      return fail(PumpFailure{error::Video{"a processed frame changed size"}, false});
    }
    if (auto wrote = write_all(encoder_in, pending.pixels); !wrote) {
      return fail(PumpFailure{std::move(wrote).error(), true});
    }
    ++written;
    if (progress) progress(written, std::max(expected, written));
    auto more = read_exact_frame(decoder_out, decoded.pixels);
    if (!more) return fail(PumpFailure{std::move(more).error(), false});
    if (!*more) return {};
    pending = look_even_frame(decoded, look);
  }
}

CoreResult<void> render_video(const fs::path& library_root, const VideoAsset& asset,
                              const edit::Recipe& recipe, const fs::path& output,
                              std::uint32_t limit, bool full_quality,
                              const RenderProgress& progress, std::stop_token stop) {
  RenderPlan plan = plan_from_ops(recipe.ops);

  auto tools = ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());

  fs::path source = sdr_source_path(library_root, asset.id, asset.original);
  if (full_quality && source.filename() == kHdCopyName) {
    fs::path uhd = source.parent_path() / kUhdCopyName;
    std::error_code ec;
    if (!fs::is_regular_file(uhd, ec)) {
      LUMETTO_TRY(make_sdr_copy(asset.original, uhd, true, stop));
    }
    source = std::move(uhd);
  }

  auto info = probe(tools->ffprobe, source);
  if (!info) return fail(std::move(info).error());

  std::tie(plan.width, plan.height) = fit_even_size(info->width, info->height, limit);

  const geometry::Geometry geometry = geometry::fold_geometry(recipe.ops);
  const bool turned = geometry.quarter_turns % 2 == 1;
  const geometry::Window full = geometry::crop_rect(geometry, turned ? asset.height : asset.width,
                                                    turned ? asset.width : asset.height);

  const double fps = output_fps(plan.fps_cap, info->fps);

  if (fs::path folder = output.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(error::io_error(ec.value(), folder));
  }

  if (plan.speed < 0.25 || plan.speed > 4) {
    return fail(error::Video{"speed must be between 0.25 and 4, got " + shortest(plan.speed)});
  }
  const double kept = kept_seconds(plan, info->duration_ms);
  if (!(kept > 0)) return fail(error::Video{"nothing is left of the video to keep"});
  const std::uint64_t expected = edited_frame_count(plan, info->duration_ms, info->fps);

  std::vector<std::string> decode_args;
  push_args(decode_args, "-v", "error", "-ss", detail::fixed(plan.start, 3), "-t",
            detail::fixed(kept, 3), "-format_whitelist", detail::kSourceFormats, "-i",
            path_arg(source), "-an", "-vf",
            "setpts=PTS/" + shortest(plan.speed) + ",fps=" + shortest(fps) + ",scale=" +
                std::to_string(plan.width) + ":" + std::to_string(plan.height) +
                ":flags=bicubic",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1");
  auto decoder_child =
      start_ffmpeg(tools->ffmpeg, std::move(decode_args), process::Stream::Null,
                   process::Stream::Pipe);
  if (!decoder_child) return fail(std::move(decoder_child).error());
  Stage decoder(std::move(*decoder_child));
  process::UniqueFd decoder_out = std::move(decoder.child.stdout_pipe());
  widen_pipe(decoder_out.get());
  // A stop kills the children; a blocked read or write then returns. The callbacks end
  // before any child is reaped.
  std::optional<std::stop_callback<std::function<void()>>> stop_decoder;
  stop_decoder.emplace(stop, [&child = decoder.child] { child.kill(); });

  FrameLook look{recipe, std::max<std::uint32_t>(full.width, 1), fps};
  render::RgbImage decoded(plan.width, plan.height);
  auto first = read_exact_frame(decoder_out.get(), decoded.pixels);
  if (!first) return fail(std::move(first).error());
  if (!*first) {
    decoder_out.reset();
    stop_decoder.reset();
    (void)decoder.child.wait();
    std::string diagnostics = decoder.join();
    if (stop.stop_requested()) return fail(cancelled());
    return fail(error::Video{tool_failed("ffmpeg", diagnostics)});
  }
  render::RgbImage pending = look_even_frame(decoded, look);
  if (pending.width % 2 != 0 || pending.height % 2 != 0) {
    return fail(error::Video{"frames must have even sizes, got " + std::to_string(pending.width) +
                             "x" + std::to_string(pending.height)});
  }

  std::vector<std::string> encode_args;
  push_args(encode_args, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
            std::to_string(pending.width) + "x" + std::to_string(pending.height), "-framerate",
            shortest(fps), "-i", "pipe:0");
  if (plan.keep_sound && info->has_audio) {
    push_args(encode_args, "-ss", detail::fixed(plan.start, 3), "-t", detail::fixed(kept, 3),
              "-format_whitelist", detail::kSourceFormats, "-i", path_arg(source), "-map", "0:v",
              "-map", "1:a:0", "-af", atempo_filter(plan.speed), "-c:a", "aac", "-b:a", "160k");
  } else {
    push_args(encode_args, "-map", "0:v");
  }
  // libx264 counts in kbit/s: below 1000 it would get 0 and refuse to open (tiny, slow clips).
  const std::uint64_t bitrate = std::max<std::uint64_t>(
      plan.bitrate.value_or(static_cast<std::uint64_t>(static_cast<double>(pending.width) *
                                                       pending.height * fps * 0.12)),
      kMinBitrate);
  push_args(encode_args, "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
            "-c:v", "libx264", "-preset", detail::kX264Preset, "-b:v", std::to_string(bitrate),
            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-bsf:v",
            "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1",
            "-movflags", "+faststart", "-shortest", path_arg(output));
  auto encoder_child = start_ffmpeg(tools->ffmpeg, std::move(encode_args), process::Stream::Pipe,
                                    process::Stream::Null);
  if (!encoder_child) return fail(std::move(encoder_child).error());
  Stage encoder(std::move(*encoder_child));
  process::UniqueFd encoder_in = std::move(encoder.child.stdin_pipe());
  widen_pipe(encoder_in.get());
  std::optional<std::stop_callback<std::function<void()>>> stop_encoder;
  stop_encoder.emplace(stop, [&child = encoder.child] { child.kill(); });

  auto pumped = pump_frames(decoder_out.get(), encoder_in.get(), std::move(pending), decoded, look,
                            expected, progress);
  encoder_in.reset();
  decoder_out.reset();
  stop_decoder.reset();
  stop_encoder.reset();
  if (!pumped) {
    decoder.child.kill();
    encoder.child.kill();
  }
  auto decoded_status = decoder.child.wait();
  auto encoded_status = encoder.child.wait();
  std::string decoder_diagnostics = decoder.join();
  std::string encoder_diagnostics = encoder.join();
  if (!decoded_status) return fail(std::move(decoded_status).error());
  if (!encoded_status) return fail(std::move(encoded_status).error());

  if (stop.stop_requested()) return fail(cancelled());
  if (!pumped && pumped.error().while_writing) {
    return fail(error::Video{tool_failed("ffmpeg", encoder_diagnostics)});
  }
  if (!pumped) return fail(std::move(pumped).error().error);
  if (!decoded_status->success()) return fail(error::Video{tool_failed("ffmpeg", decoder_diagnostics)});
  if (!encoded_status->success()) return fail(error::Video{tool_failed("ffmpeg", encoder_diagnostics)});
  return {};
}

}  // namespace lumetto::video
