/*
 * Turns a post draft that holds a video into an MP4 and a cover image, then hands them to a file
 * reply, a share, Photos or a web address. The command coroutine checks its arguments and sends
 * the slow work to a pool. There a render is looked up by a key made from its inputs, or made by a
 * decoder and an encoder ffmpeg with this process passing frames between them. The finished render
 * is copied under a free name, the cover is written beside it, and only then is the post marked as
 * prepared. The renders folder is shared between takes, so an unfinished render stays under a
 * partial name until a rename puts it in place.
 */
#include "app/commands/post_video.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/exports.h"
#include "app/commands/share_staging.h"
#include "app/commands/video.h"
#include "base/json/fields.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/stored_file.h"
#include "core/library/versions.h"
#include "core/media/exports.h"
#include "core/publish/destination.h"
#include "core/publish/drafts/post_images.h"
#include "core/sources/apple_photos.h"
#include "core/video/frames.h"
#include "core/video/tools.h"
#include "core/video/yuv.h"
#include "mcp/decode.h"

namespace lumetto::commands {

namespace fs = std::filesystem;

namespace detail {
namespace {
// Guards the override below, which is set by one function and read by another that runs on pool
// threads.
std::mutex max_bytes_mutex;
std::optional<std::uint64_t> max_bytes_override;
}  // namespace
// An empty optional clears the override and brings the spec's own limit back.
void set_post_max_bytes_for_testing(std::optional<std::uint64_t> max_bytes) {
  std::lock_guard lock(max_bytes_mutex);
  max_bytes_override = max_bytes;
}
}  // namespace detail

namespace {

constexpr std::uint32_t kCoverLimit = 1920;
constexpr double kFpsCap = 30;
constexpr std::uint64_t kMinBitrate = 200000;
constexpr std::uint32_t kMinDecodeSide = 64, kMaxDecodeSide = 4096;
// The position of a name found here is cast straight to PostDestination, so this order must stay
// that of the enum.
constexpr std::array<std::string_view, 4> kDestinations = {"apple_photos", "share", "file",
                                                           "compose"};

std::uint64_t max_bytes_of(const publish::VideoSpec& spec) {
  std::lock_guard lock(detail::max_bytes_mutex);
  return detail::max_bytes_override.value_or(spec.max_bytes);
}

std::string f32_text(float x) {
  std::string out;
  json::write_f32(out, x);
  return out;
}
std::string f64_text(double x) {
  std::string out;
  json::write_f64(out, x);
  return out;
}
// Shortest form that reads back as the same double, a whole number without a point: 30, 1.5.
std::string shortest(double x) {
  char buffer[32];
  // For a finite double the loop ends by 17 digits at the latest, as 17 significant digits
  // identify it uniquely. For 1.5, one digit gives "2", which reads back differently, and two give
  // "1.5".
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, x);
    if (std::strtod(buffer, nullptr) == x) break;
  }
  return buffer;
}
// Milliseconds are the finest step that the times given to ffmpeg can carry: 4.0625 goes out as
// 4.062 or 4.063.
std::string fixed3(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", x);
  return buffer;
}

// Part of the render key, so each kind has its own prefix to keep equal numbers apart. The last
// line takes whatever is neither crop nor pad for a blur; with a fourth kind in the variant,
// std::get would throw there.
std::string fit_text(const library::Fit& fit) {
  if (const auto* crop = std::get_if<library::CropFit>(&fit)) {
    return "crop:" + f32_text(crop->focus[0]) + "," + f32_text(crop->focus[1]);
  }
  if (const auto* pad = std::get_if<library::PadFit>(&fit)) {
    return "pad:" + std::to_string(pad->color[0]) + "," + std::to_string(pad->color[1]) + "," +
           std::to_string(pad->color[2]);
  }
  return "blur:" + f32_text(std::get<library::BlurFit>(fit).amount);
}

// Part of the render key, so that a change in a platform's limits leads to a new render and not to
// a file made under the old ones. The safe area's four numbers are joined by semicolons, as the
// comma already separates the fields.
std::string spec_text(const std::optional<publish::VideoSpec>& spec) {
  if (!spec) return "none";
  std::string out = std::string(edit::aspect_ratio_names[std::size_t(spec->default_aspect)]) + "," +
                    std::to_string(spec->long_side) + "," + std::to_string(spec->short_side) +
                    "," + f32_text(spec->max_seconds) + "," + std::to_string(spec->max_bytes) +
                    "," + f64_text(spec->max_fps) + "," + std::to_string(spec->max_bitrate) + ",";
  if (!spec->safe_area) return out + "none";
  for (std::size_t i = 0; i < 4; ++i) out += (i ? ";" : "") + f32_text((*spec->safe_area)[i]);
  return out;
}

