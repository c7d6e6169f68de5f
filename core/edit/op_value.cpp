#include "core/edit/op_value.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/edit/names.h"
#include "core/edit/records.h"

namespace lumetto {
namespace {

using edit::EditOp;
using edit::Target;
using nlohmann::json;
namespace records = edit::records;

json to_value(float x);
json to_value(std::uint8_t n);
json to_value(std::uint32_t n);
json to_value(bool b);
json to_value(const std::string& text);
json to_value(const Target& target);
json to_value(const std::vector<EditOp>& ops);
template <std::size_t N>
json to_value(const std::array<float, N>& numbers);
template <records::IsEnum E>
json to_value(E value);
template <class T>
json to_value(const std::vector<T>& list);
template <records::IsRecord T>
json to_value(const T& record);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void set_members(json& object, const T& record) {
  records::for_each_field<T>([&](const auto& f) {
    const auto& value = record.*(f.member);
    if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
      if (value) object[std::string(f.name)] = to_value(*value);
    } else {
      object[std::string(f.name)] = to_value(value);
    }
  });
}

json to_value(float x) { return std::isfinite(x) ? json(static_cast<double>(x)) : json(nullptr); }
json to_value(std::uint8_t n) { return json(static_cast<std::uint64_t>(n)); }
json to_value(std::uint32_t n) { return json(static_cast<std::uint64_t>(n)); }
json to_value(bool b) { return json(b); }
json to_value(const std::string& text) { return json(text); }
json to_value(const Target& target) { return local::target_to_json_value(target); }
json to_value(const std::vector<EditOp>& ops) {
  json list = json::array();
  for (const EditOp& op : ops) list.push_back(recipe::op_to_json_value(op));
  return list;
}
template <std::size_t N>
json to_value(const std::array<float, N>& numbers) {
  json list = json::array();
  for (float x : numbers) list.push_back(to_value(x));
  return list;
}
template <records::IsEnum E>
json to_value(E value) {
  return json(std::string(edit::name_of(value)));
}
template <class T>
json to_value(const std::vector<T>& list) {
  json values = json::array();
  for (const T& item : list) values.push_back(to_value(item));
  return values;
}
template <records::IsRecord T>
json to_value(const T& record) {
  json object = json::object();
  set_members(object, record);
  return object;
}

}  // namespace

namespace recipe {
json op_to_json_value(const EditOp& op) {
  json object = json::object();
  object["op"] = std::string(edit::op_tag(op));
  std::visit([&](const auto& kind) { set_members(object, kind); }, op.kind);
  return object;
}
}  // namespace recipe

namespace local {
json target_to_json_value(const Target& target) {
  json object = json::object();
  object["kind"] = std::string(edit::target_kinds[target.kind_index()]);
  std::visit([&](const auto& kind) { set_members(object, kind); }, target.kind);
  return object;
}
json subject_refs_to_json_value(const std::vector<edit::SubjectRef>& refs) {
  return to_value(refs);
}
}  // namespace local

namespace geometry {
json aspect_ratio_to_value(edit::AspectRatio ratio) { return to_value(ratio); }
}  // namespace geometry

namespace json_value {
void f32_triple(json& list, const edit::Point3& point) { list.push_back(to_value(point)); }
}  // namespace json_value

}  // namespace lumetto
