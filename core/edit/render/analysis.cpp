/*
 * Measures an RGB picture in one pass over its pixels and turns the numbers into English
 * sentences. The pass fills a 256-level brightness histogram and running sums; percentages, means
 * and the dark and bright points are derived from those afterwards. The findings are written last,
 * because they read the finished measures and not the pixels.
 */
#include "core/edit/render/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace lumetto::analyze {
namespace {

// Text beyond 255 characters is cut off, not overrun. Arguments go through C varargs, so they must
// match the pattern: floats arrive as double, and a std::string cannot be passed.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// The level at which the running count first exceeds `limit`, on 0..100; 100 when it never does.
float level_point(const std::array<std::uint64_t, 256>& levels, std::uint64_t limit) {
  std::uint64_t running = 0;
  for (int level = 0; level < 256; ++level) {
    running += levels[level];
    // The comparison is strict: with 100 pixels and a limit of 5, the sixth darkest pixel sets the
    // level. Dividing by 2.55 maps 255 to 100.
    if (running > limit) return static_cast<float>(level / 2.55);
  }
  return 100;
}

std::vector<std::string> findings_of(const PhotoAnalysis& a) {
  std::vector<std::string> out;
  if (a.clipped_highlights_pct >= 1)
    out.push_back(
        format("%.1f%% of the photo is blown out to pure white; lower highlights or "
               "whites (or exposure) to bring detail back.",
               a.clipped_highlights_pct));
  if (a.clipped_shadows_pct >= 2)
    out.push_back(format("%.1f%% of the photo is crushed to pure black; raise shadows or blacks.",
                         a.clipped_shadows_pct));
  if (a.mean_brightness < 32)
    out.push_back(format("Dark overall (average brightness %.0f/100).", a.mean_brightness));
  else if (a.mean_brightness > 72)
    out.push_back(format("Bright overall (average brightness %.0f/100).", a.mean_brightness));
  // Flatness is tested first, so the high-contrast sentence needs a spread of at least 45 as well
  // as both extremes.
  if (a.bright_point - a.dark_point < 45)
    out.push_back(
        format("Flat: most tones sit between %.0f and %.0f out of 100, so it lacks "
               "contrast.",
               a.dark_point, a.bright_point));
  else if (a.bright_point > 96 && a.dark_point < 4)
    out.emplace_back("Very high contrast: both deep blacks and bright whites are present.");
  if (a.mean_saturation < 12)
    out.emplace_back("Colors are muted.");
  else if (a.mean_saturation > 60)
    out.emplace_back("Colors are already very strong; adding saturation will look unnatural.");
  if (a.color_cast) {
    const float warm = a.color_cast->warm_cool, magenta = a.color_cast->magenta_green;
    // Leans below 4 either way go unmentioned. The sign picks the wording and is also printed, as
    // in "(+20)".
    if (std::fabs(warm) >= 4)
      out.push_back(
          format("Neutral areas lean %s (%+.0f).", warm > 0 ? "warm/orange" : "cool/blue", warm));
    if (std::fabs(magenta) >= 4)
      out.push_back(
          format("Neutral areas lean %s (%+.0f).", magenta > 0 ? "magenta" : "green", magenta));
  }
  // Keeps the promise that findings is never empty.
  if (out.empty())
    out.emplace_back("Exposure, contrast and color balance are all within a normal range.");
  return out;
}

}  // namespace

PhotoAnalysis analyze_image(const render::RgbImage& picture) {
  std::array<std::uint64_t, 256> levels{};
  std::uint64_t highlights = 0, shadows = 0, neutral = 0;
  double saturation = 0, neutral_r = 0, neutral_g = 0, neutral_b = 0;
  // Widening before the multiplication keeps the product out of 32-bit arithmetic.
  const std::size_t count = std::size_t{picture.width} * picture.height;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = picture.pixels.data() + i * 3;
    const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
    const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    ++levels[static_cast<int>(std::clamp(std::round(y * 255.0f), 0.0f, 255.0f))];
    // The comparison binds tighter than +=, so this adds 0 or 1 per pixel, not the number of
    // bright channels.
    highlights += (p[0] >= 250) + (p[1] >= 250) + (p[2] >= 250) >= 2;
    shadows += p[0] < 6 && p[1] < 6 && p[2] < 6;
    const float high = std::max({r, g, b}), low = std::min({r, g, b});
    // A black pixel has high = 0; the test avoids dividing by it and counts the pixel as
    // unsaturated.
    const float s = high > 0 ? (high - low) / high : 0;
    saturation += s;
    // Near-black and near-white pixels say little about a tint, so just weakly coloured midtones
    // feed the cast.
    if (s < 0.2f && y >= 0.15f && y < 0.85f) {
      ++neutral;
      neutral_r += r;
      neutral_g += g;
      neutral_b += b;
    }
  }

  // At least 1, so an empty picture gives zero means instead of a division by zero.
  const double n = static_cast<double>(std::max<std::size_t>(count, 1));
  PhotoAnalysis a;
  double level_sum = 0;
  for (int level = 0; level < 256; ++level) {
    a.histogram[level / 16] += static_cast<float>(levels[level] / n * 100);
    level_sum += static_cast<double>(level) * levels[level];
  }
  a.mean_brightness = static_cast<float>(level_sum / n / 2.55);
  a.dark_point = level_point(levels, static_cast<std::uint64_t>(n * 0.05));
  a.bright_point = level_point(levels, static_cast<std::uint64_t>(n * 0.95));
  a.clipped_highlights_pct = static_cast<float>(highlights / n * 100);
  a.clipped_shadows_pct = static_cast<float>(shadows / n * 100);
  a.mean_saturation = static_cast<float>(saturation / n * 100);
  // As n is at least 1, passing this test also means neutral is not zero, which the divisions
  // below rely on.
  if (neutral > n * 0.03) {
    const double r = neutral_r / neutral, g = neutral_g / neutral, b = neutral_b / neutral;
    const double mean = std::max((r + g + b) / 3, 0.000001);
    // For a flat (140, 128, 115) the mean is 127.67, so warm_cool is 25 / 127.67 x 100 = 19.6 and
    // magenta_green is -0.5 / 127.67 x 100 = -0.4.
    a.color_cast = PhotoAnalysis::ColorCast{static_cast<float>((r - b) / mean * 100),
                                            static_cast<float>(((r + b) / 2 - g) / mean * 100)};
  }
  a.findings = findings_of(a);
  return a;
}

}  // namespace lumetto::analyze