// The first 8 bytes of the SHA-256 of the text, as 16 lower-case hex digits.
std::string key_of(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, the high half first: 0xa3 becomes "a3".
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// ---- the two ffmpeg children ----

// A started ffmpeg with its standard-error reader. Every way out kills, reaps and joins it.
struct Stage {
  // Members are initialised in the order of declaration, and the reader is started from the child,
  // so the child must stay first.
  video::ChildProcess child;
  process::ReaderThread reader;
  bool joined = false;

  explicit Stage(video::ChildProcess started)
      : child(std::move(started)), reader(video::spawn_stderr_reader(child)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    // The kill comes before the join: the reader runs until the child's standard error ends, so
    // joining while the child still works could block for as long as it runs.
    if (joined) return;
    video::kill_and_reap(child);
    reader.join();
  }
  // Blocks until standard error ends, so callers wait for the child first. It also turns the
  // destructor's kill off, which leaves reaping to the caller.
  std::string join() {
    joined = true;
    return video::output_or_empty(reader.join());
  }
};

// A failed or empty write is a Video error with an empty text: the encoder stopped taking
// frames, and its own words are the reason.
CoreResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  // A pipe may take just part of a frame. Of 100 bytes with 60 taken, the span shrinks to the last
  // 40 and the loop writes again. A write broken by a signal is repeated, while a return of zero
  // counts as failure, since retrying it could spin forever.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(error::Video{""});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// What both render attempts share; the bitrate is kept out of it because that is what changes
// between them.
struct Plan {
  fs::path source;
  fs::path ffmpeg;
  bool with_sound = false;
  // Here t0 and dur are seconds of the source file, before the speed is applied, while fps is the
  // rate of the output. Output seconds are therefore dur / speed.
  double t0 = 0, dur = 0, speed = 1, fps = 30;
  std::uint32_t decode_width = 0, decode_height = 0;
  video::YuvMatrix matrix = video::YuvMatrix::Bt601;
  // An estimate of the output frames, used for progress and not to decide when to stop.
  std::uint64_t expected = 0;
};

// Frame by frame from the decoder's RGB to the encoder, with the reporter after each one.
CoreResult<void> pump_post_frames(int encoder_in, int decoder_out, const PostFrameContext& context,
                                  const Plan& plan, render::RgbImage first, std::uint32_t& n,
                                  const video::RenderProgress& progress) {
  // The encoder was told one frame size on its command line and raw video has no frame headers, so
  // a frame of another size would shift all that follow. That is why the size is checked on each
  // turn.
  const std::uint32_t width = first.width, height = first.height;
  // These three buffers are allocated once and refilled for each frame.
  video::YuvImage decoded(plan.decode_width, plan.decode_height);
  render::RgbImage rgb(plan.decode_width, plan.decode_height);
  video::YuvImage encoded(width, height);
  render::RgbImage frame = std::move(first);
  std::uint64_t done = 0;
  for (;;) {
    if (frame.width != width || frame.height != height) {
      return fail(error::Video{"a processed frame changed size"});
    }
    video::rgb_to_yuv709(frame, encoded);
    LUMETTO_TRY(write_all(encoder_in, encoded.bytes));
    ++done;
    // The total never falls below the count: with 300 expected, a 301st frame reports 301 of 301.
    if (progress) progress(done, std::max(plan.expected, done));
    // An error and the end of the stream are told apart here: a failed result is passed on, and
    // false means there are no more frames, which is the normal way out of the loop.
    auto more = video::read_exact_frame(decoder_out, decoded.bytes);
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    video::yuv_to_rgb(decoded, plan.matrix, rgb);
    // The first frame was processed by the caller as number 0, so the count goes up before the
    // call and the second frame gets number 1.
    auto processed = process_post_frame(context, rgb, ++n);
    if (!processed) return fail(std::move(processed).error());
    frame = std::move(*processed);
  }
}

// A side of a processed frame: an odd one of at least 3 loses a pixel.
std::uint32_t even_cut(std::uint32_t side) { return side % 2 && side >= 3 ? side - 1 : side; }

// Whether every decoded frame already is its post frame: no look, and a crop that keeps the
// whole frame at the canvas size. Such frames skip RGB: with the look and the fit doing
// nothing, the round trip through it is the decoder's matrix to BT.709, which the video
// render does in place or leaves out for BT.709 frames.
bool passes_as_decoded(const PostFrameContext& context, const Plan& plan) {
  if (video::has_look(context.recipe)) return false;
  if (!std::holds_alternative<library::CropFit>(context.fit)) return false;
  const std::uint32_t w = plan.decode_width, h = plan.decode_height;
  if (w != context.canvas_width || h != context.canvas_height) return false;
  // The sizes being equal is not enough, since the fit might still crop and scale back up. The
  // geometry has to show that the source area is the whole frame and that the result is neither
  // resized nor cut to even sides.
  const library::FrameGeometry g = library::fit_to_aspect(w, h, context.aspect, false,
                                                          context.canvas_width,
                                                          context.canvas_height);
  return g.source_width == w && g.source_height == h && g.frame_width == w &&
         g.frame_height == h && even_cut(w) == w && even_cut(h) == h;
}

// One render of the plan into `partial` at the bitrate.
CoreResult<void> render_once(const PostFrameContext& context, const Plan& plan,
                             std::uint64_t bitrate, const fs::path& partial,
                             const video::RenderProgress& progress) {
  // Every processed frame is the canvas cut to even sides, so the encoder, which takes a good
  // part of a second to load, starts beside the decoder.
  const std::uint32_t width = even_cut(context.canvas_width);
  const std::uint32_t height = even_cut(context.canvas_height);
  // After the cut, only a side of 1 can still be odd. The yuv420p format stores colour at half
  // size in both directions, so the encoder needs even sides.
  if (width % 2 != 0 || height % 2 != 0) {
    return fail(error::Video{"frames must have even sizes, got " + std::to_string(width) + "x" +
                             std::to_string(height)});
  }
  std::vector<std::string> decode_args;
  // With -ss and -t ahead of -i, the times count in source seconds. Dividing the timestamps by the
  // speed and then resampling gives the output rate: 8 source seconds at speed 2 last 4 seconds,
  // or 120 frames at 30 fps. The scale filter writes the matrix named in the plan, and yuv_to_rgb
  // must undo that same one.
  video::push_args(decode_args, "-v", "error", "-threads", std::to_string(video::kDecoderThreads),
                   "-ss", fixed3(plan.t0), "-t", fixed3(plan.dur), "-format_whitelist",
                   video::kSourceFormats, "-i", video::path_arg(plan.source), "-an", "-vf",
                   "setpts=PTS/" + shortest(plan.speed) + ",fps=" + shortest(plan.fps) +
                       ",scale=" + std::to_string(plan.decode_width) + ":" +
                       std::to_string(plan.decode_height) +
                       ":flags=bicubic:out_range=tv:out_color_matrix=" +
                       (plan.matrix == video::YuvMatrix::Bt709 ? "bt709" : "bt601"),
                   "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1");
  auto decoder_child = video::start_stream_ffmpeg(plan.ffmpeg, std::move(decode_args),
                                                  process::Stream::Null, process::Stream::Pipe);
  if (!decoder_child) return fail(std::move(decoder_child).error());
  Stage decoder(std::move(*decoder_child));
  // Declared after the Stage, so on an early return this end of the pipe closes before the Stage
  // kills and joins the child.
  process::UniqueFd decoder_out = std::move(decoder.child.stdout_pipe());

  std::vector<std::string> encode_args;
  video::push_args(encode_args, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                   std::to_string(width) + "x" + std::to_string(height), "-framerate",
                   shortest(plan.fps), "-i", "pipe:0");
  // Sound does not pass through this process. The encoder opens the source itself as its second
  // input, cuts it with the same t0 and dur as the decoder, and changes its tempo by the same
  // speed, which keeps it in step with the piped frames.
  if (plan.with_sound) {
    video::push_args(encode_args, "-ss", fixed3(plan.t0), "-t", fixed3(plan.dur),
                     "-format_whitelist", video::kSourceFormats, "-i", video::path_arg(plan.source),
                     "-map", "0:v", "-map", "1:a:0", "-af", video::atempo_filter(plan.speed),
                     "-c:a", "aac", "-b:a", "160k");
  } else {
    video::push_args(encode_args, "-map", "0:v");
  }
  // The -y flag is needed because the second attempt writes over the file of the first. The colour
  // tags say BT.709, which is what the frames are converted to before they are piped. The bitrate
  // is a target and not a hard limit, so render_into measures the finished file.
  video::push_args(encode_args, "-c:v", "libx264", "-preset", "veryfast", "-b:v",
                   std::to_string(bitrate), "-color_primaries", "bt709", "-color_trc", "bt709",
                   "-colorspace", "bt709", "-color_range", "tv", "-bsf:v",
                   "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1",
                   "-movflags", "+faststart", "-shortest", video::path_arg(partial));
  auto encoder_child = video::start_stream_ffmpeg(plan.ffmpeg, std::move(encode_args),
                                                  process::Stream::Pipe, process::Stream::Null);
  if (!encoder_child) return fail(std::move(encoder_child).error());
  Stage encoder(std::move(*encoder_child));
  process::UniqueFd encoder_in = std::move(encoder.child.stdin_pipe());

  video::StreamFrame pending;
  pending.decoded = video::YuvImage(plan.decode_width, plan.decode_height);
  // The first frame is read before either pump is chosen, so a source that decodes to nothing is
  // reported with the decoder's own words.
  auto got = video::read_exact_frame(decoder_out.get(), pending.decoded.bytes);
  if (!got) return fail(std::move(got).error());
  if (!*got) {
    // With no frame to come, the decoder is waited for and its error text collected. The encoder
    // is still waiting for input and is killed by its Stage on return.
    decoder_out.reset();
    (void)decoder.child.wait();
    return fail(error::Video{video::tool_failed("ffmpeg", decoder.join())});
  }

  CoreResult<void> pumped;
  if (passes_as_decoded(context, plan)) {
    video::FrameLook look{context.recipe, context.full_width, plan.fps};
    video::encode_ready(pending, plan.matrix, look);
    auto piped = video::pump_frames(decoder_out.get(), encoder_in.get(), std::move(pending),
                                    plan.matrix, look, plan.expected, progress);
    // A failed write is the encoder's to explain, as in the frame-by-frame pump.
    if (!piped && piped.error().while_writing) {
      pumped = fail(error::Video{""});
    } else if (!piped) {
      pumped = fail(std::move(piped).error().error);
    }
  } else {
    // The first frame is processed here and not in the pump, so that its size can be checked
    // against the one the encoder was started with before a byte is written.
    render::RgbImage rgb(plan.decode_width, plan.decode_height);
    video::yuv_to_rgb(pending.decoded, plan.matrix, rgb);
    std::uint32_t n = 0;
    auto first = process_post_frame(context, std::move(rgb), n);
    if (!first) return fail(std::move(first).error());
    if (first->width != width || first->height != height) {
      return fail(error::Video{"a processed frame changed size"});
    }
    pumped = pump_post_frames(encoder_in.get(), decoder_out.get(), context, plan,
                              std::move(*first), n, progress);
  }
  // Closing the encoder's input is how it learns that the video has ended. Without this it would
  // wait for more frames, and the wait below would not return.
  encoder_in.reset();
  decoder_out.reset();
  // After a failed pump either child may still be busy, so both are killed to keep the waits
  // short.
  if (!pumped) {
    decoder.child.kill();
    encoder.child.kill();
  }
  // Both children are reaped and both readers joined before any result is looked at, so no return
  // below leaves a process or a thread behind.
  auto decoded_status = decoder.child.wait();
  auto encoded_status = encoder.child.wait();
  const std::string decoder_text = decoder.join();
  const std::string encoder_text = encoder.join();
  if (!decoded_status) return fail(std::move(decoded_status).error());
  if (!encoded_status) return fail(std::move(encoded_status).error());
  // A pump failure is reported ahead of the exit statuses, because killed children also end with a
  // failure that would hide the real cause. An empty message stands for a refused write and is
  // replaced by the encoder's error text.
  if (!pumped) {
    const auto* video_error = pumped.error().get_if<error::Video>();
    if (video_error != nullptr && video_error->message.empty()) {
      return fail(error::Video{video::tool_failed("ffmpeg", encoder_text)});
    }
    return pumped;
  }
  // A decoder that dies midway may look like a normal end of stream to the pump, so its exit
  // status is what tells a full video from a shortened one.
  if (!decoded_status->success()) return fail(error::Video{video::tool_failed("ffmpeg", decoder_text)});
  if (!encoded_status->success()) return fail(error::Video{video::tool_failed("ffmpeg", encoder_text)});
  return {};
}

// Removes the draft's other renders; renders in flight (".partial") are another take's.
void clear_older_renders(const fs::path& folder, const std::string& prefix, const fs::path& keep) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The caller's prefix ends with an underscore, so the draft "1" does not match the files of
    // the draft "12".
    if (!name.starts_with(prefix) || it->path() == keep) continue;
    if (name.find(".partial") != std::string::npos) continue;
    // A file that cannot be removed is left alone: the new render is already in place, so this
    // does not fail the take.
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// Works out sizes, times and bitrate from the draft and the live recipe, then renders up to twice
// until the file fits. The caller owns `partial`: it removes the file on failure and renames it on
// success.
CoreResult<fs::path> render_into(library::Library& library, const publish::PostVideo& post,
                                 const publish::VideoSpec& spec, const fs::path& partial,
                                 const video::RenderProgress& progress) {
  const publish::PostDraft& draft = post.draft;
  LUMETTO_TRY(publish::check_shape(post.spec, draft.body.aspect, draft.body.fit));
  auto asset = library::video_asset(library, draft.asset_id);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = library::live_recipe(library, draft.asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  const video::RenderPlan ops = video::plan_from_ops(recipe->ops);
  const double d = asset->duration_ms ? static_cast<double>(*asset->duration_ms) / 1000 : 0;
  const double trim_end = ops.end ? std::min(*ops.end, d) : d;
  // The clip is checked against the length as played, after trim and speed. A 10 second video
  // trimmed to 2..8 at speed 2 is 3 seconds long. An unknown duration counts as 0, and a negative
  // result is raised to 0.
  const float length = static_cast<float>(std::max((trim_end - ops.start) / ops.speed, 0.0));
  auto clip = publish::check_clip(post.spec, draft.body.clip, length);
  if (!clip) return fail(std::move(clip).error());
  const auto [cs, ce] = *clip;

  const geometry::Geometry geometry = geometry::fold_geometry(recipe->ops);
  const geometry::Size edited = geometry::edited_size(geometry, asset->width, asset->height);
  const bool padded = !std::holds_alternative<library::CropFit>(draft.body.fit);
  // The first fit has no size limit and serves only to learn which way the frame stands. The
  // second applies the spec's sides in that direction: with 1920 and 1080, a portrait frame may be
  // 1080 wide and 1920 high. A square one takes the landscape limits.
  const library::FrameGeometry loose = library::fit_to_aspect(
      edited.width, edited.height, draft.body.aspect, padded, UINT32_MAX, UINT32_MAX);
  const bool portrait = loose.frame_width < loose.frame_height;
  const library::FrameGeometry frame = library::fit_to_aspect(
      edited.width, edited.height, draft.body.aspect, padded,
      portrait ? spec.short_side : spec.long_side, portrait ? spec.long_side : spec.short_side);

  auto opened = video::open_video(library.root(), asset->id, asset->path);
  if (!opened) return fail(std::move(opened).error());
  const double stored_long = std::max(asset->width, asset->height);
  // Decodes just large enough for the used area to keep the output's detail. If the stored long
  // side is 4000 and 2000 pixels of width end up as 1080, the decode needs 1080 / 2000 * 4000 =
  // 2160. The divisor is at least 1, and the clamp keeps extreme crops within 64 to 4096.
  const double wanted = std::ceil(static_cast<double>(frame.content_width) /
                                  std::max<std::uint32_t>(frame.source_width, 1) * stored_long);
  const auto decode_long = static_cast<std::uint32_t>(
      std::clamp(wanted, double(kMinDecodeSide), double(kMaxDecodeSide)));

  Plan plan;
  plan.source = opened->source;
  plan.ffmpeg = opened->tools.ffmpeg;
  plan.with_sound = opened->info.has_audio && ops.keep_sound;
  std::tie(plan.decode_width, plan.decode_height) =
      video::fit_even_size(opened->info.width, opened->info.height, decode_long);
  plan.fps = video::output_fps(kFpsCap, opened->info.fps);
  plan.speed = ops.speed;
  plan.matrix = video::decoded_matrix(opened->info.color_space);

  const std::uint64_t max_bytes = max_bytes_of(spec);
  // The quality target is 0.12 bits per pixel: 1080 by 1920 at 30 fps gives 7464960 bits per
  // second.
  const double a = plan.fps * (double(frame.frame_width) * frame.frame_height) * 0.12;
  const float span = std::max(ce - cs, 0.5f);
  // Converting a negative or NaN double to an unsigned integer is undefined, so both become 0
  // here.
  const auto whole = [](double x) { return x > 0 ? static_cast<std::uint64_t>(x) : std::uint64_t{0}; };
  // Nine tenths of the size limit, in bits, spread over the clip. For 104857600 bytes and 60
  // seconds that is about 12.58 million bits per second, and 160000 are then set aside for the
  // sound. The comparison keeps the unsigned subtraction from wrapping, and the half-second
  // minimum on the span keeps a tiny clip from inflating the rate.
  const std::uint64_t quotient = whole(double(max_bytes) * 8 * 0.9 / span);
  const std::uint64_t budget = quotient > 160000 ? quotient - 160000 : 0;
  // The lowest of the three limits wins, but the floor is applied last and so may exceed the
  // budget. The size check after the render covers that case.
  std::uint64_t bitrate = std::max(std::min({whole(a), spec.max_bitrate, budget}), kMinBitrate);

  std::error_code ec;
  fs::create_directories(partial.parent_path(), ec);
  if (ec) return fail(error::io_error(ec.value(), partial.parent_path()));
  // Turns clip seconds, which count after trim and speed, into source seconds: with a start of 2
  // and speed 2, a clip from second 1 begins at 4.
  plan.t0 = ops.start + ops.speed * std::max(cs, 0.0f);
  const double t1 = ops.start + ops.speed * std::max(ce, 0.0f);
  if (ops.speed < 0.25 || ops.speed > 4) {
    return fail(error::Video{"speed must be between 0.25 and 4, got " + shortest(ops.speed)});
  }
  const double dv = static_cast<double>(opened->info.duration_ms) / 1000;
  // The end is also held to the length of the opened file, which may differ from the duration
  // stored for the asset.
  plan.dur = std::max(std::min(t1, dv) - plan.t0, 0.0);
  if (!(plan.dur > 0)) return fail(error::Video{"nothing is left of the video to keep"});
  plan.expected = static_cast<std::uint64_t>(std::ceil(plan.dur / plan.speed * plan.fps));

  // The crop is taken on the turned picture, so an odd number of quarter turns swaps the sides:
  // 4000x3000 becomes 3000x4000.
  const geometry::Window full = geometry::crop_rect(
      geometry, geometry.quarter_turns % 2 ? asset->height : asset->width,
      geometry.quarter_turns % 2 ? asset->width : asset->height);
  // The values are given by position, and several neighbours are sizes, so the order here has to
  // follow the fields of PostFrameContext exactly.
  const PostFrameContext context{*recipe,
                                 std::max<std::uint32_t>(full.width, 1),
                                 plan.fps,
                                 cs,
                                 draft.body.aspect,
                                 draft.body.fit,
                                 frame.content_width,
                                 frame.content_height,
                                 frame.frame_width,
                                 frame.frame_height};
  // A render that is too large gets one more try at four fifths of the rate, for example 5000000
  // and then 4000000. The second try starts from the first frame, so its progress counts from the
  // beginning again.
  for (int attempt = 0;; ++attempt) {
    LUMETTO_TRY(render_once(context, plan, bitrate, partial, progress));
    const std::uintmax_t size = fs::file_size(partial, ec);
    if (ec) return fail(error::io_error(ec.value(), partial));
    if (size <= max_bytes) return partial;
    if (attempt == 1) {
      return fail(error::InvalidPost{
          "the video does not fit in " + std::to_string(max_bytes / 1048576) + " MB for " +
          std::string(publish::platform_name(draft.platform)) + " " +
          std::string(publish::placement_name(draft.placement)) + "; post a shorter clip"});
    }
    bitrate = bitrate * 4 / 5;
  }
}

// The first n for which <name>.mp4 and <name>_cover.jpg are both free, reserved by creating
// the video's name exclusively.
CoreResult<fs::path> free_take_base(const fs::path& folder, const std::string& name) {
  for (std::uint64_t n = 1;; ++n) {
    const std::string base = n == 1 ? name : name + "_" + std::to_string(n);
    std::error_code ec;
    // The cover's name is only looked at, while the video's name is what reserves the pair. The
    // link itself is tested, so even a dangling symlink counts as taken.
    if (fs::exists(fs::symlink_status(folder / (base + "_cover.jpg"), ec))) continue;
    const fs::path video = folder / (base + ".mp4");
    // O_EXCL makes the check and the creation one step, so two takes running at once cannot get
    // the same name. The loser sees EEXIST and goes on to "_2"; any other error ends the search,
    // which would otherwise never stop.
    const int fd = ::open(video.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return folder / base;
    }
    if (errno != EEXIST) return fail(error::io_error(errno, video));
  }
}

// Overwriting has to be allowed because free_take_base leaves an empty file under the video's
// name.
CoreResult<void> copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(error::io_error(ec.value(), to));
  return {};
}

Result<PostDestination, std::string> destination_arg(Call& call) {
  auto value = json_arg(call, "destination");
  if (!value) return fail(std::move(value).error());
  auto content = mcp_decode::content_from_value(std::move(*value));
  if (!content) return fail(invalid_args(call.name, "destination", content.error().message));
  std::size_t index = 0;
  auto status = json::read_name(*content, kDestinations, json::kCommand, index);
  if (!status) return fail(invalid_args(call.name, "destination", status.error().message));
  return static_cast<PostDestination>(index);
}

// Answers with the video's path for file and compose, and with null for Photos and share.
boost::asio::awaitable<Answer> take_post_video(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto destination = destination_arg(call);
  if (!destination) co_return fail(std::move(destination).error());
  // Photos takes its files from a folder of this take's own, gone once Photos has them.
  std::shared_ptr<SaveFolder> temporary;
  if (*destination == PostDestination::apple_photos) {
    auto made = SaveFolder::make("lumetto-post-video-");
    if (!made) co_return fail(std::move(made).error());
    temporary = std::make_shared<SaveFolder>(std::move(*made));
  }
  // The job holds its own copies of what it uses, including a share of the temporary folder,
  // because it runs on a pool thread while the coroutine is suspended.
  auto job = [library = call.state->library, id = *id, destination = *destination,
              post_folder = call.state->export_dir / "게시용", temporary, app = call.app] {
    return prepare_post_video(*library, id, destination, post_folder,
                              temporary ? temporary->path() : fs::path(), app);
  };
  auto prepared = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!prepared) {
    if (temporary) temporary->remove();
    co_return fail(std::move(prepared).error());
  }
  // Sent once the preparation has succeeded, because that is what changes the post; a later
  // failure to open, save or share does not take it back.
  call.app->emit("posts-changed", "null");

  switch (*destination) {
    case PostDestination::file:
      co_return path_reply(prepared->video);
    case PostDestination::compose: {
      // The opener may start a program: it runs on the pool, never on this worker.
      const publish::PostDraft& draft = prepared->draft;
      auto open = [app = call.app,
                   url = publish::destination_url(
                       draft.platform, publish::text_as_posted(draft.body.caption, draft.body.hashtags))] {
        return app->open_url(url);
      };
      // Two results are nested here: the outer one tells whether the job ran, the inner one what
      // open_url answered.
      auto opened = co_await tools::run_blocking(*call.pool, std::move(open));
      if (!opened) co_return fail(std::move(opened).error());
      if (!*opened) co_return fail(std::move(*opened).error());
      co_return path_reply(prepared->video);
    }
    case PostDestination::apple_photos: {
      auto save = [temporary, video = prepared->video,
                   cover = prepared->cover]() -> Result<void, std::string> {
        // The cover is saved only if the video was. The folder is removed after both calls,
        // whatever they returned, since they read their files from it.
        auto saved = apple_photos::save_to_photos(video, true);
        if (saved) saved = apple_photos::save_to_photos(cover, false);
        temporary->remove();
        return saved;
      };
      auto saved = co_await tools::run_blocking(*call.pool, std::move(save));
      if (!saved) co_return fail(std::move(saved).error());
      if (!*saved) co_return fail(std::move(*saved).error());
      co_return null_reply();
    }
    case PostDestination::share: {
      auto shared = call.app->share_files({prepared->video, prepared->cover});
      if (!shared) co_return fail(std::move(shared).error());
      co_return null_reply();
    }
  }
  co_return null_reply();
}

}  // namespace

