// Internal: the field tables of every record of the edit model, in declared order. The reader,
// both writers and the tests walk these tables, so a field is named in one place only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/edit/edit_op.h"
#include "core/edit/names.h"

namespace lumetto::edit::records {

// Ties record types to compile-time tuples that pair a field's text name with a member pointer and
// a required flag. Macros specialise Record for the edit operations, targets and helper structs,
// and are undefined once the tables are complete. Generic code asks IsRecord or IsEnum which kind
// of type it holds, then visits the members through for_each_field, or one position through
// with_field, applying the stored pointer to an object of its own. The tables hold no object data,
// and tuple order decides both the visiting order and the index of a field.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool required;
};

// T and M are deduced from the member pointer, so a table entry spells out just the name and
// &Type::member. The name is a view and does not own its text; the tables pass string literals,
// which live as long as the program.
template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, true};
}
// Builds the same Field type as required(), so the two kinds differ in the flag's value and not in
// their type. Code that treats them differently has to read the flag.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, false};
}

// Record<T>::what is the record's name in reading errors ("struct TextItem"),
// Record<T>::fields its fields in declared order.
template <class T>
struct Record;

// The primary Record is declared without a body, so naming fields on a type with no table is a
// substitution failure and the concept yields false instead of a compile error. The specialisation
// must be visible before the concept is first asked about that type.
template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};

// An optional member is written only when it holds a value.
template <class T>
struct IsOptional : std::false_type {};
// Matches a plain std::optional exactly. A const or reference type falls back to the false case,
// so qualifiers have to be stripped before asking.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The constexpr tuple has a const type, which decay_t strips before the size is taken. Hsl gives
// 4, and a record with an empty table gives 0.
template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

using Op = EditOp;

// The variadic part lets the commas between fields pass through to the tuple, whose type is
// deduced from the entries. The closing semicolon comes from the place of use.
#define LUMETTO_RECORD(Type, What, ...)                     \
  template <>                                               \
  struct Record<Type> {                                     \
    static constexpr std::string_view what = What;          \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }
// Kind must be a type nested in EditOp. #Kind turns it into text and the adjacent literals join,
// so Exposure gets "struct variant EditOp::Exposure".
#define LUMETTO_OP(Kind, ...) LUMETTO_RECORD(Op::Kind, "struct variant EditOp::" #Kind, __VA_ARGS__)
// Fits operations whose whole table is one required amount. An operation with further fields, such
// as Vignette, has to list them through LUMETTO_OP.
#define LUMETTO_AMOUNT(Kind) LUMETTO_OP(Kind, required("amount", &Op::Kind::amount))

LUMETTO_OP(Exposure, required("ev", &Op::Exposure::ev));
LUMETTO_AMOUNT(Contrast);
LUMETTO_AMOUNT(Saturation);
LUMETTO_AMOUNT(Vibrance);
LUMETTO_AMOUNT(Temperature);
LUMETTO_AMOUNT(Tint);
LUMETTO_AMOUNT(Highlights);
LUMETTO_AMOUNT(Shadows);
LUMETTO_AMOUNT(Whites);
LUMETTO_AMOUNT(Blacks);
LUMETTO_OP(ToneCurve, required("points", &Op::ToneCurve::points));
LUMETTO_OP(Hsl, required("band", &Op::Hsl::band), field("hue", &Op::Hsl::hue),
           field("saturation", &Op::Hsl::saturation), field("luminance", &Op::Hsl::luminance));
LUMETTO_OP(Vignette, required("amount", &Op::Vignette::amount),
           field("midpoint", &Op::Vignette::midpoint));
LUMETTO_OP(Sharpen, required("amount", &Op::Sharpen::amount),
           field("radius", &Op::Sharpen::radius));
LUMETTO_AMOUNT(Denoise);
LUMETTO_AMOUNT(Glow);
LUMETTO_AMOUNT(SkinSoften);
LUMETTO_AMOUNT(Fade);
// No entry here carries the required flag, so the table by itself demands no field of a SplitTone.
LUMETTO_OP(SplitTone, field("highlight_hue", &Op::SplitTone::highlight_hue),
           field("highlight_amount", &Op::SplitTone::highlight_amount),
           field("shadow_hue", &Op::SplitTone::shadow_hue),
           field("shadow_amount", &Op::SplitTone::shadow_amount),
           field("balance", &Op::SplitTone::balance));
LUMETTO_OP(Grain, required("amount", &Op::Grain::amount), field("size", &Op::Grain::size));
LUMETTO_OP(Rotate, required("quarter_turns", &Op::Rotate::quarter_turns));
LUMETTO_OP(Flip, field("horizontal", &Op::Flip::horizontal),
           field("vertical", &Op::Flip::vertical));
LUMETTO_OP(Straighten, required("degrees", &Op::Straighten::degrees));
LUMETTO_OP(Crop, field("x", &Op::Crop::x), field("y", &Op::Crop::y),
           field("width", &Op::Crop::width), field("height", &Op::Crop::height),
           field("aspect", &Op::Crop::aspect));
LUMETTO_OP(Blur, required("regions", &Op::Blur::regions));
LUMETTO_OP(Background, field("style", &Op::Background::style),
           field("color", &Op::Background::color), field("amount", &Op::Background::amount),
           field("keep", &Op::Background::keep), field("edge", &Op::Background::edge));
LUMETTO_OP(DepthBlur, required("amount", &Op::DepthBlur::amount),
           field("focus", &Op::DepthBlur::focus), field("edge", &Op::DepthBlur::edge));
LUMETTO_OP(Retouch, field("smooth", &Op::Retouch::smooth),
           field("brighten", &Op::Retouch::brighten), field("even_tone", &Op::Retouch::even_tone),
           field("eyes", &Op::Retouch::eyes), field("faces", &Op::Retouch::faces));
