/*
 * Turns a photo and its edit recipe into the masks a renderer needs. resolve_masks folds the
 * recipe's geometry once, gathers each kind of mask in turn, and sends every picture it keeps
 * through that one transform, so that all of them line up with the edited frame. The helpers above
 * it pick the retouch faces, the focus of a depth blur and the person mask. Two outcomes are kept
 * apart throughout: a failed call ends the whole resolve with its error, while something merely
 * not found becomes an empty optional.
 */
#include "core/media/render_masks.h"

#include <algorithm>

#include "core/edit/render/composite.h"
#include "core/edit/render/geometry.h"
#include "core/library/picture_file.h"
#include "core/vision/face_parts.h"
#include "core/vision/faces.h"
#include "core/vision/masks.h"
#include "core/vision/people.h"
#include "core/vision/proxy.h"

namespace lumetto::library {
namespace {

// The result points into the recipe's own ops, so it holds only while the recipe lives unchanged.
// Ops that `wanted` turns down are passed over, so a later op of the same type can still be the
// one found.
template <class Op>
const Op* first_of(const edit::Recipe& recipe, bool (*wanted)(const Op&) = nullptr) {
  for (const edit::EditOp& op : recipe.ops) {
    const Op* found = op.get_if<Op>();
    if (found && (!wanted || wanted(*found))) return found;
  }
  return nullptr;
}

// The chosen faces' numbers; none when a reference matches no face found now.
CoreResult<std::optional<std::vector<std::uint32_t>>> matched_faces(
    Library& library, const Asset& asset, const std::vector<edit::SubjectRef>& refs) {
  auto faces = vision::find_faces(library, asset);
  if (!faces) return fail(std::move(faces).error());
  std::vector<subjects::NumberedBox> entries;
  for (std::size_t i = 0; i < faces->size(); ++i) {
    // Numbers start at 1 in the order find_faces gives, so the face at index 0 is entry 1.
    entries.push_back({static_cast<std::uint32_t>(i + 1), (*faces)[i].bbox});
  }
  std::vector<std::uint32_t> numbers;
  for (const edit::SubjectRef& ref : refs) {
    auto number = subjects::match_subject(ref, entries);
    // One unmatched reference gives up the whole list, as an empty value and not as an error.
    if (!number) return std::optional<std::vector<std::uint32_t>>();
    numbers.push_back(*number);
  }
  // std::unique drops only neighbouring equals, so the sort must come first: 2, 1, 2 becomes 1, 2,
  // 2 and then 1, 2.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return std::optional(std::move(numbers));
}

// Tries the sources of focus in order: the op's own target, the stored matte, the people, then the
// first subject found. A target named by the op is final, so when it gives no mask the others are
// not tried.
CoreResult<std::optional<render::Mask>> depth_focus(Library& library, const Asset& asset,
                                                    const edit::EditOp::DepthBlur& op,
                                                    const vision::DepthMaps& maps) {
  using T = edit::Target;
  if (op.focus) return subjects::target_mask(library, asset.id, *op.focus);
  if (maps.matte) return std::optional<render::Mask>(**maps.matte);
  auto people = subjects::target_mask(library, asset.id, T{T::People{}});
  // Leaves on an error and on a found mask alike; only a successful but empty answer goes on to
  // the subjects.
  if (!people || *people) return people;
  auto found = vision::find_subjects(library, asset.id);
  if (!found) return fail(std::move(found).error());
  if (found->empty()) return std::optional<render::Mask>();
  edit::SubjectRef first;
  first.index = found->front().index;
  return subjects::target_mask(library, asset.id, T{T::Subjects{{first}}});
}

// person_mask.png, or the proxy's people feathered by 30 and stored there.
CoreResult<std::optional<render::Mask>> person_mask(Library& library, const Asset& asset) {
  const std::filesystem::path file = vision::render_folder(library, asset.id) / "person_mask.png";
  // Any failed read, not only a missing file, leads to the mask being made again.
  if (auto stored = image_io::read_picture(file)) {
    return std::optional<render::Mask>(image_io::to_gray(*stored));
  }
  LUMETTO_TRY(vision::ensure_proxy(library, asset));
  auto people = vision::people_mask(vision::proxy_path(library, asset.id));
  // Nothing is stored in this case, so the next call looks for people again.
  if (!people) return std::optional<render::Mask>();
  render::Mask feathered = render::feather_mask(std::move(*people), 30);
  LUMETTO_TRY(image_io::save_png(file, feathered));
  return std::optional(std::move(feathered));
}

}  // namespace

CoreResult<render::RenderMasks> resolve_masks(Library& library, const Asset& asset,
                                              const edit::Recipe& recipe, std::uint32_t mask_width,
                                              std::uint32_t mask_height) {
  render::RenderMasks masks;
  if (asset.kind == Kind::video) return masks;
  const geometry::Geometry geometry = geometry::fold_geometry(recipe.ops);
  // The size passed is the one before turning: 32 by 24 with one quarter turn comes out as 24 by
  // 32.
  auto edited = [&](const render::Mask& mask) {
    return geometry::transform_mask(mask, mask_width, mask_height, geometry);
  };

  if (first_of<edit::EditOp::Background>(recipe, [](const edit::EditOp::Background& op) {
        return op.style != edit::BackgroundStyle::Original;
      })) {
    // The search above only decides whether a cut-out is needed; the mask itself is worked out
    // from all the ops.
    auto cut = vision::cutout_mask(library, asset, recipe.ops);
    if (!cut) return fail(std::move(cut).error());
    masks.subject = edited(*cut);
  }

  for (const edit::EditOp& op : recipe.ops) {
    const auto* local = op.get_if<edit::EditOp::Local>();
    if (!local) continue;
    auto mask = subjects::target_mask(library, asset.id, local->target);
    if (!mask) return fail(std::move(mask).error());
    // A target that is not found still takes a place, so the n-th entry belongs to the n-th Local
    // op.
    masks.local.push_back(*mask ? std::optional(edited(**mask)) : std::nullopt);
  }

  if (const auto* retouch = first_of<edit::EditOp::Retouch>(recipe)) {
    // `chosen` is empty both when the op names no faces and when a named one is not matched.
    // `matched` tells these apart: only the second skips the retouch.
    std::optional<std::vector<std::uint32_t>> chosen;
    bool matched = true;
    if (retouch->faces) {
      auto numbers = matched_faces(library, asset, *retouch->faces);
      if (!numbers) return fail(std::move(numbers).error());
      matched = numbers->has_value();
      chosen = std::move(*numbers);
    }
    if (matched) {
      auto parts = subjects::face_part_mask(library, asset, chosen);
      if (!parts) return fail(std::move(parts).error());
      if (*parts) {
        // face_width arrives as a share of the picture's width and leaves in pixels of the
        // unedited photo: 0.4 of a 64 pixel wide photo is 25.6.
        masks.retouch = render::RenderMasks::Retouch{
            edited(*(*parts)->skin), edited(*(*parts)->eyes),
            (*parts)->face_width * static_cast<float>(asset.width)};
      }
    }
  }

  if (const auto* blur = first_of<edit::EditOp::DepthBlur>(recipe)) {
    auto maps = vision::depth_map(library, asset);
    if (!maps) return fail(std::move(maps).error());
    auto focus = depth_focus(library, asset, *blur, *maps);
    if (!focus) return fail(std::move(focus).error());
    // The depth map is handed on even when no focus was found.
    masks.depth = render::RenderMasks::Depth{
        edited(*maps->depth), *focus ? std::optional(edited(**focus)) : std::nullopt};
  }

  if (first_of<edit::EditOp::SkinSoften>(recipe, [](const edit::EditOp::SkinSoften& op) {
        return op.amount > 0;
      })) {
    auto person = person_mask(library, asset);
    if (!person) return fail(std::move(person).error());
    if (*person) masks.person = edited(**person);
  }
  return masks;
}

}  // namespace lumetto::library
