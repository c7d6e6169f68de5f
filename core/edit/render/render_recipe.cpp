#include "core/edit/render/render_recipe.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/edit/render/background.h"
#include "core/edit/render/buffers.h"
#include "core/edit/render/color_pass.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/depth_blur.h"
#include "core/edit/render/detail.h"
#include "core/edit/render/fold.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/retouch.h"
#include "core/edit/render/skin_soften.h"
#include "core/edit/render/text_draw.h"
#include "core/edit/render/vignette_grain.h"

namespace lumetto::render {
namespace {

using geometry::Size;
using geometry::Window;

template <class Kind>
const Kind* first_op(const edit::Recipe& recipe) {
  for (const edit::EditOp& op : recipe.ops) {
    if (const auto* found = op.get_if<Kind>()) return found;
  }
  return nullptr;
}

std::uint32_t short_side(Size frame) { return std::min(frame.width, frame.height); }
bool glow_runs(const FoldedOps& folded, Size frame) {
  return folded.glow > 0 && frame.width >= 4 && frame.height >= 4;
}
bool skin_soften_runs(const FoldedOps& folded, Size frame) {
  return folded.skin_soften > 0 && frame.width >= 4 && frame.height >= 4;
}

// Tone, colour and detail ops (exposure 0 .. split_tone 18, vignette aside): each output
// pixel depends only on the pixels around it, not on where it sits in the frame.
bool works_on_a_part(const edit::EditOp& op) {
  constexpr std::size_t kSplitTone = 18;
  return op.kind_index() <= kSplitTone && !op.get_if<edit::EditOp::Vignette>();
}

// How far around a pixel a nested recipe reads to make it; nullopt when some op needs the
// whole frame.
std::optional<std::uint32_t> nested_reach(const edit::Recipe& nested, float scale, Size frame) {
  if (!std::all_of(nested.ops.begin(), nested.ops.end(), works_on_a_part)) return std::nullopt;
  const FoldedOps folded = fold_global_ops(nested);
  std::uint32_t reach = 0;
  if (folded.denoise != 0 || folded.sharpen) reach += detail_reach(folded, scale);
  if (glow_runs(folded, frame)) reach += glow_reach(short_side(frame));
  if (skin_soften_runs(folded, frame)) reach += skin_soften_reach(short_side(frame));
  return reach;
}

RgbImage render_in_frame(RgbImage picture, const edit::Recipe& recipe, std::uint32_t seed,
                         std::optional<float> time, const RenderMasks& masks, float scale,
                         Size frame);

// Every local op in recipe order through entry k of the masks; its own ops are rendered onto a
// copy of the picture as it stands and blended back through the feathered mask. Only the
// part the mask touches, grown by the reach of the nested stages, is rendered: the nested
// stages size themselves by the whole frame, so that part comes out as in a whole copy.
void local_ops(RgbImage& picture, const edit::Recipe& recipe, std::uint32_t seed,
               const RenderMasks& masks, float scale, Size frame) {
  std::size_t k = 0;
  for (const edit::EditOp& op : recipe.ops) {
    const auto* local = op.get_if<edit::EditOp::Local>();
    if (!local) continue;
    const std::size_t index = k++;
    if (index >= masks.local.size() || !masks.local[index]) continue;
    Mask mask = feather_mask(mask_at_size(*masks.local[index], picture.width, picture.height),
                             local->feather);
    const Window inside = nonzero_window(mask);
    if (inside.width == 0) continue;  // blending through zeros keeps every byte
    const edit::Recipe nested{local->ops};
    const std::optional<std::uint32_t> reach = nested_reach(nested, scale, frame);
    const Window part = reach ? grow_window(inside, *reach, picture.width, picture.height)
                              : Window{0, 0, picture.width, picture.height};
    mask = crop_mask(mask, part);  // only the part is needed from here
    const RgbImage edited = render_in_frame(crop_picture(picture, part), nested, seed, std::nullopt,
                                            RenderMasks{}, scale, frame);
    blend_through_mask(picture, edited, mask, part.x, part.y);
  }
  if (k != 0) release_free_memory();  // the masks and the nested stages' buffers
}

// `frame` is the size of the whole picture `picture` is a part of (the same when it is all
// of it); the stages that size themselves by the picture use it.
RgbImage render_in_frame(RgbImage picture, const edit::Recipe& recipe, std::uint32_t seed,
                         std::optional<float> time, const RenderMasks& masks, float scale,
                         Size frame) {
  if (recipe.ops.empty()) return picture;
  const FoldedOps folded = fold_global_ops(recipe);

  const ColorParams color = color_params(folded);
  if (!is_neutral(color)) color_pass(picture, color);

  // Stages in their fixed order.
  if (!picture.empty() && (folded.denoise != 0 || folded.sharpen)) {
    detail_stage(picture, folded, scale);
  }
  if (glow_runs(folded, frame)) glow_blend(picture, folded.glow, short_side(frame));
  if (skin_soften_runs(folded, frame)) {
    skin_soften_stage(picture, folded.skin_soften, masks.person, short_side(frame));
  }
  if (masks.retouch) {
    if (const auto* retouch = first_op<edit::EditOp::Retouch>(recipe)) {
      retouch_stage(picture, *retouch, masks.retouch->skin, masks.retouch->eyes,
                    masks.retouch->face_width, scale);
    }
  }
  local_ops(picture, recipe, seed, masks, scale, frame);
  if (masks.depth) {
    if (const auto* depth = first_op<edit::EditOp::DepthBlur>(recipe)) {
      depth_blur(picture, depth->amount, depth->edge, masks.depth->map, masks.depth->focus);
    }
  }
  if (folded.vignette && folded.vignette->amount != 0 && !picture.empty()) {
    vignette_rows(picture, folded.vignette->amount, folded.vignette->midpoint);
  }
  if (folded.grain && folded.grain->amount != 0 && picture.width != 0) {
    grain_rows(picture, folded.grain->amount, folded.grain->size, scale, seed);
  }
  if (masks.subject) background_stage(picture, recipe, *masks.subject);
  blur_regions_stage(picture, recipe, time);
  // Last, so text is never blurred.
  for (const edit::EditOp& op : recipe.ops) {
    if (const auto* text = op.get_if<edit::EditOp::Text>()) {
      text::draw_text_items(picture, text->items, time);
    }
  }
  return picture;
}

}  // namespace

RgbImage render_recipe(RgbImage picture, const edit::Recipe& recipe, std::uint32_t seed,
                       std::optional<float> time, const RenderMasks& masks, float scale) {
  const Size frame{picture.width, picture.height};
  return render_in_frame(std::move(picture), recipe, seed, time, masks, scale, frame);
}

}  // namespace lumetto::render