// The order is look, scaling, fit, canvas size and even cut. Output frame n is timed from the
// clip's start: with a start of 2 seconds and 30 fps, frame 45 gets its look for second 3.5.
CoreResult<render::RgbImage> process_post_frame(const PostFrameContext& context,
                                                render::RgbImage frame, std::uint32_t n) {
  render::RgbImage looked = video::render_frame_look(
      std::move(frame), context.recipe, context.full_width, n,
      context.clip_start + static_cast<float>(n / context.fps));
  const bool padded = !std::holds_alternative<library::CropFit>(context.fit);
  // Pad and blur place the whole picture inside a larger frame, so it is first brought to its
  // final content size. A crop goes to fit_image unscaled and is resized afterwards if needed.
  if (padded && (looked.width != context.content_width || looked.height != context.content_height)) {
    looked = render::resize(looked, context.content_width, context.content_height,
                            render::Filter::triangle);
  }
  auto fitted = library::fit_image(looked, context.aspect, context.fit, context.canvas_width,
                                   context.canvas_height);
  if (!fitted) return fail(std::move(fitted).error());
  render::RgbImage out = std::move(*fitted);
  if (out.width != context.canvas_width || out.height != context.canvas_height) {
    out = render::resize(out, context.canvas_width, context.canvas_height, render::Filter::triangle);
  }
  const std::uint32_t width = even_cut(out.width), height = even_cut(out.height);
  if (width == out.width && height == out.height) return out;
  render::RgbImage even(width, height);
  // Copied row by row because the rows differ in length once a column is dropped. Each pixel takes
  // 3 bytes, and the last column, the last row or both are left behind.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::copy_n(out.row(y), std::size_t{width} * 3, even.row(y));
  }
  return even;
}

