// Command results: compact JSON text written straight into the response, with the member layout
// and number forms of the stored recipe. Wrapping an op array as {"ops":...} gives the stored
// text of the same list, byte for byte.
#pragma once

#include <string>
#include <vector>

#include "core/edit/edit_op.h"

namespace lumetto::app_encode {

// The op array, as the response body of preset_ops and auto_adjustments.
std::string edit_ops_to_json_string(std::vector<edit::EditOp>&& ops);
void write_edit_ops_json(std::string& out, const std::vector<edit::EditOp>& ops);
void write_text_item_json(const std::vector<edit::TextItem>& items, std::string& out);
void write_subject_refs_json(const std::vector<edit::SubjectRef>& refs, std::string& out);
// {"file":...,"rect":[x,y,w,h],"redrawn":{...}}, "redrawn" only when the patch has one.
void write_erase_patch_json(const edit::ErasePatch& patch, std::string& out);

}  // namespace lumetto::app_encode