LUMETTO_OP(Erase, required("patches", &Op::Erase::patches));
LUMETTO_OP(Local, required("target", &Op::Local::target), required("ops", &Op::Local::ops),
           field("feather", &Op::Local::feather));
LUMETTO_OP(Text, required("items", &Op::Text::items));
LUMETTO_OP(Trim, field("start", &Op::Trim::start), field("end", &Op::Trim::end));
LUMETTO_OP(Speed, required("factor", &Op::Speed::factor));
LUMETTO_OP(Mute, field("on", &Op::Mute::on));

LUMETTO_RECORD(Target::Subjects, "struct variant Target::Subjects",
               required("items", &Target::Subjects::items));
// With no fields given, the tuple is empty: for_each_field makes no call, yet IsRecord still holds
// because the fields member exists. This is the target's own table, separate from that of
// Op::Background.
LUMETTO_RECORD(Target::Background, "struct variant Target::Background");
LUMETTO_RECORD(Target::People, "struct variant Target::People");
LUMETTO_RECORD(Target::Faces, "struct variant Target::Faces");
LUMETTO_RECORD(Target::Skin, "struct variant Target::Skin");
LUMETTO_RECORD(Target::Area, "struct variant Target::Area",
               required("points", &Target::Area::points), field("lasso", &Target::Area::lasso));
LUMETTO_RECORD(Target::Brush, "struct variant Target::Brush",
               required("strokes", &Target::Brush::strokes),
               required("radius", &Target::Brush::radius));

// From here on the types are plain structs and not alternatives of EditOp or Target, so their
// error names say "struct" without "variant".
LUMETTO_RECORD(SubjectRef, "struct SubjectRef", required("index", &SubjectRef::index),
               field("bbox", &SubjectRef::bbox), field("name", &SubjectRef::name));
LUMETTO_RECORD(TextItem, "struct TextItem", required("text", &TextItem::text),
               field("x", &TextItem::x), field("y", &TextItem::y),
               field("anchor", &TextItem::anchor), field("size", &TextItem::size),
               field("color", &TextItem::color), field("style", &TextItem::style),
               field("weight", &TextItem::weight), field("start", &TextItem::start),
               field("end", &TextItem::end));
// Required and optional entries may be mixed, since the flag belongs to the entry and not to its
// position. Shape stays first although it is optional.
LUMETTO_RECORD(BlurRegion, "struct BlurRegion", field("shape", &BlurRegion::shape),
               required("x", &BlurRegion::x), required("y", &BlurRegion::y),
               required("width", &BlurRegion::width), required("height", &BlurRegion::height),
               field("style", &BlurRegion::style), field("strength", &BlurRegion::strength),
               field("start", &BlurRegion::start), field("end", &BlurRegion::end));
LUMETTO_RECORD(Redrawn, "struct Redrawn", required("prompt", &Redrawn::prompt),
               required("provider", &Redrawn::provider), required("model", &Redrawn::model));
LUMETTO_RECORD(ErasePatch, "struct ErasePatch", required("file", &ErasePatch::file),
               required("rect", &ErasePatch::rect), field("redrawn", &ErasePatch::redrawn));

#undef LUMETTO_AMOUNT
#undef LUMETTO_OP
#undef LUMETTO_RECORD

// Names of the enumerations, their wording in unknown-variant errors follows from the count.
template <class E>
struct EnumNames;
// names is a reference to the shared table, so nothing is copied. Its decltype is therefore a
// reference type, which has to be stripped before type traits are applied to it.
template <>
struct EnumNames<HslBand> {
  static constexpr const auto& names = hsl_band_names;
};
template <>
struct EnumNames<AspectRatio> {
  static constexpr const auto& names = aspect_ratio_names;
};
template <>
struct EnumNames<Anchor> {
  static constexpr const auto& names = anchor_names;
};
template <>
struct EnumNames<Weight> {
  static constexpr const auto& names = weight_names;
};
template <>
struct EnumNames<TextStyle> {
  static constexpr const auto& names = text_style_names;
};
template <>
struct EnumNames<Shape> {
  static constexpr const auto& names = shape_names;
};
template <>
struct EnumNames<BlurStyle> {
  static constexpr const auto& names = blur_style_names;
};
template <>
struct EnumNames<BackgroundStyle> {
  static constexpr const auto& names = background_style_names;
};
template <>
struct EnumNames<Provider> {
  static constexpr const auto& names = provider_names;
};

// Tests for a names table and not for the language's notion of an enum: an enumeration without a
// specialisation above yields false.
template <class E>
concept IsEnum = requires {
  EnumNames<E>::names;
};

// Calls f(field) for every field of T in declared order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  // The comma fold runs left to right, which is what guarantees declared order. Entries differ in
  // type, so f must accept each of them, usually as a generic lambda; its results are dropped, and
  // returning early from it does not stop the walk.
  std::apply([&](const auto&... fields) { (f(fields), ...); }, Record<T>::fields);
}

// Calls f(field) for the field at position i.
template <class T, class F>
constexpr void with_field(std::size_t i, F&& f) {
  // A tuple cannot be indexed with a runtime value, so the position is found by counting during a
  // full walk. For Hsl and i = 2, band and hue are passed over and f receives saturation. An i at
  // or beyond field_count calls nothing.
  std::size_t at = 0;
  for_each_field<T>([&](const auto& field) {
    // The increment happens on each visit, match or not, so f runs at most once. Its body must
    // still compile for all the field types of T, because the call is instantiated for each.
    if (at++ == i) f(field);
  });
}

}  // namespace lumetto::edit::records
