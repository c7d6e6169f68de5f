/*
 * Writes JSON text and the number forms used in stored data and messages. A float is first reduced
 * to its shortest round-trip digits and the decimal exponent of the leading digit; append_plain or
 * append_scientific then lays these out, and each public form differs only in when it picks which
 * layout and how it treats zero and non-finite values. write_value walks an nlohmann value
 * recursively and sends its scalars to the same writers. Output is appended to the caller's
 * string, which is never cleared here.
 */
#include "base/json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/digits.h"

namespace lumetto::json {
namespace detail {
namespace {

// Splits a finite value into digits and exponent: 12.25 is formatted as 1.225e+01 and gives digits
// 1225, count 4, exponent 1. The sign is dropped, so callers write it. F must stay the original
// type, since 0.1f widened to double would need many more digits. At least one digit remains,
// which append_scientific relies on.
template <class F>
Digits digits_of(F x) {
  char buf[64];
  // Shortest round-trip digits in the form d.ddde±XX.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  ++p;  // 'e'
  // The scientific form always has a sign after the 'e', so the exponent's digits start one
  // further on: e-07 is read as 7 and negated.
  bool negative = *p == '-';
  ++p;
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative ? -e : e;
  return d;
}

}  // namespace

Digits shortest_digits(float x) { return digits_of(x); }
Digits shortest_digits(double x) { return digits_of(x); }

// Three layouts, by where the point falls. Digit 6 with exponent 1 is padded to "60"; 1225 with
// exponent 1 is split into "12.25"; 6 with exponent -2 becomes "0.06". with_fraction matters only
// in the first, where no point would otherwise appear.
void append_plain(std::string& out, const Digits& d, bool with_fraction) {
  const int n = d.count;
  const int e = d.exponent;
  if (e >= n - 1) {
    out.append(d.digits, n);
    out.append(e - n + 1, '0');
    if (with_fraction) out += ".0";
  } else if (e >= 0) {
    out.append(d.digits, e + 1);
    out += '.';
    out.append(d.digits + e + 1, n - e - 1);
  } else {
    out += "0.";
    out.append(-e - 1, '0');
    out.append(d.digits, n);
  }
}

void append_scientific(std::string& out, const Digits& d, bool plus_sign) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  // The sign is already out, so the magnitude is printed: 15 with exponent -7 ends as "1.5e-7".
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

}  // namespace detail

namespace {

// Shortest digits in plain notation inside [lowest_plain, highest_plain], scientific outside.
template <class F>
void write_shortest(std::string& out, F x, int lowest_plain, int highest_plain,
                    bool exponent_plus) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (std::signbit(x)) out += '-';
  // Zero has no meaningful leading digit, so it is written directly, after the sign so that -0.0
  // survives.
  if (x == 0) {
    out += "0.0";
    return;
  }
  detail::Digits d = detail::shortest_digits(x);
  // The bounds are inclusive and apply to the exponent of the leading digit. With 12 as the upper
  // bound, 9.5e12 is still plain and 1e13 is not.
  if (d.exponent >= lowest_plain && d.exponent <= highest_plain) {
    detail::append_plain(out, d, true);
  } else {
    detail::append_scientific(out, d, exponent_plus);
  }
}

}  // namespace

void write_f32(std::string& out, float x) { write_shortest(out, x, -6, 12, true); }

void write_f64(std::string& out, double x) { write_shortest(out, x, -5, 15, false); }

void write_uint(std::string& out, std::uint64_t n) {
  // The longest values, the largest uint64 and the smallest int64, take 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void write_int(std::string& out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, the bytes of non-ASCII UTF-8 would be negative and be taken for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    // Ordinary bytes are only skipped here; they are copied as one run when an escape or the end
    // is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void write_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_unsigned:
      write_uint(out, value.get<std::uint64_t>());
      break;
    case Type::number_integer:
      write_int(out, value.get<std::int64_t>());
      break;
    case Type::number_float:
      write_f64(out, value.get<double>());
      break;
    case Type::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Type::binary:
      // Binary data has no JSON text form.
      out += "null";
      break;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(out, item);
      }
      out += '}';
      break;
    }
  }
}

std::string to_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string message_number(float x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(x)) out += '-';
  if (x == 0) return out + "0";
  detail::append_plain(out, detail::shortest_digits(x), false);
  return out;
}

std::string rect_number(float x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(x)) out += '-';
  if (x == 0) return out + "0.0";
  const float size = std::fabs(x);
  detail::Digits d = detail::shortest_digits(x);
  // The limits are tested on the value itself: 1e-4f is still plain, "0.0001", and anything
  // smaller takes an exponent.
  if (size >= 1e16f || size < 1e-4f) {
    detail::append_scientific(out, d, false);
  } else {
    detail::append_plain(out, d, true);
  }
  return out;
}

}  // namespace lumetto::json
