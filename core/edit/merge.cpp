/*
 * Merging works on a copy of the recipe's operations: each new one is validated, pushes out
 * whatever held its slot, and goes to the end unless it is neutral. Part edits are counted and the
 * starting and final geometry compared only after the last one, so a flip set and undone within
 * one call moves nothing. Crops, straightens, blurs and texts that were not given anew are then
 * adapted to the turn or mirror. The history helpers below reuse the same slots and the stored
 * text.
 */
#include "core/edit/merge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/edit/recipe_writer.h"
#include "core/edit/validate.h"

namespace lumetto::recipe {

namespace {

using edit::Anchor;
using edit::EditOp;

constexpr std::size_t kMaxPartEdits = 8;

template <class K>
bool holds(const EditOp& op) {
  return op.get_if<K>() != nullptr;
}

// Searches from the back because a stored recipe may hold two operations of one kind, and here the
// later one counts. The pointer leads into `ops` and is good only while that vector stays
// unchanged.
template <class K>
const K* last_of(const std::vector<EditOp>& ops) {
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (const K* found = it->get_if<K>()) return found;
  }
  return nullptr;
}

template <class K>
bool any_of_kind(const std::vector<EditOp>& ops) {
  return std::any_of(ops.begin(), ops.end(), holds<K>);
}

GeometryChange geometry_change(const std::vector<EditOp>& before, const std::vector<EditOp>& after,
                               const std::vector<EditOp>& new_ops) {
  auto turns = [](const std::vector<EditOp>& ops) {
    const auto* rotate = last_of<EditOp::Rotate>(ops);
    return rotate ? int(rotate->quarter_turns) : 0;
  };
  // A missing flip counts as one with both axes off, so removing a flip registers as a change just
  // as adding one does.
  const EditOp::Flip none{};
  const auto* flip_before = last_of<EditOp::Flip>(before);
  const auto* flip_after = last_of<EditOp::Flip>(after);
  const EditOp::Flip& fb = flip_before ? *flip_before : none;
  const EditOp::Flip& fa = flip_after ? *flip_after : none;
  const bool horizontal_changed = fb.horizontal != fa.horizontal;
  const bool vertical_changed = fb.vertical != fa.vertical;

  GeometryChange change;
  // The added 4 keeps the remainder in 0..3 when the turn goes backwards: from 1 to 0 gives -1,
  // then 3; from 3 to 1 gives -2, then 2.
  change.quarter_turns = ((turns(after) - turns(before)) % 4 + 4) % 4;
  // A half turn equals mirroring both axes, so it is folded into the mirror flags by exclusive or.
  // A half turn together with a horizontal flip cancels left-right and leaves only top-bottom
  // mirrored.
  const bool half_turn = change.quarter_turns == 2;
  change.mirror_left_right = horizontal_changed != half_turn;
  change.mirror_top_bottom = vertical_changed != half_turn;
  change.one_flip_axis_changed = horizontal_changed != vertical_changed;
  // These flags look at what was handed in, not at what survived, so a neutral crop that the merge
  // dropped still counts as given.
  change.crop_given = any_of_kind<EditOp::Crop>(new_ops);
  change.straighten_given = any_of_kind<EditOp::Straighten>(new_ops);
  change.blur_given = any_of_kind<EditOp::Blur>(new_ops);
  change.text_given = any_of_kind<EditOp::Text>(new_ops);
  return change;
}

// round(v * 10000) / 10000 in f32, halves away from zero.
float round4(float v) { return std::round(v * 10000.0f) / 10000.0f; }

// The left edge (or top edge) of a box mirrored across the picture.
float mirrored_edge(float edge, float extent) {
  // An edge at 0.1 with extent 0.5 lands at 1 - 0.1 - 0.5 = 0.4. The clamp catches a box touching
  // the far side, where float error could give a tiny negative edge; the rounding removes such
  // residue elsewhere.
  return round4(std::max(1.0f - edge - extent, 0.0f));
}

Anchor swap_left_right(Anchor a) {
  switch (a) {
    case Anchor::TopLeft:
      return Anchor::TopRight;
    case Anchor::TopRight:
      return Anchor::TopLeft;
    case Anchor::Left:
      return Anchor::Right;
    case Anchor::Right:
      return Anchor::Left;
    case Anchor::BottomLeft:
      return Anchor::BottomRight;
    case Anchor::BottomRight:
      return Anchor::BottomLeft;
    // Top, Center and Bottom lie on the mirror axis and stay as they are.
    default:
      return a;
  }
}

Anchor swap_top_bottom(Anchor a) {
  switch (a) {
    case Anchor::TopLeft:
      return Anchor::BottomLeft;
    case Anchor::BottomLeft:
      return Anchor::TopLeft;
    case Anchor::Top:
      return Anchor::Bottom;
    case Anchor::Bottom:
      return Anchor::Top;
    case Anchor::TopRight:
      return Anchor::BottomRight;
    case Anchor::BottomRight:
      return Anchor::TopRight;
    // Left, Center and Right lie on this axis and stay.
    default:
      return a;
  }
}

bool is_zero(float v) { return v == 0; }

// The neutral values of each kind (floats compared exactly, -0 counting as 0).
struct DoesNothing {
  bool operator()(const EditOp::Exposure& o) const { return is_zero(o.ev); }
  // Neutral when every point lies on the diagonal, within 0.000001. A curve without points passes
  // too, as all_of is true for an empty range.
  bool operator()(const EditOp::ToneCurve& o) const {
    return std::all_of(o.points.begin(), o.points.end(),
                       [](const edit::Point2& p) { return std::fabs(p[0] - p[1]) < 0.000001f; });
  }
  bool operator()(const EditOp::Hsl& o) const {
    return is_zero(o.hue) && is_zero(o.saturation) && is_zero(o.luminance);
  }
  bool operator()(const EditOp::SplitTone& o) const {
    return is_zero(o.highlight_amount) && is_zero(o.shadow_amount);
  }
  bool operator()(const EditOp::Rotate& o) const { return o.quarter_turns == 0; }
  bool operator()(const EditOp::Flip& o) const { return !o.horizontal && !o.vertical; }
  bool operator()(const EditOp::Straighten& o) const { return is_zero(o.degrees); }
  // The whole frame is neutral only without an aspect; a stored aspect keeps the crop alive.
  bool operator()(const EditOp::Crop& o) const {
    return o.x == 0 && o.y == 0 && o.width == 1 && o.height == 1 && !o.aspect;
  }
  bool operator()(const EditOp::Blur& o) const { return o.regions.empty(); }
  bool operator()(const EditOp::Erase& o) const { return o.patches.empty(); }
  bool operator()(const EditOp::Local& o) const { return o.ops.empty(); }
  bool operator()(const EditOp::Text& o) const { return o.items.empty(); }
  bool operator()(const EditOp::Background& o) const {
    return o.style == edit::BackgroundStyle::Original;
  }
  bool operator()(const EditOp::Retouch& o) const {
    return is_zero(o.smooth) && is_zero(o.brighten) && is_zero(o.even_tone) && is_zero(o.eyes);
  }
  bool operator()(const EditOp::Trim& o) const { return is_zero(o.start) && !o.end; }
  bool operator()(const EditOp::Speed& o) const { return o.factor == 1; }
  bool operator()(const EditOp::Mute& o) const { return !o.on; }
  // Every other kind has an amount: contrast .. blacks, vignette, sharpen, denoise, glow,
  // skin_soften, fade, grain, depth_blur.
  template <class K>
  bool operator()(const K& o) const {
    // The overloads above win over this template for their own types. A kind with neither its own
    // overload nor an `amount` member fails to compile here.
    return is_zero(o.amount);
  }
};

}  // namespace

