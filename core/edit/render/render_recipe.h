// Applies the look of one recipe to one picture: previews, full-size renders, video frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"

namespace lumetto::render {

// What a render needs besides the recipe, every mask in the frame of the edited picture (any
// pixel size). Video frames and the nested renders of local ops pass the empty value.
struct RenderMasks {
  struct Retouch {
    Mask skin;
    Mask eyes;
    float face_width = 0;  // full-size pixels of the widest chosen face
  };
  struct Depth {
    Mask map;
    std::optional<Mask> focus;
  };
  std::vector<std::optional<Mask>> local;  // entry k: the k-th local op's target
  std::optional<Mask> subject;             // what stays in front of a background op
  std::optional<Retouch> retouch;
  std::optional<Depth> depth;
  std::optional<Mask> person;
};

// Geometry, erase, trim, speed and mute are left to the callers. `scale` is the picture's width
// over the full-size edited width; `time` (seconds) is given only for video frames. Never fails.
RgbImage render_recipe(RgbImage picture, const edit::Recipe& recipe, std::uint32_t seed,
                       std::optional<float> time, const RenderMasks& masks, float scale);

}  // namespace lumetto::render
