// Skin and eye masks of chosen faces, and which subject found now a stored reference means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/skin.h"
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

// A walk over a subjects target's references, matched against the subjects found now.
struct SubjectMatchWalk {
  std::span<const edit::SubjectRef> refs;
  std::span<const NumberedBox> found;
  std::size_t position = 0;
  bool lost = false;  // a reference matched nothing: the whole list counts as not found
};
// The next reference's number found now; none at the end or once one is lost.
std::optional<std::uint32_t> next_matched_subject(SubjectMatchWalk& walk);

// A walk loading renders/<id>/subject_<n>.png of each number through the mask cache.
struct SubjectMaskWalk {
  library::MaskCache& cache;
  std::filesystem::path folder;
  std::span<const std::uint32_t> numbers;
  std::size_t position = 0;
};
// The next number's mask or its failure (the caller stops there); none at the end.
std::optional<CoreResult<library::SharedMask>> next_subject_mask(SubjectMaskWalk& walk);

// "the part edit for {key} was left out: that part is not found in the photo any more" for
// each local edit of the live asset's latest recipe whose part is not found now, in recipe
// order; the first failure of a mask ends the call.
CoreResult<std::vector<std::string>> missing_part_notes(library::Library& library,
                                                        std::string_view asset_id);

}  // namespace lumetto::subjects