OpSlot op_slot(const EditOp& op) {
  OpSlot slot{op.kind_index(), std::nullopt, {}};
  if (const auto* hsl = op.get_if<EditOp::Hsl>()) slot.band = hsl->band;
  if (const auto* part = op.get_if<EditOp::Local>())
    slot.target_key = local::target_key(part->target);
  return slot;
}

CoreResult<edit::Recipe> merge_ops(const edit::Recipe& recipe, const std::vector<EditOp>& new_ops) {
  std::vector<EditOp> work = recipe.ops;
  std::vector<OpSlot> slots;  // beside `work`, so each key is made once per call
  slots.reserve(work.size() + new_ops.size());
  for (const EditOp& op : work) slots.push_back(op_slot(op));

  for (const EditOp& op : new_ops) {
    LUMETTO_TRY(validate_op(op));
    OpSlot slot = op_slot(op);
    std::optional<EditOp> old;
    // Only the first operation with this slot is taken out. Both vectors must lose the same index,
    // or later slots would point at the wrong operations.
    if (auto at = std::find(slots.begin(), slots.end(), slot); at != slots.end()) {
      const auto index = at - slots.begin();
      old = std::move(work[index]);
      work.erase(work.begin() + index);
      slots.erase(at);
    }
    // Starting from the new operation means a repeated part keeps the new target and feather; only
    // its nested list is combined with the old one.
    EditOp result = op;
    if (const auto* part = op.get_if<EditOp::Local>(); part && !part->ops.empty()) {
      // Giving the same part again adds to its adjustments.
      const auto* old_part = old ? old->get_if<EditOp::Local>() : nullptr;
      // The nested list follows the same rules through recursion, starting from the old part's
      // list or from nothing. An exposure of 0 therefore removes the part's old exposure.
      auto nested =
          merge_ops(edit::Recipe{old_part ? old_part->ops : std::vector<EditOp>{}}, part->ops);
      if (!nested) return fail(std::move(nested).error());
      result.get_if<EditOp::Local>()->ops = std::move(nested->ops);
    }
    // The old holder is already gone, so skipping the push is what removes an adjustment. This
    // covers a part given with no ops and one whose nested list became empty.
    if (!op_does_nothing(result)) {
      work.push_back(std::move(result));
      slots.push_back(std::move(slot));
    }
  }

  // Counting after the loop lets one call add a ninth part and remove another, in either order.
  if (std::count_if(work.begin(), work.end(), holds<EditOp::Local>) >
      std::ptrdiff_t(kMaxPartEdits)) {
    return fail(error::InvalidEdit{"a photo takes at most " + std::to_string(kMaxPartEdits) +
                                   " part edits (local); remove one with ops: [] first"});
  }

  const GeometryChange change = geometry_change(recipe.ops, work, new_ops);
  // A change on one flip axis always sets a mirror flag when there is no turn, so this test also
  // lets the straighten case through.
  if (change.quarter_turns != 0 || change.mirror_left_right || change.mirror_top_bottom) {
    std::erase_if(work, [&](EditOp& op) { return !reconcile_geometry_op(change, op); });
  }
  return edit::Recipe{std::move(work)};
}

