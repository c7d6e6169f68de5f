// The names of the edit model as they are stored, in index order. The readers match them
// exactly and case-sensitively (core/edit/recipe_reader.h).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/edit/edit_op.h"

namespace lumetto::edit {

// Indexed by EditOp::kind_index(), so the entries must follow the order of the operation kinds: 11
// is hsl and 29 is local. A tag inserted in the middle renames everything after it. One entry too
// few still compiles and leaves the last name empty.
inline constexpr std::array<std::string_view, 34> op_tags = {
    "exposure",   "contrast",   "saturation", "vibrance", "temperature", "tint",
    "highlights", "shadows",    "whites",     "blacks",   "tone_curve",  "hsl",
    "vignette",   "sharpen",    "denoise",    "glow",     "skin_soften", "fade",
    "split_tone", "grain",      "rotate",     "flip",     "straighten",  "crop",
    "blur",       "background", "depth_blur", "retouch",  "erase",       "local",
    "text",       "trim",       "speed",      "mute"};
// Indexed by the target's own kind_index(), separate from op_tags, although "background" appears
// in both.
inline constexpr std::array<std::string_view, 7> target_kinds = {
    "subjects", "background", "people", "faces", "skin", "area", "brush"};

// The order follows the enum, not the alphabet; sorting by stored text therefore puts blue before
// red.
inline constexpr std::array<std::string_view, 8> hsl_band_names = {
    "red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"};
inline constexpr std::array<std::string_view, 11> aspect_ratio_names = {
    "original", "1:1", "4:5", "5:4", "2:3", "3:2", "9:16", "16:9", "3:4", "4:3", "1.91:1"};
// Runs row by row from the top, so index 4 is the center.
inline constexpr std::array<std::string_view, 9> anchor_names = {
    "top_left", "top",         "top_right", "left",        "center",
    "right",    "bottom_left", "bottom",    "bottom_right"};
inline constexpr std::array<std::string_view, 2> weight_names = {"regular", "bold"};
inline constexpr std::array<std::string_view, 4> text_style_names = {"plain", "shadow", "outline",
                                                                     "box"};
inline constexpr std::array<std::string_view, 2> shape_names = {"rect", "ellipse"};
inline constexpr std::array<std::string_view, 2> blur_style_names = {"blur", "pixelate"};
// Names are unique only within their own table: "blur" is also a blur style and an operation tag.
inline constexpr std::array<std::string_view, 3> background_style_names = {"color", "blur",
                                                                           "original"};
inline constexpr std::array<std::string_view, 2> provider_names = {"gemini", "openai"};

// The view points at a string literal, so it stays valid after `op` is gone.
inline std::string_view op_tag(const EditOp& op) { return op_tags[op.kind_index()]; }
// This and the overloads below index without a range check, so the value must be a declared
// enumerator. Sharing one name lets generic code such as to_value in op_value.cpp handle each enum
// alike.
inline std::string_view name_of(HslBand v) { return hsl_band_names[std::size_t(v)]; }
inline std::string_view name_of(AspectRatio v) { return aspect_ratio_names[std::size_t(v)]; }
inline std::string_view name_of(Anchor v) { return anchor_names[std::size_t(v)]; }
inline std::string_view name_of(Weight v) { return weight_names[std::size_t(v)]; }
inline std::string_view name_of(TextStyle v) { return text_style_names[std::size_t(v)]; }
inline std::string_view name_of(Shape v) { return shape_names[std::size_t(v)]; }
inline std::string_view name_of(BlurStyle v) { return blur_style_names[std::size_t(v)]; }
inline std::string_view name_of(BackgroundStyle v) {
  return background_style_names[std::size_t(v)];
}
inline std::string_view name_of(Provider v) { return provider_names[std::size_t(v)]; }

}  // namespace lumetto::edit
