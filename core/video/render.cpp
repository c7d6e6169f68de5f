#include "core/video/render.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/edit/render/buffers.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/render_recipe.h"
#include "core/video/frames.h"
#include "core/video/probe.h"
#include "core/video/tools.h"
#include "core/video/tools_detail.h"

extern char** environ;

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

bool is_pipe(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// Frames passed unchanged go from the decoder's pipe to the encoder's inside the kernel,
// never copied through this process. Only whole frames are counted; a frame cut short by a
// dying decoder reaches the encoder part-way, and the decoder's failure is the outcome.
Result<void, PumpFailure> splice_frames(int decoder_out, int encoder_in, const YuvImage& first,
                                        std::uint64_t expected, const RenderProgress& progress) {
  std::uint64_t written = 0;
  const auto count = [&] {
    ++written;
    if (progress) progress(written, std::max(expected, written));
  };
  if (auto wrote = write_all(encoder_in, first.bytes); !wrote) {
    return fail(PumpFailure{std::move(wrote).error(), true});
  }
  count();
  const std::size_t frame_bytes = first.bytes.size();
  for (std::size_t left = frame_bytes;;) {
    const ssize_t n = ::splice(decoder_out, nullptr, encoder_in, nullptr, left, SPLICE_F_MOVE);
    const int code = n < 0 ? errno : 0;
    if (code == EINTR) continue;
    if (code == EAGAIN) {  // ends opened non-blocking: wait for bytes, then for room
      pollfd in{decoder_out, POLLIN, 0}, out{encoder_in, POLLOUT, 0};
      (void)::poll(&in, 1, -1);
      (void)::poll(&out, 1, -1);
      continue;
    }
    if (n < 0) return fail(PumpFailure{error::io_error(code), code == EPIPE});
    if (n == 0) return {};
    left -= static_cast<std::size_t>(n);
    if (left == 0) {
      count();
      left = frame_bytes;
    }
  }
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

// The caller's environment with fixed malloc thresholds for glibc. The encoder's raw input
// packets and x264's frame buffers are megabytes each; with glibc's sliding thresholds the
// freed heap tops are handed back and faulted in again all through the render (about 1 s of
// system time in a 10 s 1080p encode). The heap is asked for huge pages too: the frame
// pools are zeroed page by page when first used, and a fault costs dearly in a virtual
// machine. The caller's own tunables come last, so they win.
std::vector<std::string> child_environment() {
  constexpr std::string_view kKey = "GLIBC_TUNABLES=";
  std::string tunables =
      std::string(kKey) +
      "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:"
      "glibc.malloc.hugetlb=1";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kKey)) {
      tunables += ':';
      tunables += text.substr(kKey.size());
    } else {
      entries.emplace_back(text);
    }
  }
  entries.push_back(std::move(tunables));
  return entries;
}

CoreError cancelled() { return error::Video{"cancelled"}; }

}  // namespace

CoreResult<ChildProcess> start_stream_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args,
                                             process::Stream in, process::Stream out) {
  process::Command command;
  command.program = ffmpeg;
  command.args = std::move(args);
  command.environment = child_environment();
  command.stdin_stream = in;
  command.stdout_stream = out;
  command.stderr_stream = process::Stream::Pipe;
  command.own_group = true;
  auto child = ChildProcess::start(command);
  if (!child) return fail(std::move(child).error());
  if (child->stdin_pipe()) widen_pipe(child->stdin_pipe().get());
  if (child->stdout_pipe()) widen_pipe(child->stdout_pipe().get());
  return std::move(*child);
}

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

render::RgbImage render_frame_look(render::RgbImage frame, const edit::Recipe& recipe,
                                   std::uint32_t full_width, std::uint32_t frame_number,
                                   float seconds) {
  const geometry::Geometry geometry = geometry::fold_geometry(recipe.ops);
  render::RgbImage edited =
      geometry.is_identity() ? std::move(frame) : geometry::apply_geometry(frame, geometry);
  const float scale =
      static_cast<float>(edited.width) / static_cast<float>(std::max<std::uint32_t>(full_width, 1));
  return render::render_recipe(std::move(edited), recipe, frame_number, seconds,
                               render::RenderMasks{}, scale);
}

