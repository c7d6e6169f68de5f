#include "vesk/json.h"

#include "platform/cpu/avx2.h"
#include "vesk/avx2.h"
#include "vesk/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>

namespace lumetto::vesk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte asks of the writer: 0 nothing, 1 an escape, 2 a look as UTF-8.
constexpr auto kByteKind = [] {
  std::array<unsigned char, 256> kind{};
  for (int b = 0; b < 0x20; ++b) kind[b] = 1;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) kind[b] = 1;
  for (int b = 0x80; b < 0x100; ++b) kind[b] = 2;
  return kind;
}();

using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// One bit per byte of a compare result, the first byte lowest.
unsigned mask16(decltype(Bytes16{} == 0) v) { return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(v))); }

// The bytes of `v` of kind 1 or 2 above: as signed bytes, those from 0x80 are
// below 0x20 too; '"' and '&' differ in one bit, as '<' and '>' do.
unsigned special16(Bytes16 v) {
  using Signed16 = signed char __attribute__((vector_size(16)));
  return mask16((std::bit_cast<Signed16>(v) < 0x20) | ((v | 4) == '&') | ((v | 2) == '>') | (v == '\\'));
}

// How many of the 16 bytes at `p` come before the first of kind 1 or 2 above.
std::size_t plain_prefix16(const char* p) {
  return static_cast<std::size_t>(std::countr_zero(special16(load16(p)) | 0x10000u));
}

char* put_u_escape(char* w, unsigned cp) {
  *w++ = '\\';
  *w++ = 'u';
  *w++ = kHex[(cp >> 12) & 0xF];
  *w++ = kHex[(cp >> 8) & 0xF];
  *w++ = kHex[(cp >> 4) & 0xF];
  *w++ = kHex[cp & 0xF];
  return w;
}

// The escape letter of each kind 1 byte that has one ('"' for '"', 'n' for a
// line feed); 0 for those written as \u00XX.
constexpr auto kEscapeLetter = [] {
  std::array<char, 256> letter{};
  letter['"'] = '"';
  letter['\\'] = '\\';
  letter['\n'] = 'n';
  letter['\r'] = 'r';
  letter['\t'] = 't';
  letter['\b'] = 'b';
  letter['\f'] = 'f';
  return letter;
}();

// Writes the characters of s[i, end) escaped at `w`, which has room for
// json_string_room(end - i) bytes (a character begun before `end` may reach 3
// bytes past it); moves `i`
// past the last character written and gives the end of the writing. Streams log
// every piece of text full of quotes, so the writing goes through a pointer into
// room for the longest escaping.
char* put_string_body(char* w, std::string_view s, std::size_t& i, std::size_t end) {
  if (cpu::use_avx2()) return avx2::put_string_body(w, s.data(), s.size(), i, end);
  // The text's last bytes, padded with zeros, once a block would read past its end.
  char padded[64];
  std::size_t padded_from = s.size();
  while (i < end) {
    // Sixteen bytes copied at once; their ASCII escapes are then written one
    // after another, each followed by the rest of the block, up to the first
    // byte that is not ASCII (it takes the byte path below). The rest of a block
    // is read as 16 bytes: near the text's end from the padded copy.
    const char* p = s.data() + i;
    std::size_t size = std::min<std::size_t>(16, end - i);
    if (i + 32 > s.size()) {
      if (padded_from > i) {
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, p, s.size() - i);
        padded_from = i;
      }
      p = padded + (i - padded_from);
    }
    const Bytes16 v = load16(p);
    std::memcpy(w, p, 16);
    const unsigned special = special16(v) & ((1u << size) - 1);
    std::size_t from = 0;  // bytes of the block written
    if (special == 0 || (special & ~mask16((v == '"') | (v == '\\'))) == 0) {
      // None, or only quotes and backslashes as in JSON payloads: each takes a backslash before it.
      for (unsigned x = special; x; x &= x - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(x));
        w += k - from;
        *w++ = '\\';
        from = k;
        std::memcpy(w, p + from, 16);
      }
    } else {
      size = std::min<std::size_t>(size, std::countr_zero(mask16(v >= 0x80) | 0x10000u));
      for (unsigned x = special & ((1u << size) - 1); x; x &= x - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(x));
        const auto b = static_cast<unsigned char>(p[k]);
        w += k - from;
        if (b == '"' || b == '\\') {
          *w++ = '\\';
          from = k;
        } else {
          if (const char letter = kEscapeLetter[b]) {
            *w++ = '\\';
            *w++ = letter;
          } else {
            w = put_u_escape(w, b);
          }
          from = k + 1;
        }
        std::memcpy(w, p + from, 16);
      }
    }
    w += size - from;
    i += size;
    if (size == 16 || i == end) continue;
    const auto b = static_cast<unsigned char>(s[i]);
    if (const std::size_t n = decode_utf8(s, i).second; n == 0) {
      w = put_u_escape(w, 0xFFFD);
      ++i;
    } else if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      w = put_u_escape(w, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
    } else {
      std::memcpy(w, s.data() + i, n);
      w += n;
      i += n;
    }
  }
  return w;
}

// The characters of a string body, escaped, in blocks so that a long text does
// not ask for six times its size at once.
void append_string_body(std::string& out, std::string_view s) {
  // Names, words and whole sentences are often plain: their plain start is one append.
  std::size_t i = 0;
  for (std::size_t plain = 16; plain == 16 && i + 16 <= s.size(); i += plain) plain = plain_prefix16(s.data() + i);
  if (i + 16 > s.size()) {
    while (i < s.size() && kByteKind[static_cast<unsigned char>(s[i])] == 0) ++i;
  }
  out.append(s.data(), i);
  constexpr std::size_t kBlock = 4096;
  while (i < s.size()) {
    const std::size_t end = std::min(s.size(), i + kBlock);
    const std::size_t old = out.size();
    out.resize(old + json_string_room(end - i));
    char* w = put_string_body(out.data() + old, s, i, end);
    out.resize(static_cast<std::size_t>(w - out.data()));
  }
}

