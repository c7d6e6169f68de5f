/*
 * Turns a list of edit operations into an asset's next recipe. The operations are merged into a
 * starting recipe, the whole merged list is checked against the kind of asset, and numbered faces
 * and subjects then get their boxes. A draft check starts from the empty recipe and stores
 * nothing; the apply functions start from the latest recipe inside edit_recipe, which holds the
 * edit lock and saves the result. The first failure ends the work on that asset.
 */
#include "core/media/apply_ops.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "base/json/write.h"
#include "core/edit/merge.h"
#include "core/edit/names.h"
#include "core/library/sql.h"
#include "core/video/render.h"
#include "core/vision/faces.h"
#include "core/vision/masks.h"

namespace lumetto::library {
namespace {

using edit::EditOp;
using edit::Target;

CoreError invalid(std::string message) { return error::InvalidEdit{std::move(message)}; }

// Whole seconds and tenths of a duration in milliseconds, halves up: 10000 as "10.0".
std::string tenths_text(std::uint64_t ms) {
  // 10049 gives "10.0" and 10050 gives "10.1". Rounding comes before the split, so 9960 carries
  // over to "10.0".
  const std::uint64_t tenths = ms / 100 + (ms % 100 >= 50 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

template <class Kind>
bool holds(const EditOp& op) {
  return op.get_if<Kind>() != nullptr;
}

// The Original style leaves the background as it is, so a video may have it and a photo needs no
// cut-out for it.
bool replaces_background(const EditOp& op) {
  const auto* background = op.get_if<EditOp::Background>();
  return background && background->style != edit::BackgroundStyle::Original;
}

CoreResult<void> check_video(const Asset& asset, std::span<const EditOp> ops) {
  if (std::any_of(ops.begin(), ops.end(), replaces_background)) {
    return fail(invalid("replacing the background is for photos; this is a video"));
  }
  if (std::any_of(ops.begin(), ops.end(), holds<EditOp::Local>)) {
    return fail(invalid("editing one part (local) is for photos; this is a video"));
  }
  const video::RenderPlan plan = video::plan_from_ops(ops);
  // An unknown duration counts as 0, so a trim start of 0 or later is then refused below.
  const std::uint64_t duration_ms = asset.duration_ms.value_or(0);
  // For a video of 10000 ms, starts from 9.5 seconds on are refused. This comes before the next
  // check so that a late start gets its own message.
  if (plan.start >= static_cast<double>(duration_ms) / 1000.0 - 0.5) {
    return fail(invalid("trim start " + json::message_number(static_cast<float>(plan.start)) +
                        " is past the end of this " + tenths_text(duration_ms) + "-second video"));
  }
  // The start can be early enough and the trim still keep too little.
  if (video::kept_seconds(plan, duration_ms) < 0.5) {
    return fail(invalid("the trim leaves less than half a second of video"));
  }
  return {};
}

// The refusals that need no image analysis come first, so a photo with a trim fails before a depth
// map or cut-out is asked for.
CoreResult<void> check_photo(Library& library, const Asset& asset, std::span<const EditOp> ops) {
  LUMETTO_TRY(erase::check_patches(library.root(), asset.id, ops));
  // Finds the operation instead of only testing for one, because the message names it.
  const auto video_op = std::find_if(ops.begin(), ops.end(), [](const EditOp& op) {
    return holds<EditOp::Trim>(op) || holds<EditOp::Speed>(op) || holds<EditOp::Mute>(op);
  });
  if (video_op != ops.end()) {
    return fail(invalid(std::string(edit::op_tag(*video_op)) + " is for videos; this is a photo"));
  }
  if (std::any_of(ops.begin(), ops.end(), holds<EditOp::DepthBlur>)) {
    // Only a failure matters here; the map itself is not used.
    LUMETTO_TRY(vision::depth_map(library, asset));
  }
  if (std::any_of(ops.begin(), ops.end(), replaces_background)) {
    LUMETTO_TRY(vision::cutout_mask(library, asset, ops));
  }
  return {};
}

// Retouch references to faces by number get the face's box and name.
CoreResult<void> resolve_retouch_faces(Library& library, const Asset& asset,
                                       std::vector<EditOp>& ops) {
  // Loaded on the first reference without a box and then shared by the rest, so a recipe whose
  // references are all resolved needs no lookup.
  std::optional<std::vector<vision::NumberedFace>> faces;
  for (EditOp& op : ops) {
    auto* retouch = op.get_if<EditOp::Retouch>();
    if (!retouch || !retouch->faces) continue;
    for (edit::SubjectRef& ref : *retouch->faces) {
      // References saved by an earlier edit already carry their box and keep it, whatever the
      // faces are numbered now.
      if (ref.bbox) continue;
      if (!faces) {
        auto found = vision::asset_faces(library, asset.id);
        if (!found) return fail(std::move(found).error());
        faces = std::move(*found);
      }
      // Matched by the face's own number, not by its place in the list.
      const auto face = std::find_if(faces->begin(), faces->end(),
                                     [&](const vision::NumberedFace& f) { return f.index == ref.index; });
      if (face == faces->end()) {
        return fail(invalid("this photo has no face " + std::to_string(ref.index) + "; it has " +
                            std::to_string(faces->size())));
      }
      ref.bbox = face->bbox;
      // The stored name is the Korean word for "face" and the number, so face 2 becomes "얼굴 2".
      ref.name = "얼굴 " + std::to_string(face->index);
    }
  }
  return {};
}

// A retouch counts even when it lists no faces; a part edit counts only when it aims at faces or
// skin.
bool needs_faces(const EditOp& op) {
  if (holds<EditOp::Retouch>(op)) return true;
  const auto* local = op.get_if<EditOp::Local>();
  return local && (std::holds_alternative<Target::Faces>(local->target.kind) ||
                   std::holds_alternative<Target::Skin>(local->target.kind));
}

// The keep, focus and part-edit targets of the top-level operations.
std::vector<Target*> subject_targets(std::vector<EditOp>& ops) {
  // The pointers lead into `ops` itself, so resolving a target changes the operation in place.
  // `ops` must not gain or lose elements while they are in use.
  std::vector<Target*> targets;
  for (EditOp& op : ops) {
    if (auto* local = op.get_if<EditOp::Local>()) {
      targets.push_back(&local->target);
    } else if (auto* background = op.get_if<EditOp::Background>(); background && background->keep) {
      targets.push_back(&*background->keep);
    } else if (auto* depth = op.get_if<EditOp::DepthBlur>(); depth && depth->focus) {
      targets.push_back(&*depth->focus);
    }
  }
  return targets;
}

// Numbered subjects get a box and a name. A people target is only checked for at least one person
// and stays as it is; other targets pass unchanged.
CoreResult<void> resolve_subject_target(Target& target, const std::vector<vision::Subject>& subjects) {
  if (auto* picked = std::get_if<Target::Subjects>(&target.kind)) {
    for (edit::SubjectRef& ref : picked->items) {
      if (ref.bbox) continue;
      // Has its own message, as the one below would offer the numbers "1 to 0".
      if (subjects.empty()) {
        return fail(invalid("this photo has no subjects to edit on their own (find_subjects found "
                            "none); use background or edit the whole photo"));
      }
      const auto subject = std::find_if(subjects.begin(), subjects.end(),
                                        [&](const vision::Subject& s) { return s.index == ref.index; });
      if (subject == subjects.end()) {
        return fail(invalid("this photo has no subject " + std::to_string(ref.index) +
                            "; find_subjects numbers them 1 to " + std::to_string(subjects.size())));
      }
      ref.bbox = subject->bbox;
      ref.name = subject->name;
    }
  } else if (std::holds_alternative<Target::People>(target.kind)) {
    if (std::none_of(subjects.begin(), subjects.end(), [](const vision::Subject& s) {
          return s.kind == vision::SubjectKind::person;
        })) {
      return fail(invalid(
          "no person was found in this photo; pick subjects by number from find_subjects instead"));
    }
  }
  return {};
}

// Merge, kind checks and resolution: the recipe an edit of `asset` leads to.
CoreResult<edit::Recipe> next_recipe(Library& library, const Asset& asset,
                                     const edit::Recipe& current,
                                     const std::vector<EditOp>& ops) {
  auto merged = recipe::merge_ops(current, ops);
  if (!merged) return fail(std::move(merged).error());
  // Runs on the merged list, so operations already in the recipe are checked again with the new
  // ones. It comes before the resolving so that an operation of the wrong kind is refused without
  // a search for faces or subjects.
  LUMETTO_TRY(check_kind(library, asset, merged->ops));
  auto resolved = resolve_targets(library, asset, std::move(merged->ops));
  if (!resolved) return fail(std::move(resolved).error());
  return edit::Recipe{std::move(*resolved)};
}

}  // namespace

CoreResult<std::vector<EditOp>> check_recipe(Library& library, const Asset& asset,
                                             const std::vector<EditOp>& ops) {
  // The result can differ from the input: it is merged and its references carry boxes.
  auto recipe = next_recipe(library, asset, edit::Recipe{}, ops);
  if (!recipe) return fail(std::move(recipe).error());
  return std::move(recipe->ops);
}

CoreResult<SavedVersion> apply_ops(Library& library, std::string_view asset_id,
                                   const std::vector<EditOp>& ops, std::string_view note) {
  return edit_recipe(
      library, asset_id,
      [&](const Asset& asset, edit::Recipe current) {
        return next_recipe(library, asset, current, ops);
      },
      note);
}

CoreResult<SavedVersion> apply_ops_from(Library& library, std::string_view asset_id,
                                        const OpsFromRecipe& make_ops, std::string_view note) {
  return edit_recipe(
      library, asset_id,
      [&](const Asset& asset, edit::Recipe current) {
        // `make_ops` sees the very recipe its operations are merged into. `current` is passed on
        // without being moved, as both calls need it.
        return next_recipe(library, asset, current, make_ops(current));
      },
      note);
}

std::vector<BatchResult> apply_ops_to_many(Library& library, std::span<const std::string> asset_ids,
                                           const std::vector<EditOp>& ops, std::string_view note) {
  std::vector<BatchResult> results;
  results.reserve(asset_ids.size());
  const ReusedStatements reused;
  for (const std::string& id : asset_ids) {
    // Each asset is locked and saved on its own, so earlier ones stay saved when a later one
    // fails. The results keep the order of the ids, and an id listed twice is edited twice.
    results.push_back(batch_item_result(id, apply_ops(library, id, ops, note)));
  }
  return results;
}

CoreResult<void> check_kind(Library& library, const Asset& asset, std::span<const EditOp> ops) {
  return asset.kind == Kind::video ? check_video(asset, ops) : check_photo(library, asset, ops);
}

CoreResult<std::vector<EditOp>> resolve_targets(Library& library, const Asset& asset,
                                                std::vector<EditOp> ops) {
  // Goes first so that a wrong face number is reported by its number, before the general check
  // that there is a face at all.
  LUMETTO_TRY(resolve_retouch_faces(library, asset, ops));
  if (std::any_of(ops.begin(), ops.end(), needs_faces)) {
    auto faces = vision::find_faces(library, asset);
    if (!faces) return fail(std::move(faces).error());
    if (faces->empty()) {
      return fail(invalid("no face was found in this photo, so there is nothing to retouch"));
    }
  }
  const std::vector<Target*> targets = subject_targets(ops);
  // Without such a target the subject search is skipped.
  if (targets.empty()) return ops;
  auto subjects = vision::find_subjects(library, asset.id);
  if (!subjects) return fail(std::move(subjects).error());
  // A failure halfway leaves the caller's list untouched, since `ops` is this function's own copy.
  for (Target* target : targets) LUMETTO_TRY(resolve_subject_target(*target, *subjects));
  return ops;
}

}  // namespace lumetto::library
