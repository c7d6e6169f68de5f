/*
 * Reduces a recipe's op list to one flat FoldedOps record, then turns the colour part of that
 * record into ColorParams for the colour pass. The ops are visited in list order and each one
 * assigns its fields outright, so nothing accumulates. Vignette, sharpen, denoise, glow, skin
 * softening and grain stay in the record and do not reach ColorParams.
 */
#include "core/edit/render/fold.h"

#include <cmath>
#include <vector>

#include "base/error/overloaded.h"

namespace lumetto::render {

FoldedOps fold_global_ops(const edit::Recipe& recipe) {
  using Op = edit::EditOp;
  FoldedOps f;
  for (const Op& op : recipe.ops) {
    // The generic lambda at the end takes whatever kind has no line of its own, so a newly added
    // op kind compiles and is silently ignored until it gets one.
    std::visit(Overloaded{
                   [&](const Op::Exposure& o) { f.exposure = o.ev; },
                   [&](const Op::Contrast& o) { f.contrast = o.amount / 100; },
                   [&](const Op::Saturation& o) { f.saturation = o.amount / 100; },
                   [&](const Op::Vibrance& o) { f.vibrance = o.amount / 100; },
                   [&](const Op::Temperature& o) { f.temperature = o.amount / 100; },
                   [&](const Op::Tint& o) { f.tint = o.amount / 100; },
                   [&](const Op::Highlights& o) { f.highlights = o.amount / 100; },
                   [&](const Op::Shadows& o) { f.shadows = o.amount / 100; },
                   [&](const Op::Whites& o) { f.whites = o.amount / 100; },
                   [&](const Op::Blacks& o) { f.blacks = o.amount / 100; },
                   [&](const Op::ToneCurve& o) {
                     if (o.points.size() < 2) return;  // an earlier table stays
                     std::vector<tone::CurvePoint> points;
                     for (const edit::Point2& p : o.points) points.push_back({p[0], p[1]});
                     f.tone_curve = tone::build_curve_table(points);
                   },
                   [&](const Op::Hsl& o) {
                     // Replaces all three shifts of the band at once. The index is unchecked, so
                     // band values must stay below the 8 entries of hsl.
                     f.hsl[static_cast<std::size_t>(o.band)] = {o.hue / 100, o.saturation / 100,
                                                                o.luminance / 100};
                   },
                   [&](const Op::Vignette& o) {
                     // The optional is set even when the amount is 0.
                     f.vignette = FoldedOps::Vignette{o.amount / 100, o.midpoint / 100};
                   },
                   [&](const Op::Sharpen& o) {
                     f.sharpen = FoldedOps::Sharpen{o.amount / 100, o.radius};
                   },
                   [&](const Op::Denoise& o) { f.denoise = o.amount / 100; },
                   [&](const Op::Glow& o) { f.glow = o.amount / 100; },
                   [&](const Op::SkinSoften& o) { f.skin_soften = o.amount / 100; },
                   [&](const Op::Fade& o) { f.fade = o.amount / 100; },
                   [&](const Op::SplitTone& o) {
                     // Hues pass through unscaled; only the amounts and the balance are
                     // percentages.
                     f.split_tone =
                         split_tone_offsets(o.highlight_hue, o.highlight_amount / 100, o.shadow_hue,
                                            o.shadow_amount / 100, o.balance / 100);
                   },
                   [&](const Op::Grain& o) {
                     f.grain = FoldedOps::Grain{o.amount / 100, o.size};
                   },
                   [](const auto&) {},  // geometry, video and the staged ops are not global
               },
               op.kind);
  }
  return f;
}

ColorParams color_params(const FoldedOps& f) {
  ColorParams p;
  // With all four at 0, p.levels keeps its default.
  if (f.blacks != 0 || f.shadows != 0 || f.highlights != 0 || f.whites != 0) {
    p.levels = tone::levels_table(f.blacks, f.shadows, f.highlights, f.whites);
  }
  p.tone = f.tone_curve;
  p.split_tone = f.split_tone;
  p.hsl = f.hsl;
  p.gains = white_balance_gains(f.exposure, f.temperature, f.tint);
  // Amounts of -100, 0 and 100 fold to -1, 0 and 1, giving factors of 0.5, 1 and 2.
  p.contrast = std::exp2(f.contrast);
  // -100 gives 0, and no op gives 1.
  p.saturation = 1 + f.saturation;
  p.vibrance = f.vibrance;
  p.fade = f.fade;
  return p;
}

}  // namespace lumetto::render
