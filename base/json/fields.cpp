/*
 * Converts buffered JSON values into typed fields and reports a mismatch as an error without a
 * position. A reader checks which kind the value holds, writes its output on a match, and
 * otherwise describes what it found in the caller's wording. The record reader walks an object or
 * an array and hands each known field to a callback, which can use the other readers in turn. A
 * compound read that fails part-way may already have changed its output, so the output counts only
 * after success.
 */
#include "base/json/fields.h"

#include <cfloat>
#include <cmath>

namespace lumetto::json {
namespace {

// Rounds to the nearest f32; beyond the f32 range gives an infinity of that sign.
float round_to_f32(double x) {
  // The midpoint between FLT_MAX (2^128 - 2^104) and 2^128. A value exactly on it goes to
  // infinity, because ties round to the even neighbour.
  constexpr double kHalfwayAboveMax = 3.4028235677973366e38;  // 2^128 - 2^103
  const double size = std::fabs(x);
  if (size >= kHalfwayAboveMax) return x > 0 ? INFINITY : -INFINITY;
  // C++ does not define a double to float cast beyond the float range, so values between FLT_MAX
  // and the midpoint, such as 3.4028235e38, are settled before the cast.
  if (size > FLT_MAX) return x > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(x);
}

// Shared body of the unsigned readers. The text reader stores non-negative integers as U64 and
// uses I64 for negative ones, so an I64 is reported as out of range whatever the width. out is
// written on success alone.
template <class T>
Status read_uint(const BufferedValue& v, const Wording& w, std::string_view width, T& out) {
  switch (v.kind()) {
    case Kind::U64: {
      const auto n = std::get<std::uint64_t>(v.data);
      if (n > std::numeric_limits<T>::max()) {
        return fail(invalid_value("integer `" + std::to_string(n) + "`", width));
      }
      out = static_cast<T>(n);
      return {};
    }
    case Kind::I64:
      return fail(
          invalid_value("integer `" + std::to_string(std::get<std::int64_t>(v.data)) + "`", width));
    default:
      return fail(invalid_type(describe(v, w), width));
  }
}

}  // namespace

Status read_f32(const BufferedValue& v, const Wording& w, float& out) {
  switch (v.kind()) {
    case Kind::U64:
      // Casting straight from 64 bits rounds once; a detour through double could round twice and
      // land on the other neighbour.
      out = static_cast<float>(std::get<std::uint64_t>(v.data));
      return {};
    case Kind::I64:
      out = static_cast<float>(std::get<std::int64_t>(v.data));
      return {};
    case Kind::F64:
      out = round_to_f32(std::get<double>(v.data));
      return {};
    default:
      return fail(invalid_type(describe(v, w), "f32"));
  }
}

Status read_u8(const BufferedValue& v, const Wording& w, std::uint8_t& out) {
  return read_uint(v, w, "u8", out);
}

Status read_u32(const BufferedValue& v, const Wording& w, std::uint32_t& out) {
  return read_uint(v, w, "u32", out);
}

Status read_bool(const BufferedValue& v, const Wording& w, bool& out) {
  if (const bool* b = std::get_if<bool>(&v.data)) {
    out = *b;
    return {};
  }
  return fail(invalid_type(describe(v, w), "a boolean"));
}

// The string is moved out only when the kind matches, so on a mismatch v is still whole and can be
// described.
Status read_string(BufferedValue&& v, const Wording& w, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v.data)) {
    out = std::move(*s);
    return {};
  }
  return fail(invalid_type(describe(v, w), "a string"));
}

// Elements are read before an overlong list is refused, so a bad element among the first
// out.size() is the error reported. With two slots, [1] stops at i = 1 with "invalid length 1".
Status read_f32_array(const BufferedValue& v, const Wording& w, std::span<float> out) {
  const std::string expected = "an array of length " + std::to_string(out.size());
  const auto* items = std::get_if<Sequence>(&v.data);
  if (items == nullptr) return fail(invalid_type(describe(v, w), expected));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == items->size()) return fail(invalid_length(i, expected));
    LUMETTO_TRY(read_f32((*items)[i], w, out[i]));
  }
  if (items->size() > out.size()) {
    return fail(invalid_length(items->size(), elements_in_sequence(out.size())));
  }
  return {};
}

