// Skin and eye masks of chosen faces, and which subject found now a stored reference means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/edit/edit_op.h"
#include "core/edit/render/skin.h"
#include "core/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/mask_cache.h"
#include "core/vision/answer.h"

namespace lumetto::subjects {

skin::Face skin_face(const vision::FaceShape& face);

struct FaceParts {
  library::SharedMask skin;  // the faces without eyes, brows and lips, weighted by skin colour
  library::SharedMask eyes;
  float face_width = 0;  // the widest chosen face box, a fraction of the photo's width
};

// All faces, or those of the numbers given (from 1; others skipped); none when no face is
// chosen. Cached as skin_<key>.png and eyes_<key>.png at the proxy's size.
CoreResult<std::optional<FaceParts>> face_part_mask(
    library::Library& library, const library::Asset& asset,
    const std::optional<std::vector<std::uint32_t>>& faces);

struct NumberedBox {
  std::uint32_t number = 0;
  edit::Rect box{};
};

// The entry a stored reference means: the same number where it still overlaps (IoU >= 0.5),
// else the best overlap of at least 0.3 (a later entry winning ties); without a stored box the
// same number only.
std::optional<std::uint32_t> match_subject(const edit::SubjectRef& ref,
                                           std::span<const NumberedBox> entries);

}  // namespace lumetto::subjects
