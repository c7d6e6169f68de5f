/*
 * Writes ops, text items, subject references and erase patches as compact JSON into a string the
 * caller passes in. Only the brackets and commas around ops are made here; the core writers do the
 * rest.
 */
#include "app/encode.h"

#include <utility>

#include "core/edit/recipe_writer.h"

namespace lumetto::app_encode {

std::string edit_ops_to_json_string(std::vector<edit::EditOp>&& ops) {
  // Moved into a local so that the ops are freed on return, not when the caller's list ends.
  const std::vector<edit::EditOp> taken = std::move(ops);
  std::string out;
  out.reserve(128);
  write_edit_ops_json(out, taken);
  return out;
}

void write_edit_ops_json(std::string& out, const std::vector<edit::EditOp>& ops) {
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ',';
    recipe::write_op(out, ops[i]);
  }
  out += ']';
}

void write_text_item_json(const std::vector<edit::TextItem>& items, std::string& out) {
  text::write_text_items_json(out, items);
}

void write_subject_refs_json(const std::vector<edit::SubjectRef>& refs, std::string& out) {
  local::write_subject_refs_json(out, refs);
}

void write_erase_patch_json(const edit::ErasePatch& patch, std::string& out) {
  patch::write_erase_patch_json(out, patch);
}

}  // namespace lumetto::app_encode