CoreResult<fs::path> render_post_video(library::Library& library, std::string_view post_id,
                                       const video::RenderProgress& progress) {
  auto post = publish::load_post_video(library, post_id);
  if (!post) return fail(std::move(post).error());
  const publish::PostDraft& draft = post->draft;
  auto asset = library::asset_where(library, draft.asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto clip = publish::check_clip(post->spec, draft.body.clip, post->length);
  if (!clip) return fail(std::move(clip).error());

  // Everything named here selects a different render, the asset's version and the checked clip
  // included. The caption and hashtags are left out, so editing them reuses the finished file.
  const std::string key_text =
      std::to_string(asset->version) + "|" +
      std::string(edit::aspect_ratio_names[std::size_t(draft.body.aspect)]) + "|" +
      fit_text(draft.body.fit) + "|" + f32_text(clip->first) + "," + f32_text(clip->second) + "|" +
      std::string(publish::platform_name(draft.platform)) + "|" +
      std::string(publish::placement_name(draft.placement)) + "|" + spec_text(post->spec.video);
  const std::string prefix = "post_" + draft.id + "_";
  const fs::path folder = library.renders_dir() / draft.asset_id;
  const fs::path cache = folder / (prefix + key_of(key_text) + ".mp4");
  std::error_code ec;
  // A hit needs no check of the contents, as this function puts a file under this name only by
  // renaming a completed render.
  if (fs::exists(fs::symlink_status(cache, ec))) return cache;

  if (!post->spec.video) {
    std::string text = std::string(publish::platform_name(draft.platform)) + " " +
                       std::string(publish::placement_name(draft.placement)) + " takes photos only";
    if (draft.platform == publish::Platform::instagram) text += "; a video goes to Instagram as a reel";
    return fail(error::InvalidPost{std::move(text)});
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  auto partial = unique_partial(cache);
  if (!partial) return fail(std::move(partial).error());
  auto rendered = render_into(library, *post, *post->spec.video, *partial, progress);
  // The rename replaces the name in one step, so another take sees either no render or a whole
  // one.
  if (rendered && ::rename(partial->c_str(), cache.c_str()) != 0) {
    rendered = fail(error::io_error(errno, cache));
  }
  if (!rendered) {
    ::unlink(partial->c_str());
    return fail(std::move(rendered).error());
  }
  // Runs after the rename, so a failed render leaves the older ones in place.
  clear_older_renders(folder, prefix, cache);
  return cache;
}

// Must run where blocking is allowed, since it renders, copies and writes files before it returns.
// The temporary folder is used for Photos alone and may be empty otherwise.
CoreResult<PreparedPost> prepare_post_video(library::Library& library, std::string_view post_id,
                                            PostDestination destination, const fs::path& post_folder,
                                            const fs::path& temporary_folder,
                                            std::shared_ptr<shell::AppHandle> app) {
  auto draft = publish::get_post(library, post_id);
  if (!draft) return fail(std::move(draft).error());
  auto render = render_post_video(library, post_id, video_progress(app, draft->asset_id, "post"));
  if (!render) return fail(std::move(render).error());

  fs::path folder;
  switch (destination) {
    case PostDestination::apple_photos: folder = temporary_folder; break;
    case PostDestination::share: {
      auto staging = share::staging_dir();
      if (!staging) return fail(IoError{0, std::move(staging).error()});
      folder = std::move(*staging);
      break;
    }
    case PostDestination::file:
    case PostDestination::compose: folder = post_folder; break;
  }
  auto asset = library::asset_where(library, draft->asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  const std::string name = library::file_stem(asset->file_name) + "_" +
                           std::string(publish::platform_name(draft->platform)) + "_" +
                           std::string(publish::placement_name(draft->placement));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  auto base = free_take_base(folder, name);
  if (!base) return fail(std::move(base).error());
  PreparedPost prepared;
  prepared.video = base->string() + ".mp4";
  prepared.cover = base->string() + "_cover.jpg";
  // On failure the reserved name is given up again, so no empty or partly copied video stays in
  // the folder.
  if (auto copied = copy_over(*render, prepared.video); !copied) {
    ::unlink(prepared.video.c_str());
    return fail(std::move(copied).error());
  }
  auto cover = publish::post_cover_image(library, post_id, kCoverLimit);
  if (!cover) return fail(std::move(cover).error());
  LUMETTO_TRY(library::write_file_replacing(prepared.cover, *cover));
  // Marked last, so a post is not recorded as prepared while its video or cover is still to be
  // written. The draft returned is the marked one, which the caller uses for the caption and
  // platform.
  auto marked = publish::mark_prepared(library, post_id);
  if (!marked) return fail(std::move(marked).error());
  prepared.draft = std::move(*marked);
  return prepared;
}

void register_post_video(Registry& registry) {
  (void)registry.add("take_post_video", take_post_video);
}

}  // namespace lumetto::commands
