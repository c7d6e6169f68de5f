// The buffered value: a JSON value held as read, members in order, duplicates kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumetto::json {

struct Member;
struct BufferedValue;
using Sequence = std::vector<BufferedValue>;
using Map = std::vector<Member>;  // members in text order; a repeated key stays repeated

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

enum class Kind { Unit, Bool, U64, I64, F64, Text, Sequence, Map };

struct BufferedValue {
  // Index order is that of Kind. Negative integers are I64, other integers U64,
  // everything else (fractions, exponents, integers beyond 64 bits) F64.
  std::variant<Unit, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Map> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_unit() const { return kind() == Kind::Unit; }
  friend bool operator==(const BufferedValue&, const BufferedValue&) = default;
};

struct Member {
  std::string key;
  BufferedValue value;
  friend bool operator==(const Member&, const Member&) = default;
};

// What differs between the paths that read the same shapes.
struct Wording {
  std::string_view null_found;  // how null reads in "invalid type: {found}, ..."
  bool empty_map_payload;       // whether {"name":{}} names an enumeration value
  bool index_tags;              // whether a nested tag may be a variant index
};
inline constexpr Wording kStoredRecipe{"unit value", true, true};  // stored recipe text
inline constexpr Wording kCommand{"null", false, false};           // command arguments
inline constexpr Wording kTool{"null", true, true};                // tool arguments

// The {found} description of a value: "boolean `true`", "integer `3`",
// "floating point `0.5`", "string \"a\"", "sequence", "map", or the null wording.
std::string describe(const BufferedValue& value, const Wording& wording);
std::string describe_float(double x);             // "floating point `1.0`"
std::string describe_string(std::string_view s);  // "string \"a\\n\""

// Conversions with nlohmann::json; texts and nested values are moved, not copied.
// An object's members come in its key order; turning a map with a repeated key
// into an object keeps the later member.
BufferedValue from_nlohmann(nlohmann::json&& value);
nlohmann::json to_nlohmann(BufferedValue&& value);

}  // namespace lumetto::json
