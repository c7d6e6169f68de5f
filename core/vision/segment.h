// Picked areas: the helper's point-prompt segmentation and the lasso that narrows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/picture.h"

namespace lumetto::vision {

// sam2.1-tiny in LUMETTO_MODELS when that is set (even empty; nothing else is tried), else in
// the program's ../Resources/models, models or ../models folder.
std::optional<std::filesystem::path> segment_model(
    const char* models_variable, const std::optional<std::filesystem::path>& executable);

// {"points":[[x,y,label],...]} with every number widened to f64.
std::string prompt_text(std::span<const edit::Point3> points);

// The helper's mask of the points at the picture's size, soft values as it gave them.
CoreResult<render::Mask> segment_area(const std::filesystem::path& picture,
                                      std::span<const edit::Point3> points);

}  // namespace lumetto::vision

namespace lumetto::subjects {

// 255 inside the closed polygon (even-odd at pixel-row centres), softened outward.
render::Mask lasso_mask(std::span<const edit::Point2> points, std::uint32_t width,
                        std::uint32_t height);

// What mapping a pick on the edited picture back needs: the recipe's geometry and the
// proxy's pixel size.
struct GeometryContext {
  geometry::Geometry geometry;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Points on the edited picture as fractions of the unedited photo, clamped, 4 decimals.
std::vector<edit::Point2> unmap_points(std::span<const edit::Point2> points,
                                       const GeometryContext& context);
// The upright bounding box of the mapped points as a box prompt: (left, top, 2) and
// (right, bottom, 3), 4 decimals.
std::array<edit::Point3, 2> box_prompt(std::span<const edit::Point2> points,
                                       const GeometryContext& context);

}  // namespace lumetto::subjects
