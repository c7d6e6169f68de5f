// Rotate, flip, straighten and crop: the edited frame every other stage works on, and the
// mapping of points between the unedited photo and the edited picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"

namespace lumetto::geometry {

// Width divided by height of a crop; `original` takes the rotated picture's proportions.
struct CropAspect {
  bool original = false;
  double ratio = 1;
};

struct Crop {
  float x = 0, y = 0, width = 1, height = 1;  // fractions of the straightened frame
  std::optional<CropAspect> aspect;
};

// The folded geometric operations of one recipe.
struct Geometry {
  float degrees = 0;  // straighten, positive turns clockwise
  std::optional<Crop> crop;
  std::uint8_t quarter_turns = 0;  // clockwise; only the value modulo 4 counts
  bool horizontal = false;
  bool vertical = false;

  bool is_identity() const {
    return quarter_turns % 4 == 0 && !horizontal && !vertical && degrees == 0 && !crop;
  }
};

// Width over height of a named shape; `original`, which takes a picture's own, gives 1.
double aspect_ratio(edit::AspectRatio aspect);

// Rotate, flip, straighten and crop of a recipe's ops; the last op of each kind counts.
Geometry fold_geometry(std::span<const edit::EditOp> ops);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Window {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Window&, const Window&) = default;
};

// The upright frame that fits inside the rotated picture of `rotated` size once tilted.
Size straightened_size(const Geometry& geometry, Size rotated);

// The crop window inside the straightened frame of a rotated picture.
Window crop_rect(const Geometry& geometry, std::uint32_t rotated_width,
                 std::uint32_t rotated_height);

// The size of the edited picture for a source of width x height.
Size edited_size(const Geometry& geometry, std::uint32_t width, std::uint32_t height);

// Quarter turns and flips only, by plain pixel copies.
render::RgbImage rotate_and_flip(const render::RgbImage& picture, const Geometry& geometry);

// The edited picture: turns, flips, then straighten and crop in one bilinear pass.
render::RgbImage apply_geometry(const render::RgbImage& picture, const Geometry& geometry);

render::RgbImage apply_geometry(const render::RgbImage& picture, std::span<const edit::EditOp> ops);

// A mask of any size, for a photo of width x height, brought into the edited frame.
render::Mask transform_mask(const render::Mask& mask, std::uint32_t width, std::uint32_t height,
                            const Geometry& geometry);
render::Mask transform_mask(const render::Mask& mask, std::uint32_t width, std::uint32_t height,
                            std::span<const edit::EditOp> ops);

// Points as fractions: unedited photo -> straightened frame / edited picture, and back.
render::Point to_straightened_point(const Geometry& geometry, std::uint32_t width,
                                    std::uint32_t height, render::Point point);
render::Point to_edited_point(const Geometry& geometry, std::uint32_t width, std::uint32_t height,
                              render::Point point);
render::Point to_original_point(const Geometry& geometry, std::uint32_t width, std::uint32_t height,
                                render::Point point);

}  // namespace lumetto::geometry
