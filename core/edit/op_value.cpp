/*
 * Turns operations, targets and their members into JSON values. Each record lists its fields
 * through for_each_field, and to_value is chosen by the type of each field, so nested lists and
 * part edits are converted by recursion. The public functions at the end add the tag or kind name,
 * or pass a single value on.
 */
#include "core/edit/op_value.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/edit/names.h"
#include "core/edit/records.h"

namespace lumetto {
namespace {

using edit::EditOp;
using edit::Target;
using Json = nlohmann::json;
namespace records = edit::records;

// Declared ahead of set_members because its template finds overloads for plain types such as float
// only if they are already visible at its definition.
Json to_value(float x);
Json to_value(std::uint8_t n);
Json to_value(std::uint32_t n);
Json to_value(bool b);
Json to_value(const std::string& text);
Json to_value(const Target& target);
Json to_value(const std::vector<EditOp>& ops);
template <std::size_t N>
Json to_value(const std::array<float, N>& numbers);
template <records::IsEnum E>
Json to_value(E value);
template <class T>
Json to_value(const std::vector<T>& list);
template <records::IsRecord T>
Json to_value(const T& record);

// An unset optional leaves its key out altogether instead of writing null.
template <class T>
void set_members(Json& object, const T& record) {
  records::for_each_field<T>([&](const auto& f) {
    const auto& value = record.*(f.member);
    // Has to be resolved at compile time, since `*value` would not compile for a plain number.
    if constexpr (records::IsOptional<std::decay_t<decltype(value)>>::value) {
      if (value) object[std::string(f.name)] = to_value(*value);
    } else {
      object[std::string(f.name)] = to_value(value);
    }
  });
}

// JSON has no NaN or infinity, so those become null. Widening keeps the exact float, so 0.1f shows
// up as 0.10000000149011612.
Json to_value(float x) { return std::isfinite(x) ? Json(static_cast<double>(x)) : Json(nullptr); }
Json to_value(std::uint8_t n) { return Json(static_cast<std::uint64_t>(n)); }
Json to_value(std::uint32_t n) { return Json(static_cast<std::uint64_t>(n)); }
Json to_value(bool b) { return Json(b); }
Json to_value(const std::string& text) { return Json(text); }
Json to_value(const Target& target) { return local::target_to_json_value(target); }
Json to_value(const std::vector<EditOp>& ops) {
  // Created as an array so that an empty list gives [] and not null.
  Json list = Json::array();
  for (const EditOp& op : ops) list.push_back(recipe::op_to_json_value(op));
  return list;
}
template <std::size_t N>
Json to_value(const std::array<float, N>& numbers) {
  Json list = Json::array();
  for (float x : numbers) list.push_back(to_value(x));
  return list;
}
template <records::IsEnum E>
Json to_value(E value) {
  return Json(std::string(edit::name_of(value)));
}
template <class T>
Json to_value(const std::vector<T>& list) {
  Json values = Json::array();
  for (const T& item : list) values.push_back(to_value(item));
  return values;
}
template <records::IsRecord T>
Json to_value(const T& record) {
  // Likewise, a record with no set fields gives {} and not null.
  Json object = Json::object();
  set_members(object, record);
  return object;
}

}  // namespace

namespace recipe {
Json op_to_json_value(const EditOp& op) {
  Json object = Json::object();
  // nlohmann::json keeps keys sorted by name, so a contrast prints "amount" before "op", unlike
  // the text from op_sort_key.
  object["op"] = std::string(edit::op_tag(op));
  std::visit([&](const auto& kind) { set_members(object, kind); }, op.kind);
  return object;
}
}  // namespace recipe

namespace local {
Json target_to_json_value(const Target& target) {
  Json object = Json::object();
  object["kind"] = std::string(edit::target_kinds[target.kind_index()]);
  std::visit([&](const auto& kind) { set_members(object, kind); }, target.kind);
  return object;
}
Json subject_refs_to_json_value(const std::vector<edit::SubjectRef>& refs) {
  return to_value(refs);
}
}  // namespace local

namespace geometry {
Json aspect_ratio_to_value(edit::AspectRatio ratio) { return to_value(ratio); }
}  // namespace geometry

namespace json_value {
// Adds the point as one nested element, so `list` grows by one.
void f32_triple(Json& list, const edit::Point3& point) { list.push_back(to_value(point)); }
}  // namespace json_value

}  // namespace lumetto