// A short text as a literal at `w` (which has room for 18 bytes) when it is
// plain, as keys, levels and messages are: copied in at most two stores of fixed
// size and looked at once; null otherwise.
char* put_short_plain(char* w, std::string_view text) {
  const std::size_t n = text.size();
  if (n > 16) return nullptr;
  const char* s = text.data();
  char* d = w + 1;
  if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  }
  if (special16(load16(d)) & ((1u << n) - 1)) return nullptr;
  w[0] = '"';
  d[n] = '"';
  return d + n + 1;
}

void append_float(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(x);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, x,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    // e-07 → e-7, as the short exponent form reads.
    const std::size_t e = text.find('e');
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
}

template <class J>
void append_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      append_float(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = v.get_binary();
      out += compact_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      break;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_json_string(out, it.key());
        out += indent ? ": " : ":";
        append_value(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* type_word(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float: return "number";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::object: return "object";
    default: return "null";
  }
}

Status wrong_type(const JsonValue& v, std::string_view name, std::string_view want) {
  return errorf("json: cannot unmarshal %s into field %q of type %s", type_word(v), name, want);
}

}  // namespace

Json raw_json(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

void append_json_string(std::string& out, std::string_view text) {
  if (text.size() <= 16) {
    char quoted[18] = {};
    if (char* end = put_short_plain(quoted, text)) {
      out.append(quoted, static_cast<std::size_t>(end - quoted));
      return;
    }
  }
  out += '"';
  append_string_body(out, text);
  out += '"';
}

char* put_json_string(char* out, std::string_view text) {
  if (char* end = put_short_plain(out, text)) return end;
  *out++ = '"';
  std::size_t i = 0;
  out = put_string_body(out, text, i, text.size());
  *out++ = '"';
  return out;
}

std::string encode_json(const Json& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}
std::string encode_json_indented(const Json& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}
std::string encode_json(const JsonValue& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}
std::string encode_json_indented(const JsonValue& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

std::string compact_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c != '"') {
      out += c;
      continue;
    }
    // A string: escapes are kept as written, the rest re-escaped.
    std::size_t j = i + 1;
    std::string body;
    out += '"';
    while (j < text.size() && text[j] != '"') {
      if (text[j] == '\\' && j + 1 < text.size()) {
        append_string_body(out, body);
        body.clear();
        out.append(text.substr(j, 2));
        j += 2;
        continue;
      }
      body += text[j++];
    }
    append_string_body(out, body);
    out += '"';
    i = j;
  }
  return out;
}

Expected<JsonValue> parse_json(std::string_view text) {
  try {
    return JsonValue::parse(text.begin(), text.end());
  } catch (const JsonValue::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the reason.
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    return fail(Error::make(std::move(what)));
  }
}

bool valid_json(std::string_view text) { return JsonValue::accept(text.begin(), text.end()); }

const JsonValue* member(const JsonValue& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equal_fold(it.key(), name)) return &*it;
  }
  return nullptr;
}

Status read_member(const JsonValue& object, std::string_view name, std::string& out) {
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrong_type(*v, name, "string");
  out = v->get<std::string>();
  return {};
}

Status read_member(const JsonValue& object, std::string_view name, std::int64_t& out) {
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) {
      return errorf("json: cannot unmarshal number %s into field %q of type int64",
                    std::to_string(v->get<std::uint64_t>()), name);
    }
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    return errorf("json: cannot unmarshal number %s into field %q of type int64",
                  encode_json(*v), name);
  }
  return wrong_type(*v, name, "int64");
}

Status read_member(const JsonValue& object, std::string_view name, bool& out) {
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return wrong_type(*v, name, "bool");
  out = v->get<bool>();
  return {};
}

Status read_member(const JsonValue& object, std::string_view name, double& out) {
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return wrong_type(*v, name, "float64");
  out = v->get<double>();
  return {};
}

Status read_object(const JsonValue& object, std::string_view name, const JsonValue*& out) {
  out = nullptr;
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return wrong_type(*v, name, "object");
  out = v;
  return {};
}

Status read_array(const JsonValue& object, std::string_view name, const JsonValue*& out) {
  out = nullptr;
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return wrong_type(*v, name, "array");
  out = v;
  return {};
}

std::string Decoder::text(const JsonValue& object, std::string_view name) {
  std::string out;
  if (!error_) error_ = read_member(object, name, out);
  return error_ ? std::string() : out;
}

std::int64_t Decoder::integer(const JsonValue& object, std::string_view name) {
  std::int64_t out = 0;
  if (!error_) error_ = read_member(object, name, out);
  return error_ ? 0 : out;
}

bool Decoder::flag(const JsonValue& object, std::string_view name) {
  bool out = false;
  if (!error_) error_ = read_member(object, name, out);
  return error_ ? false : out;
}

const JsonValue* Decoder::object(const JsonValue& object, std::string_view name) {
  const JsonValue* out = nullptr;
  if (!error_) error_ = read_object(object, name, out);
  return error_ ? nullptr : out;
}

const JsonValue* Decoder::array(const JsonValue& object, std::string_view name) {
  const JsonValue* out = nullptr;
  if (!error_) error_ = read_array(object, name, out);
  return error_ ? nullptr : out;
}

Json json_object(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace lumetto::vesk
