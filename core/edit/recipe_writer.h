// The compact stored text of recipes, operations and targets: "op" (or "kind") first, members
// in declared order, absent optional members left out, no white space. Writing into memory
// cannot fail; the same value always gives the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edit/edit_op.h"

namespace lumetto {

namespace recipe {
// {"ops":[...]}.
std::string recipe_to_json(const edit::Recipe& recipe);
// Appends the member "ops" to an object the caller has opened (a comma first unless the
// object is still empty).
void write_ops_field(std::string& out, const std::vector<edit::EditOp>& ops);
void write_op(std::string& out, const edit::EditOp& op);
// Appends the member `key` holding the target, or null for an absent one.
void write_optional_target_field(std::string& out, std::string_view key,
                                 const std::optional<edit::Target>& target);
}  // namespace recipe

namespace local {
void write_target_json(std::string& out, const edit::Target& target);
void write_subject_refs_json(std::string& out, const std::vector<edit::SubjectRef>& refs);
// Tells whether two part edits address the same part: "background", "subjects:1,3", and for
// area and brush the kind, ":" and the first 12 hex digits of the SHA-256 of the target's text.
std::string target_key(const edit::Target& target);
}  // namespace local

namespace patch {
void write_erase_patch_json(std::string& out, const edit::ErasePatch& patch);
}  // namespace patch

namespace text {
void write_text_items_json(std::string& out, const std::vector<edit::TextItem>& items);
}  // namespace text

namespace geometry {
void write_aspect_ratio_json(std::string& out, edit::AspectRatio ratio);
}  // namespace geometry

}  // namespace lumetto
