/*
 * Reads recipes, operations and targets from JSON into the edit types. recipe_from_json walks the
 * text directly, buffers each operation without its tag, and hands the body to op_from_content,
 * which picks a reader by the tag's index. That reader fills the record through the read_into
 * overloads, chosen by each member's type. Nested operations and targets are already buffered by
 * then, so they go through split_tag and come back into the same readers. The first error ends the
 * read and is returned.
 */
#include "core/edit/recipe_reader.h"

#include <array>
#include <cassert>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "base/json/fields.h"
#include "core/edit/names.h"
#include "core/edit/records.h"

namespace lumetto {
namespace {

using edit::EditOp;
using edit::Target;
using json::BufferedValue;
using json::Status;
using json::Wording;
namespace records = edit::records;

// The reader's view of a record: its name and fields as the shared record reader wants them.
template <class T>
constexpr auto make_shape_fields() {
  std::array<json::Field, records::field_count<T>> fields{};
  std::size_t i = 0;
  // The position given here is the index that read_record reports and with_field looks up, so all
  // of them must count the fields in the same order.
  records::for_each_field<T>([&](const auto& f) { fields[i++] = {f.name, f.required}; });
  return fields;
}
// One table for each record type, computed at compile time and used by both shape and field_index.
template <class T>
inline constexpr auto shape_fields = make_shape_fields<T>();
template <class T>
inline constexpr json::RecordShape shape{records::Record<T>::what, shape_fields<T>};

template <class T>
std::size_t field_index(std::string_view key) {
  // A linear search with exact comparison.
  for (std::size_t i = 0; i < shape_fields<T>.size(); ++i) {
    if (shape_fields<T>[i].key == key) return i;
  }
  // The field count, one past the last valid index, stands for an unknown key. Callers must
  // compare against it before using the result as an index.
  return shape_fields<T>.size();
}

// One value into a member, by the member's type. All overloads are declared before the
// templates that call each other.
Status read_into(BufferedValue&& v, const Wording& w, float& out);
Status read_into(BufferedValue&& v, const Wording& w, std::uint8_t& out);
Status read_into(BufferedValue&& v, const Wording& w, std::uint32_t& out);
Status read_into(BufferedValue&& v, const Wording& w, bool& out);
Status read_into(BufferedValue&& v, const Wording& w, std::string& out);
Status read_into(BufferedValue&& v, const Wording& w, Target& out);
// A non-template overload wins over the std::vector<T> template, so a list of operations goes to
// ops_from_content, which handles the tags, and not to the plain list reader.
Status read_into(BufferedValue&& v, const Wording& w, std::vector<EditOp>& out);
template <std::size_t N>
Status read_into(BufferedValue&& v, const Wording& w, std::array<float, N>& out);
template <records::IsEnum E>
Status read_into(BufferedValue&& v, const Wording& w, E& out);
template <class T>
Status read_into(BufferedValue&& v, const Wording& w, std::optional<T>& out);
template <class T>
Status read_into(BufferedValue&& v, const Wording& w, std::vector<T>& out);
template <records::IsRecord T>
Status read_into(BufferedValue&& v, const Wording& w, T& out);

Status read_into(BufferedValue&& v, const Wording& w, float& out) {
  return json::read_f32(v, w, out);
}
Status read_into(BufferedValue&& v, const Wording& w, std::uint8_t& out) {
  return json::read_u8(v, w, out);
}
Status read_into(BufferedValue&& v, const Wording& w, std::uint32_t& out) {
  return json::read_u32(v, w, out);
}
Status read_into(BufferedValue&& v, const Wording& w, bool& out) {
  return json::read_bool(v, w, out);
}
Status read_into(BufferedValue&& v, const Wording& w, std::string& out) {
  return json::read_string(std::move(v), w, out);
}
Status read_into(BufferedValue&& v, const Wording& w, Target& out) {
  // Closes a cycle: target_from_content reads the target's own record through read_into again.
  auto target = local::target_from_content(std::move(v), w);
  if (!target) return fail(std::move(target).error());
  // Assigned only after a successful read, so a failure leaves the member as it was.
  out = std::move(*target);
  return {};
}
Status read_into(BufferedValue&& v, const Wording& w, std::vector<EditOp>& out) {
  auto ops = recipe::ops_from_content(std::move(v), w);
  if (!ops) return fail(std::move(ops).error());
  out = std::move(*ops);
  return {};
}
template <std::size_t N>
Status read_into(BufferedValue&& v, const Wording& w, std::array<float, N>& out) {
  return json::read_f32_array(v, w, out);
}
template <records::IsEnum E>
Status read_into(BufferedValue&& v, const Wording& w, E& out) {
  std::size_t index = 0;
  LUMETTO_TRY(json::read_name(v, records::EnumNames<E>::names, w, index));
  // The index is the name's position in EnumNames<E>::names, so that list must follow the
  // enumerators' order, with values running from 0 without gaps.
  out = static_cast<E>(index);
  return {};
}
template <class T>
Status read_into(BufferedValue&& v, const Wording& w, std::optional<T>& out) {
  // A unit value means the member is absent and clears what was there. Anything else must read as
  // a T.
  if (v.is_unit()) {
    out.reset();
    return {};
  }
  // Read into a local first, so that a failed read does not leave the optional holding a
  // half-filled value.
  T value{};
  LUMETTO_TRY(read_into(std::move(v), w, value));
  out = std::move(value);
  return {};
}
template <class T>
Status read_into(BufferedValue&& v, const Wording& w, std::vector<T>& out) {
  // Each item goes back through read_into, so the element type may itself be a record, an enum or
  // another list.
  return json::read_list(std::move(v), w, out, [&](BufferedValue&& item, T& value) {
    return read_into(std::move(item), w, value);
  });
}
template <records::IsRecord T>
Status read_into(BufferedValue&& v, const Wording& w, T& out) {
  return json::read_record(std::move(v), shape<T>, w, [&](std::size_t i, BufferedValue&& value) {
    Status status;
    // The index is known only at run time while the member types differ, so with_field calls the
    // lambda with the matching field descriptor. The result leaves through the captured status, as
    // the lambda returns nothing.
    records::with_field<T>(
        i, [&](const auto& f) { status = read_into(std::move(value), w, out.*(f.member)); });
    return status;
  });
}

// Splits a tagged value into its tag's index and its body, the way nested operations and
// targets are read: object form with the tag anywhere, array form with the tag first.
Status split_tag(BufferedValue&& value, std::string_view tag_key, std::string_view what,
                 std::span<const std::string_view> names, const Wording& w, std::size_t& index,
                 BufferedValue& body) {
  // Object form. {"op":"exposure","ev":0.2} yields the index of "exposure" and the body
  // {"ev":0.2}. Other members are passed on in their order, unknown ones included, for the record
  // reader to judge.
  if (auto* members = std::get_if<json::Map>(&value.data)) {
    json::Map rest;
    rest.reserve(members->size());
    bool tagged = false;
    for (json::Member& member : *members) {
      if (member.key != tag_key) {
        rest.push_back(std::move(member));
        continue;
      }
      // A second tag is an error even when it repeats the same name.
      if (tagged) return fail(json::duplicate_field(tag_key));
      tagged = true;
      LUMETTO_TRY(json::read_variant(member.value, names, w, index));
    }
    // Can only be decided after the loop, since the tag may be the last member.
    if (!tagged) return fail(json::missing_field(tag_key));
    body.data = std::move(rest);
    return {};
  }
  // Array form. ["exposure",0.2] yields the index of "exposure" and the body [0.2], whose items
  // then stand for the fields by position.
  if (auto* items = std::get_if<json::Sequence>(&value.data)) {
    if (items->empty()) return fail(json::missing_field(tag_key));
    LUMETTO_TRY(json::read_variant(items->front(), names, w, index));
    // Skipping the first item relies on the empty check above.
    body.data = json::Sequence(std::make_move_iterator(items->begin() + 1),
                               std::make_move_iterator(items->end()));
    return {};
  }
  // Reached for values that are neither object nor array, such as a number or a text.
  return fail(json::invalid_type(json::describe(value, w), what));
}

template <class Variant, class Kind>
ReadResult<Variant> read_kind(BufferedValue&& body, const Wording& w) {
  // Starts from a value-initialized record and fills it from the body, then wraps it in the
  // variant.
  Kind kind{};
  LUMETTO_TRY(read_into(std::move(body), w, kind));
  return Variant{std::move(kind)};
}

// One reader per alternative of a variant, indexed by the alternative's position.
template <class Variant, class Kinds>
constexpr auto make_readers() {
  using Reader = ReadResult<Variant> (*)(BufferedValue&&, const Wording&);
  // The index sequence expands to one function pointer per alternative, so the table follows the
  // variant by itself when an alternative is added.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{
        &read_kind<Variant, std::variant_alternative_t<I, Kinds>>...};
  }
  (std::make_index_sequence<std::variant_size_v<Kinds>>{});
}
// Indexed by a tag's position in edit::op_tags, so that list must have the same order as the
// alternatives of EditOp::Kind. Swapping two names in one place only would read an operation as
// the wrong kind.
constexpr auto op_readers = make_readers<EditOp, EditOp::Kind>();
// The same rule ties edit::target_kinds to the alternatives of Target::Kind.
constexpr auto target_readers = make_readers<Target, Target::Kind>();

