// The faces and subjects of a photo, found once by the helper and kept in its renders folder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/vision/answer.h"

namespace lumetto::vision {

struct NumberedFace {
  std::uint32_t index = 0;  // from 1
  Box bbox{};
  friend bool operator==(const NumberedFace&, const NumberedFace&) = default;
};

// Largest box first (stable); from faces.json when it reads back with format 1, else from
// a helper run whose result is written there.
CoreResult<std::vector<FaceShape>> find_faces(library::Library& library,
                                              const library::Asset& asset);
// The live asset's faces numbered from 1.
CoreResult<std::vector<NumberedFace>> asset_faces(library::Library& library,
                                                  std::string_view asset_id);

// The live asset's subjects numbered from 1, largest area first; from subjects.json when it
// reads back with format 1 and every subject_<n>.png exists, else from a helper run.
CoreResult<std::vector<Subject>> find_subjects(library::Library& library,
                                               std::string_view asset_id);
// The subjects a helper's list makes: sorted by area, each with its kind, label and name.
std::vector<Subject> describe_subjects(std::vector<Found> found);

}  // namespace lumetto::vision
