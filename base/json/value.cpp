/*
 * Describes buffered JSON values for messages and converts them to and from nlohmann::json.
 * describe picks the text by kind and hands floats and strings to describe_float and
 * describe_string; null alone takes its text from the caller's wording. The two conversions
 * recurse through arrays and objects and consume their argument: strings and keys are moved out,
 * so the source must not be read afterwards. Each std::get relies on Kind following the order of
 * the variant's alternatives.
 */
#include "base/json/value.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json/digits.h"
#include "base/json/fields.h"

namespace lumetto::json {

// The sign goes out first because the digits carry none: -0.5 becomes '-', then digit 5 with
// exponent -1, giving "-0.5". Large values are never shortened to an exponent; 1e20 prints all 21
// digits and ".0".
std::string describe_float(double x) {
  std::string out = "floating point `";
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
  } else {
    if (std::signbit(x)) out += '-';
    if (x == 0) {
      out += "0.0";
    } else {
      detail::append_plain(out, detail::shortest_digits(x), true);
    }
  }
  return out + "`";
}

std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      code = (static_cast<unsigned char>(s[i + 1]) & 0x3F) | 0x80;  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    if (code >= 0x10) out += kHex[code >> 4];
    out += kHex[code & 0xF];
    out += '}';
  }
  return out + "\"";
}

std::string describe(const BufferedValue& value, const Wording& wording) {
  switch (value.kind()) {
    case Kind::Unit:
      return std::string(wording.null_found);
    case Kind::Bool:
      return std::get<bool>(value.data) ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      return "integer `" + std::to_string(std::get<std::uint64_t>(value.data)) + "`";
    case Kind::I64:
      return "integer `" + std::to_string(std::get<std::int64_t>(value.data)) + "`";
    case Kind::F64:
      return describe_float(std::get<double>(value.data));
    case Kind::Text:
      return describe_string(std::get<std::string>(value.data));
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  // Reached only when no case matches, as with a variant left valueless by an exception.
  return {};
}

BufferedValue from_nlohmann(nlohmann::json&& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      return {Unit{}};
    case Type::boolean:
      return {value.get<bool>()};
    case Type::number_unsigned:
      return {value.get<std::uint64_t>()};
    case Type::number_integer: {
      auto n = value.get<std::int64_t>();
      // Keeps I64 for negatives only, so a 3 stored as signed compares equal to a 3 stored as
      // unsigned.
      if (n >= 0) return {static_cast<std::uint64_t>(n)};
      return {n};
    }
    case Type::number_float:
      return {value.get<double>()};
    case Type::string:
      return {std::move(value.get_ref<std::string&>())};
    case Type::array: {
      auto& items = value.get_ref<nlohmann::json::array_t&>();
      Sequence out;
      reserve_capped(out, items.size());
      for (auto& item : items) out.push_back(from_nlohmann(std::move(item)));
      return {std::move(out)};
    }
    case Type::object: {
      auto& members = value.get_ref<nlohmann::json::object_t&>();
      Map out;
      reserve_capped(out, members.size());
      while (!members.empty()) {
        // Keys are const while inside the map; taking the node out lets the key be moved. Each
        // pass removes the smallest key, so the loop ends and the members come out sorted.
        auto node = members.extract(members.begin());
        out.push_back({std::move(node.key()), from_nlohmann(std::move(node.mapped()))});
      }
      return {std::move(out)};
    }
  }
  return {Unit{}};
}

nlohmann::json to_nlohmann(BufferedValue&& value) {
  switch (value.kind()) {
    case Kind::Unit:
      return nullptr;
    case Kind::Bool:
      return std::get<bool>(value.data);
    case Kind::U64:
      return std::get<std::uint64_t>(value.data);
    case Kind::I64:
      return std::get<std::int64_t>(value.data);
    case Kind::F64:
      return std::get<double>(value.data);
    case Kind::Text:
      return std::move(std::get<std::string>(value.data));
    case Kind::Sequence: {
      nlohmann::json::array_t out;
      auto& items = std::get<Sequence>(value.data);
      out.reserve(items.size());
      for (auto& item : items) out.push_back(to_nlohmann(std::move(item)));
      return out;
    }
    case Kind::Map: {
      nlohmann::json::object_t out;
      for (auto& member : std::get<Map>(value.data)) {
        // Members are visited in order and overwrite an equal key: a=1 followed by a=2 leaves a=2.
        out.insert_or_assign(std::move(member.key), to_nlohmann(std::move(member.value)));
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace lumetto::json