bool reconcile_geometry_op(const GeometryChange& change, EditOp& op) {
  const bool mirrored = change.mirror_left_right || change.mirror_top_bottom;
  if (auto* crop = op.get_if<EditOp::Crop>(); crop && !change.crop_given) {
    // A quarter turn swaps width and height, so the old crop no longer fits.
    if (change.quarter_turns % 2 == 1) return false;
    if (change.mirror_left_right) crop->x = mirrored_edge(crop->x, crop->width);
    if (change.mirror_top_bottom) crop->y = mirrored_edge(crop->y, crop->height);
  } else if (auto* straighten = op.get_if<EditOp::Straighten>();
             straighten && !change.straighten_given && change.one_flip_axis_changed) {
    // Mirroring one axis reverses the direction of a tilt, so 3 degrees becomes -3. Mirroring both
    // amounts to a half turn, which keeps it.
    straighten->degrees = -straighten->degrees;
  } else if (auto* blur = op.get_if<EditOp::Blur>(); blur && !change.blur_given && mirrored) {
    for (edit::BlurRegion& r : blur->regions) {
      if (change.mirror_left_right) r.x = mirrored_edge(r.x, r.width);
      if (change.mirror_top_bottom) r.y = mirrored_edge(r.y, r.height);
    }
  } else if (auto* text = op.get_if<EditOp::Text>(); text && !change.text_given && mirrored) {
    for (edit::TextItem& item : text->items) {
      if (change.mirror_left_right) {
        // Text is placed by a point without an extent, so the mirror is 1 - x, and the anchor has
        // to swap sides with it.
        item.x = 1 - item.x;
        item.anchor = swap_left_right(item.anchor);
      }
      if (change.mirror_top_bottom) {
        item.y = 1 - item.y;
        item.anchor = swap_top_bottom(item.anchor);
      }
    }
  }
  return true;
}

bool op_does_nothing(const EditOp& op) { return std::visit(DoesNothing{}, op.kind); }

bool op_eq(const EditOp& a, const EditOp& b) { return a == b; }

std::string op_sort_key(const EditOp& op) {
  std::string key;
  write_op(key, op);
  return key;
}

void sort_ops(std::vector<EditOp>& ops) {
  if (ops.size() < 2) return;
  // Each key written once; std::string compares as unsigned bytes.
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) keyed.emplace_back(op_sort_key(ops[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EditOp> sorted;
  sorted.reserve(ops.size());
  // Each index occurs once in `keyed`, so no operation is moved from twice.
  for (const auto& entry : keyed) sorted.push_back(std::move(ops[entry.second]));
  ops = std::move(sorted);
}

std::optional<EditOp> next_unmatched_op(const edit::Recipe& a, std::size_t& position,
                                        const edit::Recipe& b) {
  std::vector<OpSlot> held;
  held.reserve(b.ops.size());
  for (const EditOp& op : b.ops) held.push_back(op_slot(op));
  while (position < a.ops.size()) {
    // The position advances before the test, so a caller that keeps passing the same variable
    // never gets an operation twice.
    const EditOp& op = a.ops[position++];
    // Only slots are compared: an exposure of 0.3 is matched by an exposure of 0.9.
    if (std::find(held.begin(), held.end(), op_slot(op)) == held.end()) return op;
  }
  return std::nullopt;
}

}  // namespace lumetto::recipe