Status match_name(std::string_view name, std::span<const std::string_view> names,
                  std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return {};
    }
  }
  return fail(unknown_variant(name, names));
}

Status read_name(const BufferedValue& v, std::span<const std::string_view> names, const Wording& w,
                 std::size_t& index) {
  if (const auto* text = std::get_if<std::string>(&v.data)) return match_name(*text, names, index);
  const auto* map = std::get_if<Map>(&v.data);
  if (map == nullptr) return fail(invalid_type(describe(v, w), "string or map"));
  if (map->size() != 1) return fail(invalid_value("map", "map with a single key"));
  // The key is matched before the payload is looked at, so {"Red":7} reports the unknown name, not
  // the 7. index is already written if the payload then fails.
  LUMETTO_TRY(match_name(map->front().key, names, index));
  const BufferedValue& payload = map->front().value;
  if (payload.is_unit()) return {};
  const auto* inner = std::get_if<Map>(&payload.data);
  if (inner != nullptr && inner->empty() && w.empty_map_payload) return {};
  return fail(invalid_type(describe(payload, w), "unit"));
}

Status read_variant(const BufferedValue& v, std::span<const std::string_view> names,
                    const Wording& w, std::size_t& index) {
  if (const auto* text = std::get_if<std::string>(&v.data)) return match_name(*text, names, index);
  // Negative integers are held as I64 and floats as F64, so both fall through to the type error
  // below.
  if (const auto* n = std::get_if<std::uint64_t>(&v.data); n != nullptr && w.index_tags) {
    if (*n >= names.size()) {
      return fail(invalid_value("integer `" + std::to_string(*n) + "`",
                                "variant index 0 <= i < " + std::to_string(names.size())));
    }
    index = static_cast<std::size_t>(*n);
    return {};
  }
  return fail(invalid_type(describe(v, w), "variant identifier"));
}

namespace detail {

// Core of the record reader without templates; context carries the caller's callable through to
// field unchanged.
Status read_record(BufferedValue&& body, const RecordShape& shape, const Wording& w, FieldFn field,
                   void* context) {
  const std::size_t count = shape.fields.size();
  if (auto* members = std::get_if<Map>(&body.data)) {
    std::vector<bool> seen(count);
    for (Member& member : *members) {
      std::size_t i = 0;
      while (i < count && shape.fields[i].key != member.key) ++i;
      // Unknown keys leave no mark in seen, so repeating one is not an error.
      if (i == count) continue;
      // Checked before field runs, so a second value never replaces the first.
      if (seen[i]) return fail(duplicate_field(member.key));
      seen[i] = true;
      LUMETTO_TRY(field(context, i, std::move(member.value)));
    }
    // Runs in declared order, so the first missing field reported does not depend on the order of
    // the input.
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.fields[i].required && !seen[i]) return fail(missing_field(shape.fields[i].key));
    }
    return {};
  }
  if (auto* items = std::get_if<Sequence>(&body.data)) {
    // With three fields of which the last is optional, two items succeed and one item fails at i =
    // 1. field is not called for an optional item left out, so whatever the caller set beforehand
    // stays.
    for (std::size_t i = 0; i < count; ++i) {
      if (i < items->size()) {
        LUMETTO_TRY(field(context, i, std::move((*items)[i])));
      } else if (shape.fields[i].required) {
        return fail(invalid_length(i, with_elements(shape.name, count)));
      }
    }
    if (items->size() > count) {
      return fail(invalid_length(items->size(), elements_in_sequence(count)));
    }
    return {};
  }
  return fail(invalid_type(describe(body, w), shape.name));
}

}  // namespace detail
}  // namespace lumetto::json
