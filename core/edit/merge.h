// Merging new operations into a recipe, and comparing recipes for the edit history.
// Every path that stores a recipe goes through merge_ops; a whole recipe is checked
// by merging its operations into the empty recipe. Operations are plain values:
// copying one copies all it holds, and destroying it releases all of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"

namespace lumetto::recipe {

// What makes two operations the same adjustment: the kind, and in addition the
// band of an hsl operation and the target key of a part edit.
struct OpSlot {
  std::size_t kind = 0;
  std::optional<edit::HslBand> band;
  std::string target_key;
  friend bool operator==(const OpSlot&, const OpSlot&) = default;
};
OpSlot op_slot(const edit::EditOp& op);

// The recipe with `new_ops` merged in, each validated just before it is merged;
// or the first failure, leaving nothing half-merged.
CoreResult<edit::Recipe> merge_ops(const edit::Recipe& recipe,
                                   const std::vector<edit::EditOp>& new_ops);

// An operation that leaves the picture as it is; a merge drops it.
bool op_does_nothing(const edit::EditOp& op);

// Same kind and every field equal; numbers compare as numbers (-0 equals 0, a NaN
// equals nothing).
bool op_eq(const edit::EditOp& a, const edit::EditOp& b);

// The compact stored text of the operation, which sort_ops orders by.
std::string op_sort_key(const edit::EditOp& op);
// A stable sort by op_sort_key, byte by byte, so lists holding the same operations in any
// order come out alike.
void sort_ops(std::vector<edit::EditOp>& ops);

// A copy of the next operation of `a`, from `position` on, whose slot no operation
// of `b` holds; `position` moves past it. Nothing at the end of `a`.
std::optional<edit::EditOp> next_unmatched_op(const edit::Recipe& a, std::size_t& position,
                                              const edit::Recipe& b);

// How a merge turned or mirrored the picture, and which kinds it was handed anew.
struct GeometryChange {
  int quarter_turns = 0;  // 0..3, clockwise
  bool mirror_left_right = false;
  bool mirror_top_bottom = false;
  bool one_flip_axis_changed = false;
  bool crop_given = false;
  bool straighten_given = false;
  bool blur_given = false;
  bool text_given = false;
};

// Keeps `op` in step with a geometry change; false when the op must go.
bool reconcile_geometry_op(const GeometryChange& change, edit::EditOp& op);

}  // namespace lumetto::recipe
