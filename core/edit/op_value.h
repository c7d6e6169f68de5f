// Edit operations as in-memory JSON values, for callers that look members up by key.
// Members as in the stored text; each f32 is widened exactly to a 64-bit number (0.06f holds
// 0.0599999986588954925537109375), a NaN or an infinity is null.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/edit/edit_op.h"

namespace lumetto {

namespace recipe {
nlohmann::json op_to_json_value(const edit::EditOp& op);
}  // namespace recipe

namespace local {
nlohmann::json target_to_json_value(const edit::Target& target);
nlohmann::json subject_refs_to_json_value(const std::vector<edit::SubjectRef>& refs);
}  // namespace local

namespace geometry {
nlohmann::json aspect_ratio_to_value(edit::AspectRatio ratio);
}  // namespace geometry

namespace json_value {
// Appends an area point [x, y, label] to a list of values.
void f32_triple(nlohmann::json& list, const edit::Point3& point);
}  // namespace json_value

}  // namespace lumetto
