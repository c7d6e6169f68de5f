// Videos as their recipe leaves them: the length after trim and speed, one frame at a time of
// the edited timeline, and the render of the whole edited video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/video/frames.h"
#include "core/video/render.h"

namespace lumetto::library {

// A frame of the edited video and the edited time it shows (the asked time clamped).
struct EditedFrame {
  render::RgbImage picture;
  float seconds = 0;
};

// Seconds of the live video after its latest recipe's trim and speed, never below 0.
// A photo: InvalidEdit "this is a photo, not a video".
CoreResult<float> edited_length(Library& library, std::string_view asset_id);

// The live video's frame at `seconds` of its edited timeline with its latest recipe.
CoreResult<EditedFrame> edited_video_frame(Library& library, std::string_view asset_id,
                                           float seconds, std::uint32_t long_side);
// The time comes before the size here but after it in render_video_frame: a call with the
// two swapped would convert silently, so it does not compile.
CoreResult<EditedFrame> edited_video_frame(Library& library, std::string_view asset_id,
                                           std::uint32_t long_side, float seconds) = delete;

// The frame at `seconds` of the edited timeline (clamped into it), read at twice the long
// side, given the recipe's geometry and look, then fitted to `long_side` with even sides.
CoreResult<EditedFrame> render_video_frame(Library& library, const Asset& asset,
                                           const edit::Recipe& recipe, std::uint32_t long_side,
                                           float seconds);
// The same over a video already opened, so that several frames share one probe.
CoreResult<EditedFrame> render_video_frame(const video::OpenedVideo& opened, const Asset& asset,
                                           const edit::Recipe& recipe, std::uint32_t long_side,
                                           float seconds);

// The live video with its latest recipe as an MP4 at `output`, inside `limit` on the long side.
CoreResult<void> render_edited_video(Library& library, const Asset& asset,
                                     const std::filesystem::path& output, std::uint32_t limit,
                                     bool full_size, const video::RenderProgress& progress,
                                     std::stop_token stop = {});

// n moments (1 to 12; others are clamped) of the edited video side by side on a 1030-pixel
// row, JPEG, and their edited times rounded to 0.1.
struct ContactSheet {
  std::vector<std::uint8_t> jpeg;
  std::vector<double> times;
};
CoreResult<ContactSheet> video_contact_sheet(Library& library, std::string_view asset_id,
                                             std::uint32_t n);

}  // namespace lumetto::library