namespace {

// A side of a looked frame as it is cut: lowest bit cleared, at least 2, never grown.
std::uint32_t even_side(std::uint32_t side) {
  return std::min(std::max<std::uint32_t>(side & ~1u, 2), side);
}

// The size of a width x height decoded frame once made ready, known before any frame is.
geometry::Size ready_size(const edit::Recipe& recipe, const geometry::Geometry& geometry,
                          std::uint32_t width, std::uint32_t height) {
  if (!has_look(recipe)) return {width, height};
  const geometry::Size edited = geometry.is_identity()
                                    ? geometry::Size{width, height}
                                    : geometry::edited_size(geometry, width, height);
  return {even_side(edited.width), even_side(edited.height)};
}

// The look of frame `number` of the stream, cut from the top left to even sides.
render::RgbImage even_look(render::RgbImage frame, const FrameLook& look, std::uint32_t number) {
  const float seconds = static_cast<float>(number) / static_cast<float>(look.fps);
  render::RgbImage image =
      render_frame_look(std::move(frame), look.recipe, look.full_width, number, seconds);
  const std::uint32_t width = even_side(image.width), height = even_side(image.height);
  if (width == image.width && height == image.height) return image;
  render::RgbImage cut(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(cut.row(y), image.row(y), std::size_t{width} * 3);
  }
  return cut;
}

// A decoded frame made ready for the encoder as frame `number` of the stream.
void make_ready(StreamFrame& frame, YuvMatrix matrix, const FrameLook& look,
                std::uint32_t number) {
  const bool looked = has_look(look.recipe);
  frame.passed = !looked && matrix == YuvMatrix::Bt709;
  if (frame.passed) return;
  const YuvImage& decoded = frame.decoded;
  if (!looked) {
    if (frame.encoded.width != decoded.width || frame.encoded.height != decoded.height) {
      frame.encoded = YuvImage(decoded.width, decoded.height);
    }
    return yuv_to_yuv709(decoded, matrix, frame.encoded);
  }
  if (frame.rgb.width != decoded.width || frame.rgb.height != decoded.height) {
    frame.rgb.width = decoded.width;
    frame.rgb.height = decoded.height;
    frame.rgb.pixels =
        render::zeroed_buffer<std::uint8_t>(std::size_t{decoded.width} * decoded.height * 3);
  }
  yuv_to_rgb(decoded, matrix, frame.rgb);
  // The look works on the frame's RGB buffer, which comes back for the next frame unless the
  // look changed its size.
  frame.rgb = even_look(std::move(frame.rgb), look, number);
  const render::RgbImage& ready = frame.rgb;
  if (frame.encoded.width != ready.width || frame.encoded.height != ready.height) {
    frame.encoded = YuvImage(ready.width, ready.height);
  }
  rgb_to_yuv709(ready, frame.encoded);
}

// Frames in flight between decoder and encoder: one being read, some being made ready,
// one being written. Looked frames take longer to make ready: with only four in flight, the
// encoder waited for them.
std::size_t frames_in_flight(const edit::Recipe& recipe) { return has_look(recipe) ? 6 : 4; }

// A place in the ring of frames in flight; place i holds frames i, i + n, i + 2n, ... in turn.
struct Slot {
  enum class State { Free, Read, Ready };
  StreamFrame stream;
  std::uint32_t number = 0;
  State state = State::Free;
  std::condition_variable changed;
};

}  // namespace

render::RgbImage look_even_frame(const render::RgbImage& frame, FrameLook& look) {
  return even_look(frame, look, look.frame_number++);
}

bool has_look(const edit::Recipe& recipe) {
  return std::any_of(recipe.ops.begin(), recipe.ops.end(), [](const edit::EditOp& op) {
    return !op.get_if<edit::EditOp::Trim>() && !op.get_if<edit::EditOp::Speed>() &&
           !op.get_if<edit::EditOp::Mute>();
  });
}

void encode_ready(StreamFrame& frame, YuvMatrix matrix, FrameLook& look) {
  make_ready(frame, matrix, look, look.frame_number++);
}

