// The limits of every edit operation, checked before an operation enters a recipe.
// Each refusal is the InvalidEdit case of the core error with one English sentence
// that names the field and its allowed values; only the first failure is reported.
#pragma once

#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"

namespace lumetto {

namespace recipe {

// Tests one operation against its limits; a part edit's nested operations too.
CoreResult<void> validate_op(const edit::EditOp& op);

// Succeeds for a finite `value` within min..max (both ends allowed); otherwise
// "{label} must be between {min} and {max}, got {value}".
CoreResult<void> check_range(std::string_view label, float value, float min, float max);

// At most 20 regions, each inside the picture with its strength and times in range.
CoreResult<void> validate_blur_regions(const std::vector<edit::BlurRegion>& regions);

}  // namespace recipe

namespace text {
// Each item: some text of at most 200 characters, position, size, colour and times.
CoreResult<void> validate_text_items(const std::vector<edit::TextItem>& items);
}  // namespace text

namespace local {
// The counts, numbers, coordinates and labels of a target.
CoreResult<void> validate_target(const edit::Target& target);
}  // namespace local

namespace patch {
// File names as the erase tool makes them, rectangles inside the photo.
CoreResult<void> validate_patches(const std::vector<edit::ErasePatch>& patches);
}  // namespace patch

}  // namespace lumetto