// Relies on names being in the enumerators' order, as the position found is cast straight to E.
template <class E, std::size_t N>
ReadResult<E> enum_from_str(std::string_view name, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  LUMETTO_TRY(json::match_name(name, names, index));
  return static_cast<E>(index);
}

// Reads one operation of the recipe's own list from the text. The tag must be a text there.
Status op_from_text(json::TextReader& reader, std::vector<EditOp>& out) {
  std::size_t kind = 0;
  // The tag may come after other members, so the kind can be unknown while they are read. They are
  // kept here and interpreted once the whole operation has been consumed.
  BufferedValue body;
  // Shared by the array and object forms below. It writes the index found into kind.
  auto read_tag = [&] {
    return reader.read_string("variant identifier", [&](std::string_view tag) -> Status {
      auto index = recipe::op_tag_from_str(tag);
      if (!index) return fail(std::move(index).error());
      kind = *index;
      return {};
    });
  };
  LUMETTO_TRY(reader.read_struct(
      "internally tagged enum EditOp",
      [&](auto& seq) -> Status {
        // Array form: the first item must be the tag, and the rest are kept in order as positional
        // fields.
        bool more = false;
        LUMETTO_TRY(seq.next(more));
        if (!more) return fail(json::missing_field("op"));
        LUMETTO_TRY(read_tag());
        json::Sequence rest;
        for (;;) {
          LUMETTO_TRY(seq.next(more));
          if (!more) break;
          LUMETTO_TRY(reader.read_value(rest.emplace_back()));
        }
        body.data = std::move(rest);
        return {};
      },
      [&](auto& map) -> Status {
        json::Map rest;
        bool tagged = false;
        for (;;) {
          bool more = false;
          std::string_view key;
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) break;
          if (key == "op") {
            // Found on the key alone, before the second tag's value is read.
            if (tagged) return fail(reader.place(json::duplicate_field("op")));
            tagged = true;
            LUMETTO_TRY(map.colon());
            LUMETTO_TRY(read_tag());
            continue;
          }
          json::Member& member = rest.emplace_back();
          member.key = key;
          LUMETTO_TRY(map.colon());
          LUMETTO_TRY(reader.read_value(member.value));
        }
        // Here the object has ended without an "op" key, so kind was not set and must not be used.
        if (!tagged) return fail(json::missing_field("op"));
        body.data = std::move(rest);
        return {};
      }));
  auto op = recipe::op_from_content(kind, std::move(body), json::kStoredRecipe);
  if (!op) return fail(std::move(op).error());
  // Appended only when complete, so out never receives a partly read operation.
  out.push_back(std::move(*op));
  return {};
}

}  // namespace

