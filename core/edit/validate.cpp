/*
 * Checks the numbers, counts, colours, file names and shapes inside edit operations and turns the
 * first breach into an InvalidEdit message. The centre is validate_op, which picks the limits by
 * the kind an operation holds and applies them through check_range or a helper for that kind.
 * Targets, text items, blur regions and patches have public checks of their own, and validate_op
 * reaches those too. A part edit leads back into validate_op for each nested operation. No state
 * is kept between calls, but inside a function the order of the steps decides which message the
 * caller gets.
 */
#include "core/edit/validate.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/error/overloaded.h"
#include "base/error/utf8.h"
#include "base/json/write.h"
#include "core/edit/color.h"
#include "core/edit/names.h"

namespace lumetto {

namespace {

using edit::EditOp;

// Returns the failure wrapper rather than a CoreResult, so a check can write `return invalid(...)`
// and let it convert. The text is taken by value and moved into the error.
Unexpected<error::InvalidEdit> invalid(std::string message) {
  return fail(error::InvalidEdit{std::move(message)});
}

// Both ends count as inside. The finite test makes the refusal of NaN and the infinities explicit,
// so a caller may use the value in sums afterwards.
bool within(float value, float min, float max) {
  return std::isfinite(value) && value >= min && value <= max;
}

// Used by the two operations whose optional target names what stays untouched, where the
// background would contradict the operation.
bool is_background(const edit::Target& target) {
  return std::holds_alternative<edit::Target::Background>(target.kind);
}

// Shared by face lists and subject lists, each with its own message. Only finiteness is tested: a
// box of 0, 0, 5, -1 passes, and so does a reference without a box.
CoreResult<void> validate_subject_boxes(const std::vector<edit::SubjectRef>& refs,
                                        std::string_view message) {
  for (const edit::SubjectRef& ref : refs) {
    if (ref.bbox) {
      for (float v : *ref.bbox) {
        if (!std::isfinite(v)) return invalid(std::string(message));
      }
    }
  }
  return {};
}

// An empty curve is valid and skips the rest; a curve with points needs 2 to 8 of them. Ranges are
// tested for all points before the spacing, so inputs 0.5 then 0 with an output of 1.2 are
// reported as an output out of range, not as a wrong order.
CoreResult<void> validate_tone_curve(const EditOp::ToneCurve& op) {
  const auto& points = op.points;
  if (points.empty()) return {};
  if (points.size() < 2 || points.size() > 8) {
    return invalid("tone_curve needs 2 to 8 points, got " + std::to_string(points.size()));
  }
  for (const edit::Point2& point : points) {
    LUMETTO_TRY(recipe::check_range("tone_curve input", point[0], 0, 1));
    LUMETTO_TRY(recipe::check_range("tone_curve output", point[1], 0, 1));
  }
  // Starts at the second point, because each one is compared with its predecessor. Neighbouring
  // inputs must lie at least 0.01 apart: 0 then 0.005 is refused, 0 then 0.01 passes. Equal or
  // falling inputs give a step of zero or less and fail the same test.
  for (std::size_t k = 1; k < points.size(); ++k) {
    const float step = points[k][0] - points[k - 1][0];
    if (!(step >= 0.01f))
      return invalid("tone_curve inputs must increase from one point to the next");
  }
  return {};
}

// The largest x, 0.95, leaves room for the smallest width, 0.05, and y pairs with height in the
// same way. The single ranges come first, so the sums below work on finite numbers.
CoreResult<void> validate_crop(const EditOp::Crop& op) {
  LUMETTO_TRY(recipe::check_range("crop x", op.x, 0, 0.95f));
  LUMETTO_TRY(recipe::check_range("crop y", op.y, 0, 0.95f));
  LUMETTO_TRY(recipe::check_range("crop width", op.width, 0.05f, 1));
  LUMETTO_TRY(recipe::check_range("crop height", op.height, 0.05f, 1));
  const float right = op.x + op.width;
  const float bottom = op.y + op.height;
  // The slack of 0.001 lets through sums that float rounding pushes slightly above 1. An x of 0.5
  // with a width of 0.5 gives 1 and passes; a width of 0.502 gives 1.002 and is refused.
  if (!(right <= 1.001f) || !(bottom <= 1.001f)) {
    return invalid("crop reaches outside the photo: x + width and y + height must be at most 1");
  }
  return {};
}

// The kind of `keep` is tested before any number, so a background target is reported even when
// `edge` is out of range as well. A missing `keep` is allowed.
CoreResult<void> validate_background(const EditOp::Background& op) {
  if (op.keep && is_background(*op.keep)) {
    return invalid(
        "background keep is what stays in front: subjects, people or an area, not the background");
  }
  LUMETTO_TRY(recipe::check_range("background edge", op.edge, 0, 100));
  // A refusal here carries the target's own message, which speaks of a local target even though
  // the operation is a background edit.
  if (op.keep) LUMETTO_TRY(local::validate_target(*op.keep));
  // Only the success of the parse matters; the colour it yields is dropped.
  if (!color::parse_hex_color(op.color)) {
    return invalid("background color must look like \"#FFFFFF\", got " + op.color);
  }
  return recipe::check_range("background amount", op.amount, 0, 100);
}

// The two amounts are checked even without a focus, so this order must stay ahead of the early
// return. A missing focus is valid.
CoreResult<void> validate_depth_blur(const EditOp::DepthBlur& op) {
  LUMETTO_TRY(recipe::check_range("depth_blur amount", op.amount, 0, 100));
  LUMETTO_TRY(recipe::check_range("depth_blur edge", op.edge, 0, 100));
  if (!op.focus) return {};
  if (is_background(*op.focus)) {
    return invalid(
        "depth_blur focus is what stays sharp: subjects, people, faces or an area, not the "
        "background");
  }
  return local::validate_target(*op.focus);
}

// No list of faces means every face, while a list that is present must name at least one. The four
// amounts are checked first, the list and its boxes last.
CoreResult<void> validate_retouch(const EditOp::Retouch& op) {
  LUMETTO_TRY(recipe::check_range("retouch smooth", op.smooth, 0, 100));
  LUMETTO_TRY(recipe::check_range("retouch brighten", op.brighten, 0, 100));
  LUMETTO_TRY(recipe::check_range("retouch even_tone", op.even_tone, 0, 100));
  LUMETTO_TRY(recipe::check_range("retouch eyes", op.eyes, 0, 100));
  if (!op.faces) return {};
  // Starting from "not empty" lets one flag cover both faults: an empty list is already false
  // before the loop, and an index of 0 turns it false inside. Both give the same message.
  bool numbered = !op.faces->empty();
  for (const edit::SubjectRef& face : *op.faces) numbered = numbered && face.index >= 1;
  if (!numbered)
    return invalid("retouch faces lists face numbers from 1, or is left out for every face");
  return validate_subject_boxes(*op.faces, "a face box (bbox) must hold four finite numbers");
}

// The kinds a part edit may hold: tone, colour and detail adjustments.
bool local_may_hold(const EditOp& op) {
  // The numbers follow the position of each kind, so inserting or moving a kind means revisiting
  // them. Positions up to 18 pass except 12; whatever comes after 18 is refused, and that includes
  // a part edit itself.
  switch (op.kind_index()) {
    case 12:  // vignette
    case 19:  // grain
      return false;
    default:
      return op.kind_index() <= 18;
  }
}

// The target comes first, so a bad subject number is reported before a bad nested amount. An empty
// list of operations passes.
CoreResult<void> validate_local(const EditOp::Local& op) {
  LUMETTO_TRY(local::validate_target(op.target));
  LUMETTO_TRY(recipe::check_range("local feather", op.feather, 0, 100));
  for (const EditOp& nested : op.ops) {
    // This test must run before the recursive call below. Since it refuses a part edit inside a
    // part edit, validate_op and validate_local cannot call each other more than one level deep.
    if (!local_may_hold(nested)) {
      return invalid(std::string(edit::op_tag(nested)) +
                     " cannot be applied to one part of a photo; local takes tone, color and "
                     "detail adjustments");
    }
    LUMETTO_TRY(recipe::validate_op(nested));
  }
  return {};
}

// A missing end is valid. Checking the start first means that a NaN start is blamed on the start
// and never reaches the sum. With a start of 2 the end must be 2.5 or more; 2.4, NaN and infinity
// are refused.
CoreResult<void> validate_trim(const EditOp::Trim& op) {
  LUMETTO_TRY(recipe::check_range("trim start", op.start, 0, 86400));
  if (op.end && !(std::isfinite(*op.end) && *op.end >= op.start + 0.5f)) {
    return invalid("trim end must be at least half a second after start (" +
                   json::message_number(op.start) + "), got " + json::message_number(*op.end));
  }
  return {};
}

}  // namespace

namespace recipe {

// The message is built only on failure, and the label is copied into it then. The limits are
// printed as passed in, so they cannot drift from the ones tested.
CoreResult<void> check_range(std::string_view label, float value, float min, float max) {
  if (within(value, min, max)) return {};
  return invalid(std::string(label) + " must be between " + json::message_number(min) + " and " +
                 json::message_number(max) + ", got " + json::message_number(value));
}

// There is no catch-all handler, so a new kind of operation does not compile until it gets its
// limits here. Handlers with one amount reuse the tag as their label; those with several fields
// spell out a label for each. The handlers that use LUMETTO_TRY or return `{}` state their result
// type, because all of them must agree on it.
CoreResult<void> validate_op(const EditOp& op) {
  const std::string_view tag = edit::op_tag(op);
  return std::visit(
      Overloaded{
          [](const EditOp::Exposure& o) { return check_range("exposure", o.ev, -3, 3); },
          [&](const EditOp::Contrast& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Saturation& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Vibrance& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Temperature& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Tint& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Highlights& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Shadows& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Whites& o) { return check_range(tag, o.amount, -100, 100); },
          [&](const EditOp::Blacks& o) { return check_range(tag, o.amount, -100, 100); },
          [](const EditOp::ToneCurve& o) { return validate_tone_curve(o); },
          [](const EditOp::Hsl& o) -> CoreResult<void> {
            LUMETTO_TRY(check_range("hsl hue", o.hue, -100, 100));
            LUMETTO_TRY(check_range("hsl saturation", o.saturation, -100, 100));
            return check_range("hsl luminance", o.luminance, -100, 100);
          },
          [](const EditOp::Vignette& o) -> CoreResult<void> {
            LUMETTO_TRY(check_range("vignette", o.amount, -100, 100));
            return check_range("vignette midpoint", o.midpoint, 0, 100);
          },
          [](const EditOp::Sharpen& o) -> CoreResult<void> {
            LUMETTO_TRY(check_range("sharpen", o.amount, 0, 100));
            return check_range("sharpen radius", o.radius, 0.5f, 3);
          },
          [&](const EditOp::Denoise& o) { return check_range(tag, o.amount, 0, 100); },
          [&](const EditOp::Glow& o) { return check_range(tag, o.amount, 0, 100); },
          [&](const EditOp::SkinSoften& o) { return check_range(tag, o.amount, 0, 100); },
          [&](const EditOp::Fade& o) { return check_range(tag, o.amount, 0, 100); },
          [](const EditOp::SplitTone& o) -> CoreResult<void> {
            LUMETTO_TRY(check_range("split_tone highlight_hue", o.highlight_hue, 0, 360));
            LUMETTO_TRY(check_range("split_tone highlight_amount", o.highlight_amount, 0, 100));
            LUMETTO_TRY(check_range("split_tone shadow_hue", o.shadow_hue, 0, 360));
            LUMETTO_TRY(check_range("split_tone shadow_amount", o.shadow_amount, 0, 100));
            return check_range("split_tone balance", o.balance, -100, 100);
          },
          [](const EditOp::Grain& o) -> CoreResult<void> {
            LUMETTO_TRY(check_range("grain", o.amount, 0, 100));
            return check_range("grain size", o.size, 1, 3);
          },
          [](const EditOp::Rotate& o) -> CoreResult<void> {
            if (o.quarter_turns <= 3) return {};
            return invalid("rotate quarter_turns must be 0 to 3, got " +
                           std::to_string(o.quarter_turns));
          },
          [](const EditOp::Flip&) -> CoreResult<void> { return {}; },
          [](const EditOp::Straighten& o) { return check_range("straighten", o.degrees, -45, 45); },
          [](const EditOp::Crop& o) { return validate_crop(o); },
          [](const EditOp::Blur& o) { return validate_blur_regions(o.regions); },
          [](const EditOp::Background& o) { return validate_background(o); },
          [](const EditOp::DepthBlur& o) { return validate_depth_blur(o); },
          [](const EditOp::Retouch& o) { return validate_retouch(o); },
          [](const EditOp::Erase& o) -> CoreResult<void> {
            // The count is limited here and not in validate_patches, so a direct caller of that
            // function gets no limit on the number of patches.
            if (o.patches.size() > 100) {
              return invalid("a photo keeps at most 100 erased spots, got " +
                             std::to_string(o.patches.size()));
            }
            return patch::validate_patches(o.patches);
          },
          [](const EditOp::Local& o) { return validate_local(o); },
          [](const EditOp::Text& o) -> CoreResult<void> {
            // As with patches, the limit of 30 belongs to the operation; validate_text_items
            // accepts a list of any length.
            if (o.items.size() > 30) {
              return invalid("text takes at most 30 items, got " + std::to_string(o.items.size()));
            }
            return text::validate_text_items(o.items);
          },
          [](const EditOp::Trim& o) { return validate_trim(o); },
          [](const EditOp::Speed& o) { return check_range("speed", o.factor, 0.25f, 4); },
          [](const EditOp::Mute&) -> CoreResult<void> { return {}; },
      },
      op.kind);
}

// The count is tested before any region, so 21 bad regions are reported as too many. An empty list
// passes.
CoreResult<void> validate_blur_regions(const std::vector<edit::BlurRegion>& regions) {
  if (regions.size() > 20) {
    return invalid("blur takes at most 20 regions, got " + std::to_string(regions.size()));
  }
  for (const edit::BlurRegion& r : regions) {
    LUMETTO_TRY(check_range("blur x", r.x, 0, 0.99f));
    LUMETTO_TRY(check_range("blur y", r.y, 0, 0.99f));
    LUMETTO_TRY(check_range("blur width", r.width, 0.01f, 1));
    LUMETTO_TRY(check_range("blur height", r.height, 0.01f, 1));
    // Same slack as for a crop: 0.99 plus 0.01 fits, 0.6 plus 0.5 gives 1.1 and is refused.
    const float right = r.x + r.width;
    const float bottom = r.y + r.height;
    if (!(right <= 1.001f) || !(bottom <= 1.001f)) {
      return invalid(
          "a blur region reaches outside the picture: x + width and y + height must be at most 1");
    }
    LUMETTO_TRY(check_range("blur strength", r.strength, 0, 100));
    // The end is looked at only together with a start, so a region that has just an end passes
    // whatever its value. With both, the end must be strictly later: 5 to 5 is refused.
    if (r.start) {
      LUMETTO_TRY(check_range("blur start", *r.start, 0, 86400));
      if (r.end && !(*r.end > *r.start)) {
        return invalid("a blur region's end (" + json::message_number(*r.end) +
                       ") must come after its start (" + json::message_number(*r.start) + ")");
      }
    }
  }
  return {};
}

}  // namespace recipe

namespace text {

// Items are checked in turn, and the checks inside an item run from text to position, size, colour
// and times. An empty list passes.
CoreResult<void> validate_text_items(const std::vector<edit::TextItem>& items) {
  for (const edit::TextItem& item : items) {
    // Decoding first makes the limit count characters instead of bytes, so 200 letters of three
    // bytes each still fit.
    const std::u32string chars = utf8::decode(item.text);
    // Starts true so that an empty text counts as blank; a single character that is not white
    // space clears it. White space still counts towards the 200.
    bool blank = true;
    for (char32_t c : chars) blank = blank && utf8::is_white_space(c);
    if (blank) return invalid("a text item needs some text");
    if (chars.size() > 200) {
      return invalid("a text item can be at most 200 characters, got " +
                     std::to_string(chars.size()));
    }
    LUMETTO_TRY(recipe::check_range("text x", item.x, 0, 1));
    LUMETTO_TRY(recipe::check_range("text y", item.y, 0, 1));
    LUMETTO_TRY(recipe::check_range("text size", item.size, 0.02f, 0.2f));
    if (!color::parse_hex_color(item.color)) {
      return invalid("text color must look like \"#FFFFFF\", got " + item.color);
    }
    if (item.start && !(std::isfinite(*item.start) && *item.start >= 0)) {
      return invalid("text start must be 0 or more, got " + json::message_number(*item.start));
    }
    // An end without a start is not examined. An end equal to the start is refused.
    if (item.start && item.end && !(*item.end > *item.start)) {
      return invalid("a text item's end (" + json::message_number(*item.end) +
                     ") must come after its start (" + json::message_number(*item.start) + ")");
    }
  }
  return {};
}

}  // namespace text

namespace local {

namespace {

// The same number may appear twice, because only the count, the lower bound and the boxes are
// tested.
CoreResult<void> validate_subjects(const edit::Target::Subjects& subjects) {
  const auto& items = subjects.items;
  if (items.empty() || items.size() > 8) {
    return invalid("local target subjects takes 1 to 8 subject numbers from find_subjects, got " +
                   std::to_string(items.size()));
  }
  for (const edit::SubjectRef& item : items) {
    if (item.index < 1) return invalid("subject numbers start at 1, as find_subjects lists them");
  }
  return validate_subject_boxes(items, "a subject box (bbox) must hold four finite numbers");
}

// A usable area needs something that marks the part: a point with label 1, or a box made of a
// label 2 and a label 3 corner. Points with label 0 are valid but do not suffice alone.
CoreResult<void> validate_area(const edit::Target::Area& area) {
  if (area.points.empty() || area.points.size() > 16) {
    return invalid("an area takes 1 to 16 points, got " + std::to_string(area.points.size()));
  }
  int on_part = 0;
  int first_corners = 0;
  int second_corners = 0;
  for (const edit::Point3& p : area.points) {
    // The label arrives as a float beside the coordinates, hence the exact comparisons: 1.5 and
    // NaN match none of them and are refused.
    const float label = p[2];
    if (!within(p[0], 0, 1) || !within(p[1], 0, 1) ||
        !(label == 0 || label == 1 || label == 2 || label == 3)) {
      return invalid("area points are [x, y, label] with x and y 0..1 and label 0, 1, 2 or 3");
    }
    on_part += label == 1;
    first_corners += label == 2;
    second_corners += label == 3;
  }
  // Equal counts alone would let two complete boxes through, so the second half of the test limits
  // the pair to one. How the two corners lie to each other is not tested.
  if (first_corners != second_corners || first_corners > 1) {
    return invalid("an area has at most one box, given as a label 2 and a label 3 corner");
  }
  if (on_part == 0 && first_corners == 0) {
    return invalid("an area needs a point on the part (label 1) or a box");
  }
  if (area.lasso) {
    // One flag gathers the count and all coordinates, since both faults share a message.
    bool fits = area.lasso->size() >= 3 && area.lasso->size() <= 400;
    for (const edit::Point2& p : *area.lasso)
      fits = fits && within(p[0], 0, 1) && within(p[1], 0, 1);
    if (!fits) return invalid("a lasso is 3 to 400 [x, y] points, each 0..1");
  }
  return {};
}

// The shape of the strokes is judged before the radius, so a brush with no strokes and a radius of
// 0.25 is reported for its strokes.
CoreResult<void> validate_brush(const edit::Target::Brush& brush) {
  bool fits = !brush.strokes.empty() && brush.strokes.size() <= 50;
  for (const auto& stroke : brush.strokes) fits = fits && !stroke.empty() && stroke.size() <= 2000;
  for (const auto& stroke : brush.strokes) {
    for (const edit::Point2& p : stroke) fits = fits && within(p[0], 0, 1) && within(p[1], 0, 1);
  }
  if (!fits) return invalid("a brush is 1 to 50 strokes of 1 to 2000 [x, y] points, each 0..1");
  if (!within(brush.radius, 0.001f, 0.2f)) {
    return invalid("a brush radius is 0.001 to 0.2 of the shorter side, got " +
                   json::message_number(brush.radius));
  }
  return {};
}

}  // namespace

// The last handler accepts the kinds that have no check of their own, such as people or faces.
// Unlike validate_op, this compiles when a new kind of target is added and lets it pass unchecked,
// so a kind with data needs its handler added by hand.
CoreResult<void> validate_target(const edit::Target& target) {
  return std::visit(Overloaded{
                        [](const edit::Target::Subjects& t) { return validate_subjects(t); },
                        [](const edit::Target::Area& t) { return validate_area(t); },
                        [](const edit::Target::Brush& t) { return validate_brush(t); },
                        [](const auto&) -> CoreResult<void> { return {}; },
                    },
                    target.kind);
}

}  // namespace local

namespace patch {

namespace {

bool made_by_tool(std::string_view file) {
  constexpr std::string_view suffix = ".png";
  // The limit of 64 includes the ending: 60 characters plus ".png" fit, 61 do not. The comparison
  // is case-sensitive, so ".PNG" is refused.
  if (file.size() < 4 || file.size() > 64 || !file.ends_with(suffix)) return false;
  while (file.ends_with(suffix)) file.remove_suffix(suffix.size());
  for (char c : file) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// The rectangle is x, y, width and height. Each must lie in 0..1, the sizes must be above zero,
// and the far edges get the same 0.001 slack as a crop: 0.9 plus 0.2 gives 1.1 and fails.
bool inside_photo(const edit::Rect& r) {
  for (float v : r) {
    if (!within(v, 0, 1)) return false;
  }
  const float right = r[0] + r[2];
  const float bottom = r[1] + r[3];
  return r[2] > 0 && r[3] > 0 && right <= 1.001f && bottom <= 1.001f;
}

}  // namespace

// The name is tested before the rectangle of the same patch, and a failing patch ends the loop
// before later ones are seen.
CoreResult<void> validate_patches(const std::vector<edit::ErasePatch>& patches) {
  for (const edit::ErasePatch& p : patches) {
    if (!made_by_tool(p.file)) {
      return invalid(
          "erase patches are made by the erase tool; their names cannot be written by hand");
    }
    if (!inside_photo(p.rect)) {
      return invalid("an erase patch must lie inside the photo, got [" +
                     json::rect_number(p.rect[0]) + ", " + json::rect_number(p.rect[1]) + ", " +
                     json::rect_number(p.rect[2]) + ", " + json::rect_number(p.rect[3]) + "]");
    }
  }
  return {};
}

}  // namespace patch

}  // namespace lumetto
