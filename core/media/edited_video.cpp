/*
 * Shows a video as its live recipe leaves it: its length, single frames, a contact sheet or a
 * whole rendered file. timeline_of turns trim and speed into a mapping from edited to original
 * time, and callers ask for frames in edited time. The render_video_frame overloads lead to one
 * that takes an already opened video and does the work. The contact sheet calls that one directly,
 * so its moments share a single open. render_edited_video passes the recipe on to render_video.
 */
#include "core/media/edited_video.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/library/jpeg_encode.h"
#include "core/library/versions.h"
#include "core/video/frames.h"

namespace lumetto::library {
namespace {

constexpr std::uint32_t kMaxMoments = 12;
// The cell width is worked out with one gap per column, but a sheet has one gap fewer, so sheets
// are at most 1024 wide: three columns of 337 and two gaps make 1023.
constexpr std::uint32_t kSheetWidth = 1030;
constexpr std::uint32_t kGap = 6;
constexpr std::uint8_t kBackground = 24;
constexpr int kJpegQuality = 85;

// The edited timeline of a video: edited time u shows original time start + factor × u.
struct Timeline {
  float start = 0;
  float factor = 1;
  float end = 0;  // the usable end: the duration, cut to the trim end

  // From 2 to 10 at factor 4 this is 2 seconds. A start beyond the end gives 0, not a negative
  // length.
  float length() const { return std::max((end - start) / factor, 0.0f); }
};

Timeline timeline_of(const Asset& asset, const edit::Recipe& recipe) {
  const video::RenderPlan plan = video::plan_from_ops(recipe.ops);
  // An unknown duration counts as 0, and the end then stays at 0 even if the trim names a later
  // one.
  const float duration =
      asset.duration_ms ? static_cast<float>(static_cast<double>(*asset.duration_ms) / 1000.0) : 0;
  // The plan holds the recipe's floats widened, so narrowing them back is exact.
  Timeline timeline{static_cast<float>(plan.start), static_cast<float>(plan.speed), duration};
  if (plan.end) timeline.end = std::min(duration, static_cast<float>(*plan.end));
  return timeline;
}

// Clips the frame at the sheet's right and bottom edges. The sizes are unsigned, so x0 is compared
// before it is subtracted; a start beyond the edge would otherwise wrap to a huge width.
void place(render::RgbImage& sheet, const render::RgbImage& frame, std::uint32_t x0,
           std::uint32_t y0) {
  for (std::uint32_t y = 0; y < frame.height && y0 + y < sheet.height; ++y) {
    const std::uint32_t width = std::min(frame.width, sheet.width > x0 ? sheet.width - x0 : 0);
    std::copy_n(&frame.pixels[3 * std::size_t(y) * frame.width], 3 * std::size_t(width),
                &sheet.pixels[3 * (std::size_t(y0 + y) * sheet.width + x0)]);
  }
}

}  // namespace

CoreResult<float> edited_length(Library& library, std::string_view asset_id) {
  auto asset = video_asset(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = live_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  return timeline_of(*asset, *recipe).length();
}

CoreResult<EditedFrame> edited_video_frame(Library& library, std::string_view asset_id,
                                           float seconds, std::uint32_t long_side) {
  auto asset = video_asset(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = live_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  return render_video_frame(library, *asset, *recipe, long_side, seconds);
}

CoreResult<EditedFrame> render_video_frame(Library& library, const Asset& asset,
                                           const edit::Recipe& recipe, std::uint32_t long_side,
                                           float seconds) {
  auto opened = video::open_video(library.root(), asset.id, asset.path);
  if (!opened) return fail(std::move(opened).error());
  return render_video_frame(*opened, asset, recipe, long_side, seconds);
}

CoreResult<EditedFrame> render_video_frame(const video::OpenedVideo& opened, const Asset& asset,
                                           const edit::Recipe& recipe, std::uint32_t long_side,
                                           float seconds) {
  const Timeline timeline = timeline_of(asset, recipe);
  // A NaN time reads as 0, like a negative one.
  const float u = seconds > 0 ? std::min(seconds, timeline.length()) : 0.0f;
  // Reading at twice the asked size leaves enough pixels when a crop keeps half of the frame.
  // Sizes too large to double are held at the maximum, as the product would wrap.
  const std::uint32_t read_side = long_side > std::numeric_limits<std::uint32_t>::max() / 2
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : long_side * 2;
  // Edited second 1.5 of a trim starting at 2 with factor 4 is original second 8.
  auto frame = video::read_frame(opened.tools.ffmpeg, opened.source, opened.info, read_side,
                                 static_cast<double>(timeline.start + timeline.factor * u));
  if (!frame) return fail(std::move(frame).error());

  const geometry::Geometry geometry = geometry::fold_geometry(recipe.ops);
  // The crop applies to the turned picture, and an odd number of quarter turns swaps its sides:
  // 1920 by 1080 is cropped as 1080 by 1920. The window is measured in the asset's full-size
  // pixels, not in those of the scaled frame.
  const bool turned = geometry.quarter_turns % 2 == 1;
  const geometry::Window window = geometry::crop_rect(geometry, turned ? asset.height : asset.width,
                                                      turned ? asset.width : asset.height);
  render::RgbImage looked = video::render_frame_look(
      *frame, recipe, window.width, static_cast<std::uint32_t>(std::floor(u * 30.0f)), u);

  const auto [width, height] = video::fit_even_size(looked.width, looked.height, long_side);
  if (width != looked.width || height != looked.height) {
    looked = render::resize(looked, width, height, render::Filter::triangle);
  }
  return EditedFrame{std::move(looked), u};
}

CoreResult<void> render_edited_video(Library& library, const Asset& asset,
                                     const std::filesystem::path& output, std::uint32_t limit,
                                     bool full_size, const video::RenderProgress& progress,
                                     std::stop_token stop) {
  auto recipe = live_recipe(library, asset.id);
  if (!recipe) return fail(std::move(recipe).error());
  const video::VideoAsset source{asset.id, asset.path, asset.width, asset.height};
  return video::render_video(library.root(), source, *recipe, output, limit, full_size, progress,
                             stop);
}

CoreResult<ContactSheet> video_contact_sheet(Library& library, std::string_view asset_id,
                                             std::uint32_t n) {
  // A request for 0 becomes 1, which also keeps the divisions by n and columns valid.
  n = std::clamp(n, 1u, kMaxMoments);
  auto asset = video_asset(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  const std::uint32_t W = std::max(asset->edited_width, 1u);
  const std::uint32_t H = std::max(asset->edited_height, 1u);
  // One read of the recipe and one probe serve every moment.
  auto recipe = live_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  const float length = timeline_of(*asset, *recipe).length();
  auto opened = video::open_video(library.root(), asset->id, asset->path);
  if (!opened) return fail(std::move(opened).error());
  // 4 and 8 fill rows of four. Other counts use up to three columns, including 12, which makes
  // four rows of three; 5 gives three columns and two rows.
  const std::uint32_t columns = n % 4 == 0 && n % 3 != 0 ? 4 : std::min(n, 3u);
  const std::uint32_t rows = (n + columns - 1) / columns;
  const std::uint32_t w = (kSheetWidth - kGap * columns) / columns;
  const auto h = static_cast<std::uint32_t>(std::round(double(w) * H / W));
  render::RgbImage sheet(columns * w + kGap * (columns - 1), rows * (h + kGap) - kGap);
  std::fill(sheet.pixels.begin(), sheet.pixels.end(), kBackground);
  ContactSheet out;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Takes the middle of n equal parts: 8 seconds in 4 parts give 1, 3, 5 and 7, clear of both
    // ends.
    const float t = length * (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
    auto frame = render_video_frame(*opened, *asset, *recipe, std::max(w, h), t);
    if (!frame) return fail(std::move(frame).error());
    const render::RgbImage& picture = frame->picture;
    // Centres a picture that is smaller than its cell. A larger one starts at the cell's corner,
    // since the unsigned difference would wrap.
    const std::uint32_t x = (i % columns) * (w + kGap) +
                            (picture.width <= w ? (w - picture.width) / 2 : 0);
    const std::uint32_t y = (i / columns) * (h + kGap) +
                            (picture.height <= h ? (h - picture.height) / 2 : 0);
    place(sheet, picture, x, y);
    out.times.push_back(std::round(static_cast<double>(frame->seconds) * 10.0) / 10.0);
  }
  auto jpeg = encode_jpeg(sheet, kJpegQuality);
  if (!jpeg) return fail(std::move(jpeg).error());
  out.jpeg = std::move(*jpeg);
  return out;
}

}  // namespace lumetto::library