namespace recipe {

ReadResult<edit::Recipe> recipe_from_json(std::string_view text) {
  json::TextReader reader(text);
  edit::Recipe recipe;
  LUMETTO_TRY(reader.read_struct(
      "struct Recipe",
      [&](auto& seq) -> Status {
        // A recipe may also be an array with its single field inside: [[]] is a recipe without
        // operations, while [] is too short and a second element is refused.
        bool more = false;
        LUMETTO_TRY(seq.next(more));
        if (!more) return fail(json::invalid_length(0, "struct Recipe with 1 element"));
        LUMETTO_TRY(ops_from_json(reader, recipe.ops));
        LUMETTO_TRY(seq.next(more));
        if (more) return fail(reader.error_at_next("trailing characters"));
        return {};
      },
      [&](auto& map) -> Status {
        bool seen = false;
        for (;;) {
          bool more = false;
          std::string_view key;
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) break;
          // Checked before the value is read, because ops_from_json appends and a second list
          // would be added to the first.
          if (key == "ops" && seen) return fail(reader.place(json::duplicate_field("ops")));
          LUMETTO_TRY(map.colon());
          if (key == "ops") {
            seen = true;
            LUMETTO_TRY(ops_from_json(reader, recipe.ops));
          } else {
            // Unknown members are passed over without being stored, so a text with extra keys can
            // still be read.
            LUMETTO_TRY(reader.skip_value());
          }
        }
        // An object without "ops" is an error, whereas {"ops":[]} is a valid empty recipe.
        if (!seen) return fail(json::missing_field("ops"));
        return {};
      }));
  LUMETTO_TRY(reader.finish());
  return recipe;
}

// Adds to out without clearing it. On failure, the operations read before the bad one are still in
// it.
Status ops_from_json(json::TextReader& reader, std::vector<EditOp>& out) {
  return reader.read_seq("a sequence", [&](auto& seq) -> Status {
    for (;;) {
      bool more = false;
      LUMETTO_TRY(seq.next(more));
      if (!more) return {};
      LUMETTO_TRY(op_from_text(reader, out));
    }
  });
}

// The index returned is the kind that op_from_content expects.
ReadResult<std::size_t> op_tag_from_str(std::string_view tag) {
  std::size_t index = 0;
  LUMETTO_TRY(json::match_name(tag, edit::op_tags, index));
  return index;
}

