// The per-pixel tone and colour pass and the parameters it takes.
#pragma once

#include <array>
#include <optional>

#include "core/edit/render/picture.h"
#include "core/edit/render/tone_curve.h"

namespace lumetto::render {

struct SplitTone {
  std::array<float, 3> highlight{};  // red, green, blue offsets
  std::array<float, 3> shadow{};
  float balance_point = 0.5f;
};

// One HSL band's shifts (percent / 100), bands in the order red .. magenta.
struct HslShift {
  float hue = 0;
  float saturation = 0;
  float luminance = 0;
};

struct ColorParams {
  std::optional<tone::CurveTable> levels;
  std::optional<tone::CurveTable> tone;
  std::optional<SplitTone> split_tone;
  std::array<HslShift, 8> hsl{};
  std::array<float, 3> gains{1, 1, 1};
  float contrast = 1;    // factor
  float saturation = 1;  // factor
  float vibrance = 0;
  float fade = 0;
};

// Highlight and shadow offsets and the balance point. Hues in degrees, the rest percent / 100.
SplitTone split_tone_offsets(float highlight_hue, float highlight_amount, float shadow_hue,
                             float shadow_amount, float balance);

// White-balance and exposure gains in linear light (folded values); neutral gives exactly 1.
std::array<float, 3> white_balance_gains(float exposure_ev, float temperature, float tint);

// True when the pass would change nothing, so the driver can skip it.
bool is_neutral(const ColorParams& params);

// Changes every pixel in place.
void color_pass(RgbImage& picture, const ColorParams& params);

}  // namespace lumetto::render
