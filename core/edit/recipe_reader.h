// Reading recipes and edit operations. Reading checks shapes and types only, never ranges.
//
// The readers of buffered values are shared by every path that takes operations: the stored
// recipe text (here), command arguments and tool arguments. Each path passes its own
// json::Wording; their errors carry no position until a text reader places them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/error.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "core/edit/edit_op.h"

namespace lumetto {

template <class T>
using ReadResult = Result<T, json::Error>;

namespace recipe {

// A stored recipe, {"ops":[...]} or [[...]]; a failure names its line and column.
ReadResult<edit::Recipe> recipe_from_json(std::string_view text);
// The list of operations at the reader's place in the text.
json::Status ops_from_json(json::TextReader& reader, std::vector<edit::EditOp>& out);

// A tag to the kind's index 0..33 (also named app_decode::edit_op_tag_from_str).
ReadResult<std::size_t> op_tag_from_str(std::string_view tag);
// The tag of a nested operation: a tag text or an index.
ReadResult<std::size_t> op_tag_from_content(const json::BufferedValue& tag,
                                            const json::Wording& wording);
// One operation of kind `kind` from what follows its tag (a map or a sequence). This is the
// field reader of every kind (recipe::exposure_op_from_content and so on).
ReadResult<edit::EditOp> op_from_content(std::size_t kind, json::BufferedValue&& body,
                                         const json::Wording& wording);
// A nested list of operations (the ops of a local operation); tags may be indices.
ReadResult<std::vector<edit::EditOp>> ops_from_content(json::BufferedValue&& list,
                                                       const json::Wording& wording);

// Key matchers: the field's position in declared order, or the field count for a key to
// skip. Keys only ever arrive as text here, so these also serve as the byte-string forms.
std::size_t hsl_op_field_from_str(std::string_view key);
std::size_t split_tone_op_field_from_str(std::string_view key);
std::size_t crop_op_field_from_str(std::string_view key);
std::size_t retouch_op_field_from_str(std::string_view key);
std::size_t background_op_field_from_str(std::string_view key);

}  // namespace recipe

namespace local {
// A target tagged by "kind" (a name, or an index 0..6).
ReadResult<edit::Target> target_from_content(json::BufferedValue&& value,
                                             const json::Wording& wording);
ReadResult<std::size_t> target_kind_from_str(std::string_view name);
ReadResult<std::vector<edit::SubjectRef>> subject_refs_from_content(json::BufferedValue&& value,
                                                                    const json::Wording& wording);
}  // namespace local

namespace text {
std::size_t text_item_field_from_str(std::string_view key);
ReadResult<edit::Anchor> anchor_from_str(std::string_view name);
ReadResult<edit::TextStyle> text_style_from_str(std::string_view name);
}  // namespace text

namespace overlay {
std::size_t blur_region_field_from_str(std::string_view key);
}  // namespace overlay

namespace patch {
std::size_t redrawn_field_from_str(std::string_view key);
}  // namespace patch

namespace hsl {
ReadResult<edit::HslBand> band_from_str(std::string_view name);
}  // namespace hsl

namespace edit {
// Also named edit::parse_aspect_ratio.
ReadResult<AspectRatio> aspect_ratio_from_name(std::string_view name);
}  // namespace edit

}  // namespace lumetto
