// The library's JSON forms. Writing: members in the value's own order (records
// build ordered values in their field order; maps are written with sorted keys),
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD, compact or
// indented by two blanks. Reading: member names match without letter case, the
// last of a repeated member wins, a member of the wrong type fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk/error.h"

namespace lumetto::vesk {

using Json = nlohmann::ordered_json;  // values the library writes
using JsonValue = nlohmann::json;     // values the library reads (objects sorted)

// Raw JSON text to embed unchanged (only compacted); `text` must be valid JSON.
Json raw_json(std::string_view text);

// Compact text, or indented by two blanks per level.
std::string encode_json(const Json& value);
std::string encode_json_indented(const Json& value);
std::string encode_json(const JsonValue& value);
std::string encode_json_indented(const JsonValue& value);
// A JSON string literal in the same escaping.
void append_json_string(std::string& out, std::string_view text);
// The same written at `out`, which has room for json_string_room(text.size())
// bytes; gives the end of the literal.
char* put_json_string(char* out, std::string_view text);
// Six bytes a byte at most, and room for the last block's stores of 32 bytes.
constexpr std::size_t json_string_room(std::size_t size) { return 6 * size + 50; }
// Valid JSON text without blanks between tokens, strings escaped as above.
std::string compact_json(std::string_view text);

// Reads one JSON value; a failure's text tells the reason.
Expected<JsonValue> parse_json(std::string_view text);
bool valid_json(std::string_view text);

// The member named `name` of an object: the exact name, else the first one equal
// without letter case; null when absent or when `object` is not an object.
const JsonValue* member(const JsonValue& object, std::string_view name);

// Typed member readers: an absent or null member leaves `out` unchanged; any
// other type fails with "json: cannot unmarshal <type> into field %q of type <t>".
Status read_member(const JsonValue& object, std::string_view name, std::string& out);
Status read_member(const JsonValue& object, std::string_view name, std::int64_t& out);
Status read_member(const JsonValue& object, std::string_view name, bool& out);
Status read_member(const JsonValue& object, std::string_view name, double& out);
// An object (or array) member: `out` points at it, or is null when the member is
// absent or null; any other type fails as above.
Status read_object(const JsonValue& object, std::string_view name, const JsonValue*& out);
Status read_array(const JsonValue& object, std::string_view name, const JsonValue*& out);

// Reads the members of a decoded reply, keeping the first type error; once there
// is one, every read gives the empty value.
class Decoder {
 public:
  std::string text(const JsonValue& object, std::string_view name);
  std::int64_t integer(const JsonValue& object, std::string_view name);
  bool flag(const JsonValue& object, std::string_view name);
  const JsonValue* object(const JsonValue& object, std::string_view name);
  const JsonValue* array(const JsonValue& object, std::string_view name);
  const Status& error() const { return error_; }

 private:
  Status error_;
};

// A text-to-text map as a JSON object in sorted key order.
Json json_object(const std::map<std::string, std::string>& map);

}  // namespace lumetto::vesk
