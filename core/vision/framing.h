// Where a crop must go to keep what matters, and the suggested crop and straighten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/geometry.h"
#include "core/library/database.h"
#include "core/vision/answer.h"

namespace lumetto::framing {

using vision::Box;

// The frame boxes are mapped into: the edited picture, or the straightened photo before any
// crop (the frame a crop's own fractions refer to).
enum class Frame { edited, straightened };

struct FrameContext {
  geometry::Geometry geometry;
  std::uint32_t width = 0;  // the proxy's pixels
  std::uint32_t height = 0;
  Frame frame = Frame::edited;
};

// The upright bounding box of the box's mapped corners; a coordinate that is not a number
// is passed over.
Box map_box(const Box& box, const FrameContext& context);

// A walk over the face boxes and then the subject boxes (fractions of the unedited photo).
struct FrameBoxWalk {
  std::span<const Box> faces;
  std::span<const Box> subjects;
  FrameContext context;
  std::size_t position = 0;
};
// The next mapped box that overlaps the frame (not clipped); none at the end.
std::optional<Box> next_frame_box(FrameBoxWalk& walk);

struct SubjectBoxes {
  std::vector<Box> main;       // faces, then subjects, overlapping the frame
  std::vector<Box> attention;  // confidence at least 0.3, wherever they lie
};
// The boxes of the live asset in the frame. The proxy must exist (else Image); faces,
// subjects and the composition are asked in that order and their first failure returned.
CoreResult<SubjectBoxes> subject_boxes(library::Library& library, std::string_view asset_id,
                                       const geometry::Geometry& geometry, Frame frame);

// The largest window of the aspect (width / height) inside a width x height frame, placed
// around the main boxes (else the first attention box, else the centre), the focus kept on
// its third when it is small and off-centre; fractions of the frame, 4 decimals.
Box fit_crop(std::span<const Box> main, std::span<const Box> attention, float width,
             float height, float aspect);

// A crop of the aspect for the photo shown with these operations, as fractions of the
// rotated, flipped and straightened photo; any crop of the operations is left out.
CoreResult<Box> suggest_crop(library::Library& library, std::string_view asset_id,
                             const std::vector<edit::EditOp>& ops, edit::AspectRatio aspect);
// The straighten angle that levels the horizon (one decimal); none when the photo stands on
// its side, has no horizon, or tilts less than 0.3 or more than 10 degrees.
CoreResult<std::optional<float>> suggest_straighten(library::Library& library,
                                                    std::string_view asset_id,
                                                    const std::vector<edit::EditOp>& ops);

}  // namespace lumetto::framing
