// Field readers over buffered values, shared by the stored-recipe reader and the
// command and tool paths. Their errors carry no position; the text reader places
// them (see reader.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace lumetto::json {

// Any number, rounded to the nearest f32 (floats through f64), else "... expected f32".
Status read_f32(const BufferedValue& v, const Wording& w, float& out);
// An integer within the width, else "invalid value: integer `{n}`, expected u8";
// a float fails with "invalid type: floating point `{x}`, expected u8".
Status read_u8(const BufferedValue& v, const Wording& w, std::uint8_t& out);
Status read_u32(const BufferedValue& v, const Wording& w, std::uint32_t& out);
// true or false, else "... expected a boolean".
Status read_bool(const BufferedValue& v, const Wording& w, bool& out);
// A string (moved out), else "... expected a string".
Status read_string(BufferedValue&& v, const Wording& w, std::string& out);
// Exactly out.size() numbers ([x, y], [x, y, label], boxes): "an array of length N".
Status read_f32_array(const BufferedValue& v, const Wording& w, std::span<float> out);

// Room for n elements, but never more than fits in 1 MiB.
template <class T>
void reserve_capped(std::vector<T>& list, std::size_t n) {
  list.reserve(std::min(n, std::size_t{1024 * 1024} / sizeof(T)));
}

// A list: each element is handed to `element(BufferedValue&&, T&)` in order, and the
// first failure ends the list. Anything but a sequence: "... expected a sequence".
template <class T, class F>
Status read_list(BufferedValue&& v, const Wording& w, std::vector<T>& out, F&& element);

// Exact, case-sensitive match of a name, else "unknown variant `{name}`, expected ...".
Status match_name(std::string_view name, std::span<const std::string_view> names,
                  std::size_t& index);
// A name from a fixed set: a string, or an object with one member whose key is the name
// and whose value is null (or {} where the wording allows it).
Status read_name(const BufferedValue& v, std::span<const std::string_view> names, const Wording& w,
                 std::size_t& index);
// A tag of a nested value: a name, or, where the wording allows, an unsigned integer taken
// as the index ("invalid value: integer `{n}`, expected variant index 0 <= i < {size}");
// anything else "... expected variant identifier".
Status read_variant(const BufferedValue& v, std::span<const std::string_view> names,
                    const Wording& w, std::size_t& index);

// A record's fields in declared order. `name` is what the messages call the record:
// "struct ErasePatch", "struct variant EditOp::Vignette".
struct Field {
  std::string_view key;
  bool required;  // a field with a default, or an optional one, may be left out
};
struct RecordShape {
  std::string_view name;
  std::span<const Field> fields;
};

// Reads a record from its body. Object form: pairs in order, a known key goes to
// `field(index, BufferedValue&&)`, a repeated one fails with "duplicate field", unknown
// keys are ignored, then missing required fields fail in declared order. Array form:
// elements by position; a short array fails at the first required field left
// ("invalid length {i}, expected {name} with {n} elements"), a long one with
// "invalid length {count}, expected {n} elements in sequence". Anything else:
// "invalid type: {found}, expected {name}".
template <class F>
Status read_record(BufferedValue&& body, const RecordShape& shape, const Wording& w, F&& field);

namespace detail {
using FieldFn = Status (*)(void* context, std::size_t index, BufferedValue&& value);
Status read_record(BufferedValue&& body, const RecordShape& shape, const Wording& w, FieldFn field,
                   void* context);
}  // namespace detail

template <class F>
Status read_record(BufferedValue&& body, const RecordShape& shape, const Wording& w, F&& field) {
  using Fn = std::remove_reference_t<F>;
  return detail::read_record(
      std::move(body), shape, w,
      [](void* context, std::size_t index, BufferedValue&& value) -> Status {
        return (*static_cast<Fn*>(context))(index, std::move(value));
      },
      const_cast<void*>(static_cast<const void*>(&field)));
}

template <class T, class F>
Status read_list(BufferedValue&& v, const Wording& w, std::vector<T>& out, F&& element) {
  auto* items = std::get_if<Sequence>(&v.data);
  if (items == nullptr) return fail(invalid_type(describe(v, w), "a sequence"));
  out.clear();
  reserve_capped(out, items->size());
  for (BufferedValue& item : *items) {
    T value{};
    LUMETTO_TRY(element(std::move(item), value));
    out.push_back(std::move(value));
  }
  return {};
}

}  // namespace lumetto::json
