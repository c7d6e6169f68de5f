/*
 * Renders an asset with its edits applied and either draws guide lines on it or measures it. Both
 * public entry points decode the same edited preview, but analyze_photo never draws the grid, so
 * the line colours cannot shift its measures. Anything that is not a photo is measured from a
 * single video frame instead. An error from any step is handed up and ends the work.
 */
#include "core/media/look.h"

#include <array>

#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/media/edited_video.h"
#include "core/media/previews.h"

namespace lumetto::library {

namespace {

// Shared by the preview and the video frame, so both are requested at the same size.
constexpr std::uint32_t kLookSize = 1024;

using Color = std::array<std::uint8_t, 3>;
constexpr Color kWhite{255, 255, 255};
constexpr Color kYellow{255, 220, 0};
constexpr Color kBlack{0, 0, 0};

void paint_column(render::RgbImage& picture, std::uint32_t x, const Color& color) {
  // Columns past the right edge are ignored, which lets callers pass a position plus one without
  // checking it.
  if (x >= picture.width) return;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::copy(color.begin(), color.end(), picture.row(y) + std::size_t{x} * 3);
  }
}

void paint_row(render::RgbImage& picture, std::uint32_t y, const Color& color) {
  // This must come before row(y), which would otherwise be asked for a row outside the picture.
  if (y >= picture.height) return;
  std::uint8_t* row = picture.row(y);
  for (std::uint32_t x = 0; x < picture.width; ++x) {
    std::copy(color.begin(), color.end(), row + std::size_t{x} * 3);
  }
}

CoreResult<render::RgbImage> preview_picture(Library& library, std::string_view asset_id) {
  auto jpeg = edited_preview(library, asset_id, kLookSize);
  if (!jpeg) return fail(std::move(jpeg).error());
  return decode_preview(**jpeg);
}

}  // namespace

void draw_guide_grid(render::RgbImage& picture) {
  // For 1024 x 768 the columns are 341, 682 and 512, the rows 256, 512 and 384. The doubling is
  // done in 64 bits because it could overflow 32.
  const std::uint32_t w = picture.width, h = picture.height;
  struct Line {
    bool vertical;
    std::uint32_t at;
    const Color& color;
  };
  // Later lines paint over earlier ones where they cross.
  const std::array<Line, 6> lines{{{true, w / 3, kWhite},
                                   {false, h / 3, kWhite},
                                   {true, static_cast<std::uint32_t>(std::uint64_t{w} * 2 / 3), kWhite},
                                   {false, static_cast<std::uint32_t>(std::uint64_t{h} * 2 / 3), kWhite},
                                   {true, w / 2, kYellow},
                                   {false, h / 2, kYellow}}};
  // Each companion is painted right after its own line, so a later companion can also cover an
  // earlier line. At width 3 the centre's companion blackens column 2, where the second third had
  // been white.
  for (const Line& line : lines) {
    auto paint = line.vertical ? paint_column : paint_row;
    paint(picture, line.at, line.color);
    paint(picture, line.at + 1, kBlack);
  }
}

CoreResult<std::vector<std::uint8_t>> look_image(Library& library, std::string_view asset_id) {
  auto picture = preview_picture(library, asset_id);
  if (!picture) return fail(std::move(picture).error());
  draw_guide_grid(*picture);
  return encode_jpeg(*picture, 85);
}

CoreResult<analyze::PhotoAnalysis> analyze_photo(Library& library, std::string_view asset_id) {
  // The lookup comes first because the asset's kind decides where the picture comes from.
  auto asset = asset_where(library, asset_id, Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == Kind::photo) {
    auto picture = preview_picture(library, asset_id);
    if (!picture) return fail(std::move(picture).error());
    return analyze::analyze_image(*picture);
  }
  auto length = edited_length(library, asset_id);
  if (!length) return fail(std::move(length).error());
  // The position is in edited time: a clip trimmed to 4 seconds and played at speed 2 lasts 2
  // seconds, so the frame at 1 second is taken.
  auto frame = edited_video_frame(library, asset_id, *length / 2, kLookSize);
  if (!frame) return fail(std::move(frame).error());
  return analyze::analyze_image(frame->picture);
}

}  // namespace lumetto::library
