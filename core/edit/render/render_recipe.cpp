#include "core/edit/render/render_recipe.h"

#include <cstddef>
#include <utility>

#include "core/edit/render/background.h"
#include "core/edit/render/color_pass.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/depth_blur.h"
#include "core/edit/render/detail.h"
#include "core/edit/render/fold.h"
#include "core/edit/render/retouch.h"
#include "core/edit/render/skin_soften.h"
#include "core/edit/render/text_draw.h"

namespace lumetto::render {
namespace {

template <class Kind>
const Kind* first_op(const edit::Recipe& recipe) {
  for (const edit::EditOp& op : recipe.ops) {
    if (const auto* found = op.get_if<Kind>()) return found;
  }
  return nullptr;
}

// Every local op in recipe order through entry k of the masks; its own ops are rendered onto a
// copy of the picture as it stands and blended back through the feathered mask.
void local_ops(RgbImage& picture, const edit::Recipe& recipe, std::uint32_t seed,
               const RenderMasks& masks, float scale) {
  std::size_t k = 0;
  for (const edit::EditOp& op : recipe.ops) {
    const auto* local = op.get_if<edit::EditOp::Local>();
    if (!local) continue;
    const std::size_t index = k++;
    if (index >= masks.local.size() || !masks.local[index]) continue;
    const Mask mask = feather_mask(mask_at_size(*masks.local[index], picture.width, picture.height),
                                   local->feather);
    const edit::Recipe nested{local->ops};
    const RgbImage edited =
        render_recipe(picture, nested, seed, std::nullopt, RenderMasks{}, scale);
    blend_through_mask(picture, edited, mask);
  }
}

}  // namespace

RgbImage render_recipe(RgbImage picture, const edit::Recipe& recipe, std::uint32_t seed,
                       std::optional<float> time, const RenderMasks& masks, float scale) {
  if (recipe.ops.empty()) return picture;
  const FoldedOps folded = fold_global_ops(recipe);

  const ColorParams color = color_params(folded);
  if (!is_neutral(color)) color_pass(picture, color);

  // Stages in their fixed order.
  if (!picture.empty() && (folded.denoise != 0 || folded.sharpen)) {
    detail_stage(picture, folded, scale);
  }
  if (folded.glow > 0 && picture.width >= 4 && picture.height >= 4) {
    glow_blend(picture, folded.glow);
  }
  if (folded.skin_soften > 0 && picture.width >= 4 && picture.height >= 4) {
    skin_soften_stage(picture, folded.skin_soften, masks.person);
  }
  if (masks.retouch) {
    if (const auto* retouch = first_op<edit::EditOp::Retouch>(recipe)) {
      retouch_stage(picture, *retouch, masks.retouch->skin, masks.retouch->eyes,
                    masks.retouch->face_width, scale);
    }
  }
  local_ops(picture, recipe, seed, masks, scale);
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

}  // namespace lumetto::render
