/*
 * Holds the table of built-in looks and the code that looks one up and weakens it. Each call to
 * table() builds a fresh vector, so no state is shared between builtin_presets, find_preset and
 * their callers. A typical caller takes the ops of a found preset and passes them to scale_preset,
 * which copies them and visits each one with Scale. Scale multiplies only the values that say how
 * strong an effect is, and leaves values such as a band, a radius or a midpoint alone. Bad
 * identifiers and strengths come back as InvalidEdit errors.
 */
#include "core/edit/presets.h"

#include <cmath>

#include "base/json/write.h"

namespace lumetto::presets {

namespace {

using Op = edit::EditOp;
using Band = edit::HslBand;

// Every value lies inside the validation ranges, and no op does nothing.
std::vector<Preset> table() {
  // Each row gives id, name, description, best_for and ops, in the order of Preset's members. The
  // order of rows is the listing order and also the order of ids in find_preset's error text. The
  // tests merge each row into an empty recipe and expect the same ops back, so a new row must not
  // hold operations that merging would join, drop or move. Several Hsl ops in one row are fine
  // when their bands differ, as in "landscape" with Green and Blue.
  return {
      {"clear_day",
       "Clear day",
       "Crisp and bright with a deeper blue sky, without looking processed.",
       "Outdoor photos in daylight that came out a little flat or hazy.",
       {Op::Highlights{-20}, Op::Shadows{15}, Op::Blacks{-8}, Op::Contrast{10}, Op::Vibrance{20},
        Op::Hsl{Band::Blue, 0, 10, -10}}},
      {"warm_evening",
       "Warm evening",
       "Golden, glowing light with soft corners, like the hour before sunset.",
       "Sunsets, late-afternoon scenes, cozy indoor light.",
       {Op::Temperature{25}, Op::Tint{5}, Op::Highlights{-15}, Op::Shadows{10}, Op::Contrast{8},
        Op::Vibrance{15}, Op::Vignette{-15, 50}}},
      {"film",
       "Film",
       "Faded blacks, gentle contrast and slightly muted, warm color, like a print from a film "
       "camera.",
       "Everyday moments, street scenes, travel snapshots.",
       {Op::ToneCurve{{{0, 0.07f}, {0.25f, 0.25f}, {0.75f, 0.78f}, {1, 0.96f}}},
        Op::Saturation{-12}, Op::Temperature{8}, Op::Vignette{-12, 50}}},
      {"clean_bw",
       "Clean black and white",
       "Black and white with deep blacks and clear whites.",
       "Strong shapes, textures, portraits, or photos whose colors distract.",
       {Op::Saturation{-100}, Op::Contrast{20}, Op::Blacks{-12}, Op::Whites{10},
        Op::Highlights{-10}}},
      {"food",
       "Food",
       "Bright, warm and appetizing, with crisp detail.",
       "Dishes, drinks and desserts, especially under dim restaurant light.",
       {Op::Temperature{8}, Op::Shadows{15}, Op::Whites{10}, Op::Contrast{10}, Op::Vibrance{25},
        Op::Hsl{Band::Orange, 0, 10, 0}, Op::Sharpen{30, 1}}},
      {"soft_portrait",
       "Soft portrait",
       "Gentle contrast, open shadows and brighter, warmer skin.",
       "People and faces, especially in harsh or uneven light.",
       {Op::Shadows{20}, Op::Highlights{-15}, Op::Contrast{-8}, Op::Temperature{6}, Op::Vibrance{8},
        Op::Hsl{Band::Orange, 0, 0, 10}, Op::Vignette{-10, 50}}},
      {"landscape",
       "Landscape",
       "Richer greens and sky, detail in both bright and dark areas, crisp texture.",
       "Mountains, forests, fields, the sea.",
       {Op::Highlights{-20}, Op::Shadows{20}, Op::Contrast{10}, Op::Vibrance{25},
        Op::Hsl{Band::Green, 0, 15, 0}, Op::Hsl{Band::Blue, 0, 10, -12}, Op::Sharpen{25, 1}}},
      {"night",
       "Night",
       "Cleans up grain and colored speckle, opens the shadows and holds back bright lights.",
       "Photos taken at night or indoors in low light at high ISO.",
       {Op::Denoise{45}, Op::Shadows{25}, Op::Highlights{-20}, Op::Blacks{-8}, Op::Vibrance{10}}},
      {"faded_film",
       "Faded film",
       "Washed-out blacks, soft contrast and fine grain, like an old print that has sat in the "
       "sun.",
       "Casual snapshots, cafes, quiet everyday scenes.",
       {Op::Fade{35}, Op::Contrast{-10}, Op::Saturation{-15}, Op::Temperature{6},
        Op::Grain{18, 1.5f}}},
      {"cinematic",
       "Cinematic",
       "Teal shadows and warm, orange highlights with deep contrast, the look of a movie still.",
       "City streets, night lights, travel scenes with people in them.",
       {Op::SplitTone{35, 28, 195, 32, 0}, Op::Contrast{15}, Op::Highlights{-20},
        Op::Saturation{-10}, Op::Vignette{-15, 50}}},
      {"vintage",
       "Vintage",
       "Warm yellowed color, faded blacks and visible grain, like a photo from a family album.",
       "Old buildings, family gatherings, nostalgic moments.",
       {Op::Fade{25}, Op::SplitTone{50, 22, 25, 15, 10}, Op::Saturation{-25}, Op::Temperature{12},
        Op::Grain{28, 2}, Op::Vignette{-20, 50}}},
      {"moody",
       "Moody",
       "Dark, muted and cool, with shadows pressed down and colors held back.",
       "Rainy days, overcast landscapes, quiet interiors.",
       {Op::Exposure{-0.2f}, Op::Shadows{-15}, Op::Highlights{-25}, Op::Saturation{-30},
        Op::Temperature{-10}, Op::SplitTone{40, 8, 215, 22, -20}, Op::Vignette{-22, 50}}},
      {"pastel",
       "Pastel",
       "Light and airy with soft, chalky colors and gentle contrast.",
       "Desserts, flowers, bright interiors, spring outings.",
       {Op::Exposure{0.25f}, Op::Contrast{-20}, Op::Fade{20}, Op::Saturation{-15}, Op::Vibrance{15},
        Op::SplitTone{330, 10, 190, 10, 0}}},
      {"warm_film",
       "Warm film",
       "Golden, rich color with soft blacks and fine grain, like a sunny roll of consumer film.",
       "Summer days, beaches, friends outdoors, golden-hour portraits.",
       {Op::Temperature{18}, Op::Fade{15}, Op::SplitTone{40, 18, 20, 10, 0}, Op::Vibrance{18},
        Op::Contrast{8}, Op::Grain{14, 1.5f}}},
      {"soft_glow",
       "Soft glow (소프트)",
       "Bright, airy and softly glowing over the whole picture, with gentle warmth. For smoother "
       "skin only, add skin_soften (뽀샤시).",
       "Portraits and selfies, couples, cafe and dessert photos, flowers.",
       {Op::Glow{35}, Op::Exposure{0.3f}, Op::Contrast{-12}, Op::Highlights{-10}, Op::Shadows{15},
        Op::Saturation{-6}, Op::Temperature{6}, Op::Tint{4}, Op::Hsl{Band::Orange, 0, -5, 12}}},
      {"portrait_film",
       "Portrait film",
       "Warm, true-to-life skin, gentle contrast and quiet greens, like a professional color "
       "negative film made for people.",
       "Portraits outdoors, weddings, friends in natural light.",
       {Op::Temperature{8}, Op::Tint{3}, Op::Contrast{-10}, Op::Highlights{-12}, Op::Shadows{12},
        Op::Fade{10}, Op::Saturation{-8}, Op::Hsl{Band::Orange, 0, -5, 8},
        Op::Hsl{Band::Green, 0, -20, 0}, Op::Grain{10, 1.2f}}},
      {"bright_pop",
       "Bright pop",
       "Punchy contrast, lively color and cool, clean highlights: the bright social-media look.",
       "Selfies with friends, outfits, colorful streets, anything for a feed.",
       {Op::Contrast{18}, Op::Vibrance{22}, Op::Highlights{-10}, Op::Shadows{8}, Op::Whites{8},
        Op::Blacks{-6}, Op::SplitTone{185, 12, 220, 10, 0}}},
      {"warm_fade",
       "Warm fade",
       "Warm, slightly faded and gently rosy, like a sunny afternoon post.",
       "Cafes, travel, daily life, outfits in warm light.",
       {Op::Temperature{14}, Op::Fade{18}, Op::Contrast{6}, Op::Highlights{-8}, Op::Vibrance{12},
        Op::SplitTone{45, 12, 330, 8, 0}}},
      {"cream",
       "Cream",
       "Soft, milky and low in color, with lifted blacks: calm and minimal.",
       "Interiors, still life, flat lays, quiet daily moments.",
       {Op::Exposure{0.1f}, Op::Fade{28}, Op::Contrast{-14}, Op::Highlights{-12},
        Op::Saturation{-20}, Op::Temperature{5}}},
      {"neon_night",
       "Neon night",
       "Cool tungsten color with teal shadows, glowing lights and grain, like a cinema film shot "
       "under street lamps.",
       "City at night, neon signs, bars, rainy streets.",
       {Op::Temperature{-18}, Op::Tint{4}, Op::Glow{18}, Op::Highlights{-18}, Op::Shadows{10},
        Op::Contrast{10}, Op::Vibrance{10}, Op::SplitTone{20, 15, 200, 28, 0},
        Op::Grain{16, 1.5f}}},
      {"street_bw",
       "Hard black and white",
       "Gritty black and white with hard contrast, deep blacks and coarse grain, like "
       "push-processed street photography.",
       "Street scenes, strangers, shadows and strong light, gritty textures.",
       {Op::Saturation{-100}, Op::Contrast{35}, Op::Blacks{-20}, Op::Whites{15}, Op::Sharpen{20, 1},
        Op::Vignette{-18, 50}, Op::Grain{22, 1.8f}}},
      {"vivid_film",
       "Vivid film",
       "Deep, saturated color with rich blue skies and lush greens, like a slide film made for "
       "landscapes.",
       "Mountains, forests, flowers, blue skies, autumn leaves.",
       {Op::Saturation{18}, Op::Vibrance{15}, Op::Contrast{18}, Op::Blacks{-10}, Op::Temperature{4},
        Op::Hsl{Band::Green, 0, 15, -5}, Op::Hsl{Band::Blue, 0, 15, -10},
        Op::Hsl{Band::Red, 0, 10, 0}}},
      {"disposable",
       "Disposable",
       "Bright, contrasty and a little green, with dark corners and heavy grain, like a disposable "
       "camera with the flash on.",
       "Parties, trips with friends, night outings, candid moments.",
       {Op::Exposure{0.15f}, Op::Contrast{20}, Op::Whites{12}, Op::Temperature{10}, Op::Tint{-6},
        Op::Saturation{8}, Op::Fade{8}, Op::Vignette{-28, 50}, Op::Grain{30, 2}}},
      {"digicam",
       "Digicam",
       "Cool, bright and crisp with bold color and a little bloom, like an early-2000s compact "
       "digital camera.",
       "Selfies, friends, nights out, the Y2K look.",
       {Op::Exposure{0.2f}, Op::Temperature{-10}, Op::Tint{3}, Op::Contrast{12}, Op::Whites{15},
        Op::Saturation{15}, Op::Glow{10}, Op::Sharpen{35, 1}}},
      {"ocean",
       "Ocean",
       "Clear turquoise water and deep blue sky, cool and fresh.",
       "The sea, beaches, pools, lakes, summer skies.",
       {Op::Temperature{-8}, Op::Highlights{-15}, Op::Contrast{8}, Op::Vibrance{20},
        Op::Hsl{Band::Aqua, 0, 20, 5}, Op::Hsl{Band::Blue, 0, 15, -8}}},
      {"urban",
       "Urban",
       "Cool and crisp with held-back color and steel-blue shadows, the clean look of architecture "
       "photos.",
       "Buildings, city skylines, bridges, streets in daylight.",
       {Op::Contrast{15}, Op::Blacks{-8}, Op::Saturation{-15}, Op::Temperature{-6},
        Op::SplitTone{40, 8, 210, 14, 0}, Op::Sharpen{25, 1}}},
      {"fresh_green",
       "Fresh green",
       "Bright, fresh greens and open shadows, like a walk in the woods in spring.",
       "Forests, parks, gardens, hiking trails, plants.",
       {Op::Exposure{0.1f}, Op::Shadows{15}, Op::Temperature{-4}, Op::Vibrance{15},
        Op::Hsl{Band::Green, 0, 12, 8}, Op::Hsl{Band::Yellow, 0, -10, 0}}},
  };
}

// Visitor for std::visit that changes an operation in place. For a kind with its own overload the
// plain function wins over the template below, which takes the rest. A new kind whose strength is
// not in a member called amount therefore needs an overload here, or it passes through at full
// strength without an error.
struct Scale {
  // Share of the original strength, above 0 and up to 1 as scale_preset builds it.
  float f;
  // The strength sits in ev, which the template would not find. At a strength of 50, an ev of 0.3
  // becomes 0.15.
  void operator()(Op::Exposure& o) const { o.ev *= f; }
  // Multiplying the heights themselves would darken the picture, as the neutral curve is y = x and
  // not y = 0. So only the distance from that line shrinks, and x stays. With f = 0.5 the point
  // (1, 0.96) becomes 1 + 0.5 * (0.96 - 1) = 0.98, while (0.25, 0.25) is on the line and does not
  // move.
  void operator()(Op::ToneCurve& o) const {
    // Toward the straight line.
    for (edit::Point2& p : o.points) p[1] = p[0] + f * (p[1] - p[0]);
  }
  // The three shifts shrink toward 0 together, and the band they apply to stays. With f = 0.5,
  // {Blue, 0, 10, -10} becomes {Blue, 0, 5, -5}.
  void operator()(Op::Hsl& o) const {
    o.hue *= f;
    o.saturation *= f;
    o.luminance *= f;
  }
  // Just the two amounts shrink. The colours they tint with must stay, or a weaker look would also
  // be a differently coloured one. With f = 0.25, {35, 20, 200, 10, 40} becomes {35, 5, 200, 2.5,
  // 40}.
  void operator()(Op::SplitTone& o) const {
    o.highlight_amount *= f;
    o.shadow_amount *= f;
  }
  // Retouch has four separate strengths and all of them shrink by the same factor, which keeps
  // their proportions. Its remaining member is not touched.
  void operator()(Op::Retouch& o) const {
    o.smooth *= f;
    o.brighten *= f;
    o.even_tone *= f;
    o.eyes *= f;
  }
  // Geometry, overlays, part edits, text and video ops stay as they are.
  template <class K>
  void operator()(K& o) const {
    // The check is made at compile time for each kind, so a kind without an amount member compiles
    // to an empty body. Background and DepthBlur are excluded by name and keep all their values.
    // Other members beside amount stay too: Grain{20, 2} at f = 0.25 becomes Grain{5, 2}.
    if constexpr (requires { o.amount; } && !std::is_same_v<K, Op::Background> &&
                  !std::is_same_v<K, Op::DepthBlur>) {
      o.amount *= f;
    }
  }
};

}  // namespace

// As nothing is cached, a caller may change or move from the result without affecting the next
// call, at the price of building all the strings and ops again.
std::vector<Preset> builtin_presets() { return table(); }

// Compares ids exactly, with no trimming or case folding, so "Film" and " film" both fail. The
// list of ids for the error is gathered during the search and is complete only when no row
// matched.
CoreResult<Preset> find_preset(std::string_view id) {
  std::vector<Preset> all = table();
  std::string ids;
  for (Preset& preset : all) {
    // The preset is a reference into the local vector, which is about to be destroyed, so its
    // strings and ops can be moved out. A plain return would copy them.
    if (preset.id == id) return std::move(preset);
    // The string is empty only before the first id, so the separator goes between ids and not in
    // front of the list.
    ids += (ids.empty() ? "" : ", ") + preset.id;
  }
  return fail(
      error::InvalidEdit{"there is no preset named " + std::string(id) + "; available: " + ids});
}

// Works on a copy, so the caller's ops stay as they were. The order and number of ops are kept,
// except at strength 0. Operations nested inside a Local op are not visited and keep their full
// strength.
CoreResult<std::vector<edit::EditOp>> scale_preset(const std::vector<edit::EditOp>& ops,
                                                   float strength) {
  // Written as the negation of the allowed range, so that NaN, for which both comparisons are
  // false, is refused. The bounds 0 and 100 themselves are accepted.
  if (!(std::isfinite(strength) && strength >= 0 && strength <= 100)) {
    return fail(error::InvalidEdit{"strength must be between 0 and 100, got " +
                                   json::message_number(strength)});
  }
  // Multiplying by 0 would leave a list of operations that do nothing, so the list is emptied
  // instead. This also drops kinds that Scale would have left unchanged, such as Crop.
  if (strength == 0) return std::vector<edit::EditOp>{};
  // Turns the percentage into a factor: 50 gives 0.5, so Shadows{15} becomes Shadows{7.5}. At 100
  // the factor is exactly 1 and a multiplied value comes back unchanged.
  const Scale scale{strength / 100.0f};
  std::vector<edit::EditOp> scaled = ops;
  // The loop variable must be a non-const reference, since Scale writes through it into the copy.
  for (edit::EditOp& op : scaled) std::visit(scale, op.kind);
  return scaled;
}

}  // namespace lumetto::presets