// Like op_tag_from_str, but for a tag that is already buffered, with errors phrased by wording.
ReadResult<std::size_t> op_tag_from_content(const BufferedValue& tag, const Wording& wording) {
  std::size_t index = 0;
  LUMETTO_TRY(json::read_variant(tag, edit::op_tags, wording, index));
  return index;
}

ReadResult<EditOp> op_from_content(std::size_t kind, BufferedValue&& body, const Wording& wording) {
  // Precondition: kind comes from one of the op_tag functions or from a match against
  // edit::op_tags. The check exists only in builds with assertions on.
  assert(kind < op_readers.size());
  return op_readers[kind](std::move(body), wording);
}

// Uses up the list, as the items are moved into their operations. A single bad item fails the
// whole call and no partial list is returned.
ReadResult<std::vector<EditOp>> ops_from_content(BufferedValue&& list, const Wording& wording) {
  auto* items = std::get_if<json::Sequence>(&list.data);
  if (items == nullptr)
    return fail(json::invalid_type(json::describe(list, wording), "a sequence"));
  std::vector<EditOp> ops;
  json::reserve_capped(ops, items->size());
  for (BufferedValue& item : *items) {
    std::size_t kind = 0;
    BufferedValue body;
    LUMETTO_TRY(split_tag(std::move(item), "op", "internally tagged enum EditOp", edit::op_tags,
                          wording, kind, body));
    auto op = op_from_content(kind, std::move(body), wording);
    if (!op) return fail(std::move(op).error());
    ops.push_back(std::move(*op));
  }
  return ops;
}

// This and the similar functions below return the key's position in the record, or the record's
// field count when the key is unknown.
std::size_t hsl_op_field_from_str(std::string_view key) { return field_index<EditOp::Hsl>(key); }
std::size_t split_tone_op_field_from_str(std::string_view key) {
  return field_index<EditOp::SplitTone>(key);
}
std::size_t crop_op_field_from_str(std::string_view key) { return field_index<EditOp::Crop>(key); }
std::size_t retouch_op_field_from_str(std::string_view key) {
  return field_index<EditOp::Retouch>(key);
}
std::size_t background_op_field_from_str(std::string_view key) {
  return field_index<EditOp::Background>(key);
}

}  // namespace recipe

namespace local {

ReadResult<Target> target_from_content(BufferedValue&& value, const Wording& wording) {
  std::size_t kind = 0;
  BufferedValue body;
  LUMETTO_TRY(split_tag(std::move(value), "kind", "internally tagged enum Target",
                        edit::target_kinds, wording, kind, body));
  // The index was matched against edit::target_kinds, so it selects the reader for the alternative
  // at that position.
  return target_readers[kind](std::move(body), wording);
}

ReadResult<std::size_t> target_kind_from_str(std::string_view name) {
  std::size_t index = 0;
  LUMETTO_TRY(json::match_name(name, edit::target_kinds, index));
  return index;
}

ReadResult<std::vector<edit::SubjectRef>> subject_refs_from_content(BufferedValue&& value,
                                                                    const Wording& wording) {
  std::vector<edit::SubjectRef> refs;
  // Takes the general list overload, which reads each reference as a record.
  LUMETTO_TRY(read_into(std::move(value), wording, refs));
  return refs;
}

}  // namespace local

namespace text {
// Follows the same convention as the operation lookups: the field count means that no field has
// this key.
std::size_t text_item_field_from_str(std::string_view key) {
  return field_index<edit::TextItem>(key);
}
ReadResult<edit::Anchor> anchor_from_str(std::string_view name) {
  return enum_from_str<edit::Anchor>(name, edit::anchor_names);
}
ReadResult<edit::TextStyle> text_style_from_str(std::string_view name) {
  return enum_from_str<edit::TextStyle>(name, edit::text_style_names);
}
}  // namespace text

namespace overlay {
std::size_t blur_region_field_from_str(std::string_view key) {
  return field_index<edit::BlurRegion>(key);
}
}  // namespace overlay

namespace patch {
std::size_t redrawn_field_from_str(std::string_view key) { return field_index<edit::Redrawn>(key); }
}  // namespace patch

namespace hsl {
ReadResult<edit::HslBand> band_from_str(std::string_view name) {
  return enum_from_str<edit::HslBand>(name, edit::hsl_band_names);
}
}  // namespace hsl

namespace edit {
// The position in aspect_ratio_names becomes the enumerator, so the two must be kept in step.
ReadResult<AspectRatio> aspect_ratio_from_name(std::string_view name) {
  return enum_from_str<AspectRatio>(name, aspect_ratio_names);
}
}  // namespace edit

}  // namespace lumetto
