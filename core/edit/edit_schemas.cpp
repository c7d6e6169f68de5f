/*
 * Builds the JSON schema of an edit operation and of the types it is made from. The builders put
 * together records and enumerations, with descriptions taken from schema_texts, and hand them back
 * as Json. Where one named type uses another, a ref_ helper passes the name and the builder to the
 * Generator instead of calling the builder directly. edit_op_schema brings it together: it wraps a
 * record for each operation under its "op" tag and joins them into one union. Field names,
 * defaults and value order are written out by hand to match edit_op.h, so the two must change
 * together.
 */
#include "core/edit/edit_schemas.h"

#include "core/edit/schema_texts.h"

namespace lumetto {

using schema::Generator;
using schema::Json;
using schema::Record;
namespace t = schema_texts;

namespace {

// Defaults of f32 fields hold the float widened exactly (0.06 as 0.05999999865889549).
Json f32(float value) { return static_cast<double>(value); }

// Each ref_ helper ties a definition name to its builder in one place, so the uses of a type
// cannot differ in spelling. The builders are passed as functions and are declared in the header,
// which lets these lines come before their definitions.
Json ref_anchor(Generator& g) { return g.reference("Anchor", text::anchor_schema); }
Json ref_weight(Generator& g) { return g.reference("Weight", text::weight_schema); }
Json ref_text_style(Generator& g) { return g.reference("TextStyle", text::text_style_schema); }
Json ref_text_item(Generator& g) { return g.reference("TextItem", text::text_item_schema); }
// Shared by three operations: background's keep, depth_blur's focus and local's target.
Json ref_target(Generator& g) { return g.reference("Target", local::target_schema); }
// Used for the items of a subjects target and for retouch's faces.
Json ref_subject_ref(Generator& g) { return g.reference("SubjectRef", local::subject_ref_schema); }
Json ref_erase_patch(Generator& g) { return g.reference("ErasePatch", patch::erase_patch_schema); }
Json ref_redrawn(Generator& g) { return g.reference("Redrawn", patch::redrawn_schema); }
Json ref_provider(Generator& g) { return g.reference("Provider", providers::provider_schema); }
Json ref_hsl_band(Generator& g) { return g.reference("HslBand", hsl::hsl_band_schema); }
Json ref_aspect(Generator& g) { return g.reference("AspectRatio", geometry::aspect_ratio_schema); }
Json ref_blur_region(Generator& g) {
  return g.reference("BlurRegion", overlay::blur_region_schema);
}
Json ref_shape(Generator& g) { return g.reference("Shape", overlay::shape_schema); }
Json ref_blur_style(Generator& g) { return g.reference("BlurStyle", overlay::blur_style_schema); }
Json ref_background_style(Generator& g) {
  return g.reference("BackgroundStyle", background::background_style_schema);
}
// Closes a cycle: edit_op_schema uses this for the operations inside local. Calling the builder
// directly there would recurse without end.
Json ref_edit_op(Generator& g) { return g.reference("EditOp", recipe::edit_op_schema); }

// The record is finished without a text because the description belongs to the variant. Callers
// pass a temporary, which lives until the full expression ends, so the reference stays valid
// throughout the call.
Json op_variant(Record&& record, std::string_view tag, std::string_view text) {
  return schema::tagged_variant(std::move(record).finish(), "op", tag, text);
}

// The kinds whose only field is one required f32.
Json one_number(Generator& g, std::string_view tag, std::string_view key, std::string_view text) {
  // The key is a parameter because the field's name varies: "ev" for exposure, "degrees" for
  // straighten, "factor" for speed, "amount" for the others. Being required, the field has no
  // default, whatever the struct's initial value is.
  return op_variant(std::move(Record(g).required(key, schema::f32_schema())), tag, text);
}

// The kinds with a required amount and one defaulted f32 beside it.
Json amount_and(Generator& g, std::string_view tag, std::string_view key, float default_value,
                std::string_view text) {
  // For vignette this gives a required "amount" and a "midpoint" that defaults to 50.
  return op_variant(std::move(Record(g)
                                  .required("amount", schema::f32_schema())
                                  .defaulted(key, schema::f32_schema(), f32(default_value))),
                    tag, text);
}

}  // namespace

namespace text {

// In the order of the Anchor enumeration. "center" must keep this spelling, since text_item_schema
// names it as a default.
Json anchor_schema(Generator&) {
  return schema::enum_schema({{"top_left"},
                              {"top"},
                              {"top_right"},
                              {"left"},
                              {"center"},
                              {"right"},
                              {"bottom_left"},
                              {"bottom"},
                              {"bottom_right"}},
                             t::kAnchorText);
}

// Has no descriptions, neither for the values nor for the type.
Json weight_schema(Generator&) { return schema::enum_schema({{"regular"}, {"bold"}}); }

// Here each value is paired with its own description, and the last argument describes the type as
// a whole.
Json text_style_schema(Generator&) {
  return schema::enum_schema({{"plain", t::kTextStylePlainText},
                              {"shadow", t::kTextStyleShadowText},
                              {"outline", t::kTextStyleOutlineText},
                              {"box", t::kTextStyleBoxText}},
                             t::kTextStyleText);
}

// Only "text" is required. The defaulted fields repeat TextItem's initial values, with
// enumerations given by their text, such as "shadow" for TextStyle::Shadow. "start" and "end" are
// optional without a default because their absence is itself a value, an empty std::optional.
Json text_item_schema(Generator& g) {
  return Record(g)
      .required("text", schema::string_schema(), t::kTextItemTextText)
      .defaulted("x", schema::f32_schema(), f32(0.5f), t::kTextItemXText)
      .defaulted("y", schema::f32_schema(), f32(0.5f))
      .defaulted("anchor", ref_anchor(g), "center")
      .defaulted("size", schema::f32_schema(), f32(0.06f), t::kTextItemSizeText)
      .defaulted("color", schema::string_schema(), "#FFFFFF", t::kTextItemColorText)
      .defaulted("style", ref_text_style(g), "shadow")
      .defaulted("weight", ref_weight(g), "bold")
      .optional("start", schema::f32_schema(), t::kTextItemStartText)
      .optional("end", schema::f32_schema())
      .finish(t::kTextItemText);
}

}  // namespace text

namespace local {

Json target_schema(Generator& g) {
  // Targets are told apart by "kind", where operations use "op"; both tags can therefore appear in
  // one local operation without being confused.
  auto variant = [](Json record, std::string_view kind, std::string_view text) {
    return schema::tagged_variant(std::move(record), "kind", kind, text);
  };
  std::vector<Json> variants;
  // The variants follow the order of Target::Kind, from subjects at 0 to brush at 6.
  variants.push_back(
      variant(Record(g).required("items", schema::array_schema(ref_subject_ref(g))).finish(),
              "subjects", t::kTargetSubjectsText));
  // A null Json stands in place of a record: this kind and the next three have no fields besides
  // the tag, like their empty structs.
  variants.push_back(variant(nullptr, "background", t::kTargetBackgroundText));
  variants.push_back(variant(nullptr, "people", t::kTargetPeopleText));
  variants.push_back(variant(nullptr, "faces", t::kTargetFacesText));
  variants.push_back(variant(nullptr, "skin", t::kTargetSkinText));
  // A point has three numbers, x, y and label, while a lasso corner has only x and y; the list
  // lengths must match Point3 and Point2.
  variants.push_back(
      variant(Record(g)
                  .required("points", schema::array_schema(schema::f32_list_schema(3)))
                  .optional("lasso", schema::array_schema(schema::f32_list_schema(2)))
                  .finish(),
              "area", t::kTargetAreaText));
  // Three levels deep, as in Brush: a list of strokes, each a list of points, each a pair of
  // numbers. The radius has no default, although the struct starts it at 0.
  variants.push_back(variant(Record(g)
                                 .required("strokes", schema::array_schema(schema::array_schema(
                                                          schema::f32_list_schema(2))))
                                 .required("radius", schema::f32_schema())
                                 .finish(),
                             "brush", t::kTargetBrushText));
  return schema::tagged_union(std::move(variants), t::kTargetText);
}

// The four numbers of "bbox" are those of Rect: x, y, width, height.
Json subject_ref_schema(Generator& g) {
  return Record(g)
      .required("index", schema::u32_schema(), t::kSubjectIndexText)
      .optional("bbox", schema::f32_list_schema(4), t::kSubjectBboxText)
      .optional("name", schema::string_schema(), t::kSubjectNameText)
      .finish(t::kSubjectRefText);
}

}  // namespace local

namespace patch {

// "rect" is required, so the struct's zero rectangle is never offered as a default; "redrawn" may
// be left out.
Json erase_patch_schema(Generator& g) {
  return Record(g)
      .required("file", schema::string_schema(), t::kErasePatchFileText)
      .required("rect", schema::f32_list_schema(4), t::kErasePatchRectText)
      .optional("redrawn", ref_redrawn(g), t::kErasePatchRedrawnText)
      .finish(t::kErasePatchText);
}

// The fields are all required: a patch either has no "redrawn" or has a complete one. Gemini, the
// struct's initial provider, is therefore not a default here.
Json redrawn_schema(Generator& g) {
  return Record(g)
      .required("prompt", schema::string_schema())
      .required("provider", ref_provider(g))
      .required("model", schema::string_schema())
      .finish(t::kRedrawnText);
}

}  // namespace patch

namespace providers {

Json provider_schema(Generator&) {
  return schema::enum_schema({{"gemini"}, {"openai"}}, t::kProviderText);
}

}  // namespace providers

namespace hsl {

// In the order of HslBand. The hsl operation requires a band, so "red" is not assumed when it is
// missing.
Json hsl_band_schema(Generator&) {
  return schema::enum_schema(
      {{"red"}, {"orange"}, {"yellow"}, {"green"}, {"aqua"}, {"blue"}, {"purple"}, {"magenta"}},
      t::kHslBandText);
}

}  // namespace hsl

namespace geometry {

// The texts are width:height ratios and follow the order of AspectRatio. Only the first and last
// have descriptions of their own.
Json aspect_ratio_schema(Generator&) {
  return schema::enum_schema({{"original", t::kAspectOriginalText},
                              {"1:1"},
                              {"4:5"},
                              {"5:4"},
                              {"2:3"},
                              {"3:2"},
                              {"9:16"},
                              {"16:9"},
                              {"3:4"},
                              {"4:3"},
                              {"1.91:1", t::kAspectWideText}},
                             t::kAspectRatioText);
}

}  // namespace geometry

namespace overlay {

// The position and size must be given, while the look of the region can be left out: a region with
// just the four numbers is a blurred rectangle of strength 60.
Json blur_region_schema(Generator& g) {
  return Record(g)
      .defaulted("shape", ref_shape(g), "rect")
      .required("x", schema::f32_schema(), t::kBlurRegionXText)
      .required("y", schema::f32_schema())
      .required("width", schema::f32_schema())
      .required("height", schema::f32_schema())
      .defaulted("style", ref_blur_style(g), "blur")
      .defaulted("strength", schema::f32_schema(), f32(60), t::kBlurRegionStrengthText)
      .optional("start", schema::f32_schema(), t::kBlurRegionStartText)
      .optional("end", schema::f32_schema())
      .finish(t::kBlurRegionText);
}

Json shape_schema(Generator&) {
  return schema::enum_schema({{"rect"}, {"ellipse", t::kShapeEllipseText}}, t::kShapeText);
}

// "blur" here is a way of covering a region. The same word is also a background style and an
// operation's tag, each in a separate place in the schema.
Json blur_style_schema(Generator&) {
  return schema::enum_schema(
      {{"blur", t::kBlurStyleBlurText}, {"pixelate", t::kBlurStylePixelateText}},
      t::kBlurStyleText);
}

}  // namespace overlay

namespace background {

Json background_style_schema(Generator&) {
  return schema::enum_schema({{"color", t::kBackgroundStyleColorText},
                              {"blur", t::kBackgroundStyleBlurText},
                              {"original", t::kBackgroundStyleOriginalText}},
                             t::kBackgroundStyleText);
}

}  // namespace background

namespace recipe {

// The variants are added in the order of EditOp::Kind, exposure first and mute last, 34 in all. A
// new kind needs an entry at the matching place here.
Json edit_op_schema(Generator& g) {
  // One number schema serves the many fields below; being const, it cannot be moved from by an
  // earlier use and left empty for a later one.
  const Json f = schema::f32_schema();
  std::vector<Json> v;
  v.push_back(one_number(g, "exposure", "ev", t::kExposureText));
  v.push_back(one_number(g, "contrast", "amount", t::kContrastText));
  v.push_back(one_number(g, "saturation", "amount", t::kSaturationText));
  v.push_back(one_number(g, "vibrance", "amount", t::kVibranceText));
  v.push_back(one_number(g, "temperature", "amount", t::kTemperatureText));
  v.push_back(one_number(g, "tint", "amount", t::kTintText));
  v.push_back(one_number(g, "highlights", "amount", t::kHighlightsText));
  v.push_back(one_number(g, "shadows", "amount", t::kShadowsText));
  v.push_back(one_number(g, "whites", "amount", t::kWhitesText));
  v.push_back(one_number(g, "blacks", "amount", t::kBlacksText));
  // A pair here is input and output of the curve, not a position.
  v.push_back(op_variant(
      std::move(Record(g).required("points", schema::array_schema(schema::f32_list_schema(2)))),
      "tone_curve", t::kToneCurveText));
  // Zero goes through f32 so that the default is a floating-point value like the field, not an
  // integer.
  v.push_back(op_variant(std::move(Record(g)
                                       .required("band", ref_hsl_band(g))
                                       .defaulted("hue", f, f32(0))
                                       .defaulted("saturation", f, f32(0))
                                       .defaulted("luminance", f, f32(0))),
                         "hsl", t::kHslText));
  v.push_back(amount_and(g, "vignette", "midpoint", 50, t::kVignetteText));
  v.push_back(amount_and(g, "sharpen", "radius", 1, t::kSharpenText));
  v.push_back(one_number(g, "denoise", "amount", t::kDenoiseText));
  v.push_back(one_number(g, "glow", "amount", t::kGlowText));
  v.push_back(one_number(g, "skin_soften", "amount", t::kSkinSoftenText));
  v.push_back(one_number(g, "fade", "amount", t::kFadeText));
  // No field is required, so the tag alone describes a SplitTone with its five zeros.
  v.push_back(op_variant(std::move(Record(g)
                                       .defaulted("highlight_hue", f, f32(0))
                                       .defaulted("highlight_amount", f, f32(0))
                                       .defaulted("shadow_hue", f, f32(0))
                                       .defaulted("shadow_amount", f, f32(0))
                                       .defaulted("balance", f, f32(0))),
                         "split_tone", t::kSplitToneText));
  // 1.5 is exact as a float, so widening it leaves the default unchanged.
  v.push_back(amount_and(g, "grain", "size", 1.5f, t::kGrainText));
  // A whole number, to match the std::uint8_t member; the other numeric fields of operations
  // themselves are f32.
  v.push_back(op_variant(std::move(Record(g).required("quarter_turns", schema::u8_schema())),
                         "rotate", t::kRotateText));
  v.push_back(op_variant(std::move(Record(g)
                                       .defaulted("horizontal", schema::bool_schema(), false)
                                       .defaulted("vertical", schema::bool_schema(), false)),
                         "flip", t::kFlipText));
  v.push_back(one_number(g, "straighten", "degrees", t::kStraightenText));
  // The defaults are x 0, y 0, width 1, height 1. Leaving "aspect" out is not the same as giving
  // "original": the first is an empty optional, the second a stored value.
  v.push_back(op_variant(std::move(Record(g)
                                       .defaulted("x", f, f32(0))
                                       .defaulted("y", f, f32(0))
                                       .defaulted("width", f, f32(1))
                                       .defaulted("height", f, f32(1))
                                       .optional("aspect", ref_aspect(g))),
                         "crop", t::kCropText));
  v.push_back(
      op_variant(std::move(Record(g).required("regions", schema::array_schema(ref_blur_region(g)))),
                 "blur", t::kBlurText));
  // "color" has two roles: as the value of "style" it picks the kind of background, and as a key
  // it holds the "#RRGGBB" text.
  v.push_back(op_variant(std::move(Record(g)
                                       .defaulted("style", ref_background_style(g), "color")
                                       .defaulted("color", schema::string_schema(), "#FFFFFF")
                                       .defaulted("amount", f, f32(60))
                                       .optional("keep", ref_target(g))
                                       .defaulted("edge", f, f32(0))),
                         "background", t::kBackgroundText));
  // The amount must be given here, unlike background's, which defaults to 60.
  v.push_back(op_variant(std::move(Record(g)
                                       .required("amount", f)
                                       .optional("focus", ref_target(g))
                                       .defaulted("edge", f, f32(0))),
                         "depth_blur", t::kDepthBlurText));
  // "faces" must stay optional rather than default to an empty list: absent means every face and
  // empty means none, so such a default would turn the first into the second.
  v.push_back(
      op_variant(std::move(Record(g)
                               .defaulted("smooth", f, f32(0))
                               .defaulted("brighten", f, f32(0))
                               .defaulted("even_tone", f, f32(0))
                               .defaulted("eyes", f, f32(0))
                               .optional("faces", schema::array_schema(ref_subject_ref(g)))),
                 "retouch", t::kRetouchText));
  v.push_back(
      op_variant(std::move(Record(g).required("patches", schema::array_schema(ref_erase_patch(g)))),
                 "erase", t::kEraseText));
  // The inner operations refer back to EditOp itself, so the schema lets a local operation contain
  // another one.
  v.push_back(op_variant(std::move(Record(g)
                                       .required("target", ref_target(g))
                                       .required("ops", schema::array_schema(ref_edit_op(g)))
                                       .defaulted("feather", f, f32(30))),
                         "local", t::kLocalText));
  // The tag "text" names the operation; the words to draw are in the "text" field of each item.
  v.push_back(
      op_variant(std::move(Record(g).required("items", schema::array_schema(ref_text_item(g)))),
                 "text", t::kTextText));
  // "end" has no default, so a trim without it keeps an empty optional instead of a made-up end.
  v.push_back(op_variant(std::move(Record(g).defaulted("start", f, f32(0)).optional("end", f)),
                         "trim", t::kTrimText));
  v.push_back(one_number(g, "speed", "factor", t::kSpeedText));
  // Defaults to true, as in Mute, so the bare tag already means that muting is on.
  v.push_back(op_variant(std::move(Record(g).defaulted("on", schema::bool_schema(), true)), "mute",
                         t::kMuteText));
  // Moves the list out, so this must stay the last use of v.
  return schema::tagged_union(std::move(v), t::kEditOpText);
}

}  // namespace recipe

}  // namespace lumetto
