// Rendering an edited video: ffmpeg decodes to raw 4:2:0 frames, the render pipeline gives
// each frame the recipe's look in RGB, and a second ffmpeg encodes H.264. The post-video
// export runs the same pipeline pieces with a plan of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/video/tools.h"
#include "core/video/yuv.h"

namespace lumetto::video {

struct RenderPlan {
  double start = 0;                      // trim start, seconds of the source
  std::optional<double> end;             // trim end; none: the end of the video
  double speed = 1;                      // 0.25..4
  double fps_cap = 60;
  std::uint32_t width = 0, height = 0;   // decode size
  std::optional<std::uint64_t> bitrate;  // none: 0.12 bits per pixel per frame
  bool keep_sound = true;
};

// The video asset as stored: its id, original file and upright stored size.
struct VideoAsset {
  std::string id;
  std::filesystem::path original;
  std::uint32_t width = 0, height = 0;
};

// (frames written, frames expected), after each written frame.
using RenderProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Trim, speed and mute of a recipe's ops, the last of each kind counting.
RenderPlan plan_from_ops(std::span<const edit::EditOp> ops);
// The cap clamped to 1..60, but no more than the source rate raised to at least 1.
double output_fps(double fps_cap, double source_fps);
// Seconds of the source the plan keeps, never below 0.
double kept_seconds(const RenderPlan& plan, std::uint64_t duration_ms);
std::uint64_t edited_frame_count(const RenderPlan& plan, std::uint64_t duration_ms,
                                 double source_fps);
// Chained atempo stages, each within 0.5..2: "atempo=2.000000,atempo=1.500000" for 3.
std::string atempo_filter(double speed);

// Two decoding threads outrun any encoder; a decoder left to count the processors starts one
// a core and crowds out the frames' own work.
inline constexpr int kDecoderThreads = 2;

// An ffmpeg of a streamed render (decoder or encoder): its own process group, standard error
// a pipe, glibc's malloc thresholds fixed and huge pages asked for, and its piped standard
// input and output widened, so that it and this process run ahead of one another by a frame.
CoreResult<ChildProcess> start_stream_ffmpeg(const std::filesystem::path& ffmpeg,
                                             std::vector<std::string> args, process::Stream in,
                                             process::Stream out);

// Fills the buffer from the pipe: true when full, false when the stream ended first.
CoreResult<bool> read_exact_frame(int fd, std::span<std::uint8_t> buffer);

// The look of one frame: the recipe's geometry, then the render pipeline with the frame
// number as grain seed, no masks and `seconds` on the edited timeline. Without geometry the
// frame's own buffer is worked on and given back.
render::RgbImage render_frame_look(render::RgbImage frame, const edit::Recipe& recipe,
                                   std::uint32_t full_width, std::uint32_t frame_number,
                                   float seconds);

// The running look of a stream of frames.
struct FrameLook {
  const edit::Recipe& recipe;
  std::uint32_t full_width = 1;
  double fps = 30;
  std::uint32_t frame_number = 0;  // of the next frame
};
// render_frame_look at the running frame number, cut from the top left to even sides.
render::RgbImage look_even_frame(const render::RgbImage& frame, FrameLook& look);

// Whether the recipe changes pixels: ops other than trim, speed and mute.
bool has_look(const edit::Recipe& recipe);

// One frame from decoder to encoder; the buffers are made once and reused for every frame.
struct StreamFrame {
  YuvImage decoded;      // as the decoder gives it
  render::RgbImage rgb;  // `decoded` in RGB, then looked (with a look only)
  YuvImage encoded;      // what the encoder takes, unless `decoded` already is that
  bool passed = false;   // `decoded` is what the encoder takes
  const YuvImage& output() const { return passed ? decoded : encoded; }
};
// A decoded frame ready for the encoder: BT.709 frames without a look pass as decoded, the
// others are given the look of `look_even_frame`. Its first frame gives the output size.
void encode_ready(StreamFrame& frame, YuvMatrix matrix, FrameLook& look);

struct PumpFailure {
  CoreError error;
  bool while_writing = false;  // the encoder stopped taking frames
};
// Writes the pending frame (made ready) and every further decoded one, made ready, to the
// encoder. Frames passed as decoded go from pipe to pipe without a copy in this process.
Result<void, PumpFailure> pump_frames(int decoder_out, int encoder_in, StreamFrame pending,
                                      YuvMatrix matrix, FrameLook& look, std::uint64_t expected,
                                      const RenderProgress& progress);

// The asset with its recipe as an H.264 MP4 at `output`, inside `limit` on the long side;
// `full_quality` reads an HD copy's UHD sibling (made once). A stop kills both ffmpegs and
// fails with `Video` "cancelled". The output is the caller's on failure too.
CoreResult<void> render_video(const std::filesystem::path& library_root, const VideoAsset& asset,
                              const edit::Recipe& recipe, const std::filesystem::path& output,
                              std::uint32_t limit, bool full_quality,
                              const RenderProgress& progress, std::stop_token stop = {});

}  // namespace lumetto::video
