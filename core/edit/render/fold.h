// The global ops of a recipe gathered into one record before any pixel is touched.
#pragma once

#include <array>
#include <optional>

#include "core/edit/edit_op.h"
#include "core/edit/render/color_pass.h"
#include "core/edit/render/tone_curve.h"

namespace lumetto::render {

// Percentages already divided by 100; the last op of a kind wins (per band for hsl).
struct FoldedOps {
  struct Vignette {
    float amount = 0, midpoint = 0;
  };
  struct Sharpen {
    float amount = 0, radius = 0;
  };
  struct Grain {
    float amount = 0, size = 0;
  };

  float exposure = 0;  // stops
  float contrast = 0, saturation = 0, vibrance = 0, temperature = 0, tint = 0;
  float highlights = 0, shadows = 0, whites = 0, blacks = 0;
  std::optional<tone::CurveTable> tone_curve;
  std::array<HslShift, 8> hsl{};
  std::optional<Vignette> vignette;
  std::optional<Sharpen> sharpen;
  float denoise = 0, glow = 0, skin_soften = 0, fade = 0;
  std::optional<SplitTone> split_tone;
  std::optional<Grain> grain;
};

FoldedOps fold_global_ops(const edit::Recipe& recipe);

// The colour pass parameters, with the levels table when any of the four levels is set.
ColorParams color_params(const FoldedOps& folded);

}  // namespace lumetto::render