Result<void, PumpFailure> pump_frames(int decoder_out, int encoder_in, StreamFrame pending,
                                      YuvMatrix matrix, FrameLook& look, std::uint64_t expected,
                                      const RenderProgress& progress) {
  if (pending.passed && is_pipe(decoder_out) && is_pipe(encoder_in)) {
    return splice_frames(decoder_out, encoder_in, pending.decoded, expected, progress);
  }
  const std::uint32_t width = pending.output().width, height = pending.output().height;
  const std::uint32_t decoded_width = pending.decoded.width;
  const std::uint32_t decoded_height = pending.decoded.height;
  const std::size_t in_flight = frames_in_flight(look.recipe);
  std::vector<Slot> slots(in_flight);
  for (std::size_t i = 1; i < in_flight; ++i) {
    slots[i].stream.decoded = YuvImage(decoded_width, decoded_height);
  }
  slots[0].stream = std::move(pending);
  slots[0].state = Slot::State::Ready;

  std::mutex lock;
  std::uint64_t frames_read = 1;  // the pending frame
  bool reading_done = false;
  std::optional<PumpFailure> failure;
  std::atomic<bool> failed = false;
  const auto fail_with = [&](PumpFailure f) {
    std::lock_guard hold(lock);
    if (!failure) failure = std::move(f);
    failed = true;
  };
  const auto set_state = [&](Slot& slot, Slot::State state) {
    {
      std::lock_guard hold(lock);
      slot.state = state;
    }
    slot.changed.notify_all();
  };

  // Reads stay in stream order: a place is refilled once its last frame has been written.
  const auto read_frames = [&] {
    for (std::uint64_t i = 1;; ++i) {
      Slot& slot = slots[i % in_flight];
      {
        std::unique_lock hold(lock);
        slot.changed.wait(hold, [&] { return slot.state == Slot::State::Free; });
      }
      if (failed) break;
      auto more = read_exact_frame(decoder_out, slot.stream.decoded.bytes);
      if (!more) fail_with(PumpFailure{std::move(more).error(), false});
      if (!more || !*more) break;
      slot.number = look.frame_number++;
      {
        std::lock_guard hold(lock);
        slot.state = Slot::State::Read;
        ++frames_read;
      }
      slot.changed.notify_all();
    }
    {
      std::lock_guard hold(lock);
      reading_done = true;
    }
    for (Slot& slot : slots) slot.changed.notify_all();
  };

  // One thread per place makes its frames ready, each in an arena of its own: the frames in
  // flight keep the cores busy, where splitting every frame over the shared pool left its
  // idle threads spinning at each join, taking processor time from the encoder.
  const auto make_frames_ready = [&](Slot& slot) {
    render::run_alone([&] {
      for (;;) {
        {
          std::unique_lock hold(lock);
          slot.changed.wait(hold, [&] { return slot.state == Slot::State::Read || reading_done; });
          if (slot.state != Slot::State::Read) return;
        }
        // An exception would end the program on this thread: it becomes the render's failure.
        if (!failed) {
          try {
            make_ready(slot.stream, matrix, look, slot.number);
          } catch (const std::bad_alloc&) {
            fail_with(PumpFailure{error::Video{"not enough memory to render a frame"}, false});
          }
        }
        set_state(slot, Slot::State::Ready);
      }
    });
  };

  std::uint64_t written = 0;
  const auto write_frame = [&](const YuvImage& image) {
    if (image.width != width || image.height != height) {
      return fail_with(PumpFailure{error::Video{"a processed frame changed size"}, false});
    }
    if (auto wrote = write_all(encoder_in, image.bytes); !wrote) {
      return fail_with(PumpFailure{std::move(wrote).error(), true});
    }
    ++written;
    if (progress) progress(written, std::max(expected, written));
  };

  {
    std::vector<std::jthread> threads;
    threads.emplace_back(read_frames);
    for (Slot& slot : slots) threads.emplace_back(make_frames_ready, std::ref(slot));
    // Writing stays in stream order too, on the calling thread.
    for (std::uint64_t i = 0;; ++i) {
      Slot& slot = slots[i % in_flight];
      {
        std::unique_lock hold(lock);
        slot.changed.wait(hold, [&] {
          return slot.state == Slot::State::Ready || (reading_done && i >= frames_read);
        });
        if (slot.state != Slot::State::Ready) break;
      }
      if (!failed) write_frame(slot.stream.output());
      set_state(slot, Slot::State::Free);
    }
  }
  if (failure) return fail(std::move(*failure));
  return {};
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

  const YuvMatrix matrix = decoded_matrix(info->color_space);
  std::vector<std::string> decode_args;
  push_args(decode_args, "-v", "error", "-threads", std::to_string(kDecoderThreads), "-ss",
            detail::fixed(plan.start, 3), "-t", detail::fixed(kept, 3), "-format_whitelist",
            detail::kSourceFormats, "-i", path_arg(source), "-an", "-vf",
            "setpts=PTS/" + shortest(plan.speed) + ",fps=" + shortest(fps) + ",scale=" +
                std::to_string(plan.width) + ":" + std::to_string(plan.height) +
                ":flags=bicubic:out_range=tv:out_color_matrix=" +
                (matrix == YuvMatrix::Bt709 ? "bt709" : "bt601"),
            "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1");
  auto decoder_child =
      start_stream_ffmpeg(tools->ffmpeg, std::move(decode_args), process::Stream::Null,
                          process::Stream::Pipe);
  if (!decoder_child) return fail(std::move(decoder_child).error());
  Stage decoder(std::move(*decoder_child));
  process::UniqueFd decoder_out = std::move(decoder.child.stdout_pipe());
  // A stop kills the children; a blocked read or write then returns. The callbacks end
  // before any child is reaped.
  std::optional<std::stop_callback<std::function<void()>>> stop_decoder;
  stop_decoder.emplace(stop, [&child = decoder.child] { child.kill(); });

  // Each ffmpeg takes a good part of a second to load, so the encoder starts beside the
  // decoder at the size the first frame is foreseen to have; a first frame of another size
  // gets an encoder of its own. An encoder that fails to start now is started again below.
  const auto start_encoder = [&](std::uint32_t out_width, std::uint32_t out_height) {
    std::vector<std::string> encode_args;
    push_args(encode_args, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
              std::to_string(out_width) + "x" + std::to_string(out_height), "-framerate",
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
        plan.bitrate.value_or(
            static_cast<std::uint64_t>(static_cast<double>(out_width) * out_height * fps * 0.12)),
        kMinBitrate);
    push_args(encode_args, "-c:v", "libx264", "-preset", detail::kX264Preset, "-b:v",
              std::to_string(bitrate), "-color_primaries", "bt709", "-color_trc", "bt709",
              "-colorspace", "bt709", "-color_range", "tv", "-bsf:v",
              "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1",
              "-movflags", "+faststart", "-shortest", path_arg(output));
    // x264 keeps its own thread count: the look's threads sleep between frames, so fewer
    // encoder threads only leave cores idle.
    return start_stream_ffmpeg(tools->ffmpeg, std::move(encode_args), process::Stream::Pipe,
                               process::Stream::Null);
  };
  std::optional<Stage> encoder;
  geometry::Size encoder_size;
  process::UniqueFd encoder_in;
  std::optional<std::stop_callback<std::function<void()>>> stop_encoder;
  const auto take_encoder = [&](ChildProcess child, geometry::Size size) {
    encoder.emplace(std::move(child));
    encoder_size = size;
    encoder_in = std::move(encoder->child.stdin_pipe());
    stop_encoder.emplace(stop, [&child = encoder->child] { child.kill(); });
  };
  const auto drop_encoder = [&] {
    stop_encoder.reset();
    encoder_in.reset();
    encoder.reset();
  };
  if (const geometry::Size foreseen = ready_size(recipe, geometry, plan.width, plan.height);
      foreseen.width % 2 == 0 && foreseen.height % 2 == 0) {
    if (auto early = start_encoder(foreseen.width, foreseen.height)) {
      take_encoder(std::move(*early), foreseen);
    }
  }

  FrameLook look{recipe, std::max<std::uint32_t>(full.width, 1), fps};
  StreamFrame pending;
  pending.decoded = YuvImage(plan.width, plan.height);
  auto first = read_exact_frame(decoder_out.get(), pending.decoded.bytes);
  if (!first) return fail(std::move(first).error());
  if (!*first) {
    decoder_out.reset();
    stop_decoder.reset();
    (void)decoder.child.wait();
    std::string diagnostics = decoder.join();
    if (stop.stop_requested()) return fail(cancelled());
    return fail(error::Video{tool_failed("ffmpeg", diagnostics)});
  }
  encode_ready(pending, matrix, look);
  const std::uint32_t out_width = pending.output().width, out_height = pending.output().height;
  if (out_width % 2 != 0 || out_height % 2 != 0) {
    return fail(error::Video{"frames must have even sizes, got " + std::to_string(out_width) +
                             "x" + std::to_string(out_height)});
  }
  if (encoder && encoder_size != geometry::Size{out_width, out_height}) drop_encoder();
  if (!encoder) {
    auto encoder_child = start_encoder(out_width, out_height);
    if (!encoder_child) return fail(std::move(encoder_child).error());
    take_encoder(std::move(*encoder_child), {out_width, out_height});
  }

  auto pumped = pump_frames(decoder_out.get(), encoder_in.get(), std::move(pending), matrix, look,
                            expected, progress);
  encoder_in.reset();
  decoder_out.reset();
  stop_decoder.reset();
  stop_encoder.reset();
  if (!pumped) {
    decoder.child.kill();
    encoder->child.kill();
  }
  auto decoded_status = decoder.child.wait();
  auto encoded_status = encoder->child.wait();
  std::string decoder_diagnostics = decoder.join();
  std::string encoder_diagnostics = encoder->join();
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
