/*
 * Reads strict JSON text with a single forward-moving index, either building buffered values or
 * skipping them. Calls look at the next significant byte without consuming it, choose a branch,
 * and then advance; error positions are computed from the index, so where it stands when an error
 * is made matters. Lists and objects are entered, stepped through by an element or member helper,
 * and closed, which keeps the nesting budget balanced. Strings without escapes are returned as
 * views of the input, others as views of one shared scratch buffer that the next string scan
 * overwrites.
 */
#include "base/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace lumetto::json {
namespace {

constexpr std::string_view kControl =
    "control character (\\u0000-\\u001F) found while parsing a string";

// These four are the whole of JSON's white space; other Unicode spaces are refused as values.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, which callers must test before using the
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode
      // a surrogate. F0 and F4 below are limited in the same way, against overlong forms and
      // values above U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes. E2 82 at the end of the text has 2 left and extra = 2,
    // so it is refused before p[2] could be read.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

// Expects a code point that is not a surrogate and not above U+10FFFF; it does not check. 0x20AC
// takes the third branch: E0 | 2, 80 | 2, 80 | 2C, giving E2 82 AC.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Whether a number that std::from_chars found out of range is too large rather
// than too small (which reads as zero): the power of ten of its first non-zero
// digit is positive.
bool too_large(std::string_view number) {
  long int_digits = 0;
  long zeros_before = 0;  // digits before the first non-zero one
  bool nonzero = false;
  bool fraction = false;
  std::size_t i = number[0] == '-' ? 1 : 0;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++int_digits;
    if (!nonzero && number[i] == '0') ++zeros_before;
    if (number[i] != '0') nonzero = true;
  }
  long exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1L << 40);
    if (negative) exponent = -exponent;
  }
  // For "0.001e400" this is 1 - 1 - 3 + 400 = 397, too large. For "1e-400" it is 1 - 1 - 0 - 400 =
  // -400, too small. A number whose digits are all zero is never too large.
  return nonzero && int_digits - 1 - zeros_before + exponent > 0;
}

}  // namespace

// read_value stops right after the first value, so finish is what refuses a text such as "1 2".
Result<BufferedValue, Error> parse(std::string_view text) {
  TextReader reader(text);
  BufferedValue value;
  LUMETTO_TRY(reader.read_value(value));
  LUMETTO_TRY(reader.finish());
  return value;
}

// Skips white space for good but leaves the byte it returns unread. Empty means the end of the
// text.
std::optional<char> TextReader::peek() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

namespace {
Position position_of(std::string_view text, std::size_t i) {
  std::string_view before = text.substr(0, i);
  std::size_t last = before.rfind('\n');
  std::size_t start = last == std::string_view::npos ? 0 : last + 1;
  return {1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')), i - start};
}
}  // namespace

Position TextReader::position() const { return position_of(text_, index_); }

Error TextReader::error_here(std::string message) const { return {std::move(message), position()}; }

// For errors found by peeking: the offending byte is still unread, so one is added to count it. At
// the end of the text the position stays at the end.
Error TextReader::error_at_next(std::string message) const {
  return {std::move(message), position_of(text_, std::min(index_ + 1, text_.size()))};
}

// A position set deeper down is kept, so the innermost place is the one reported.
Error TextReader::place(Error error) const {
  if (!error.position) error.position = position();
  return error;
}

// Each successful call must be matched by close_seq or close_map, which give the level back. The
// test comes after the decrement, so a budget of 3 allows 2 nested levels.
Status TextReader::enter() {
  if (--remaining_depth_ == 0) return fail(error_at_next("recursion limit exceeded"));
  ++index_;
  return {};
}

// Must be called even when reading the elements failed, to restore the depth. The closing bracket
// is looked for in both cases, but an error from the body takes precedence over one found here.
Status TextReader::close_seq(Status body) {
  ++remaining_depth_;
  Status end;
  std::optional<char> c = peek();
  if (!c) {
    end = fail(error_at_next("EOF while parsing a list"));
  } else if (*c == ']') {
    ++index_;
  } else if (*c == ',') {
    ++index_;
    c = peek();
    // An empty c is not equal to ']', so a comma at the end of the text counts as trailing
    // characters.
    end = fail(error_at_next(c == ']' ? "trailing comma" : "trailing characters"));
  } else {
    end = fail(error_at_next("trailing characters"));
  }
  // The index has moved by now, so a body error without a position is placed just after the
  // closing bracket when there was one.
  if (!body) return fail(place(std::move(body).error()));
  return end;
}

// Counterpart of close_seq for objects, with the same precedence of the body's error. Here a comma
// is left unread when it is reported.
Status TextReader::close_map(Status body) {
  ++remaining_depth_;
  Status end;
  std::optional<char> c = peek();
  if (!c) {
    end = fail(error_at_next("EOF while parsing an object"));
  } else if (*c == '}') {
    ++index_;
  } else {
    end = fail(error_at_next(*c == ',' ? "trailing comma" : "trailing characters"));
  }
  if (!body) return fail(place(std::move(body).error()));
  return end;
}

// Leaves the index in front of the next element, which the caller must read before calling again.
// The closing bracket is seen but not consumed; that is left to close_seq.
Status TextReader::Elements::next(bool& more) {
  TextReader& r = reader_;
  std::optional<char> c = r.peek();
  if (!c) return fail(r.error_at_next("EOF while parsing a list"));
  // Set on each path that succeeds, since callers pass in an uninitialised flag.
  more = *c != ']';
  if (!more) return {};
  if (first_) {
    first_ = false;
    return {};
  }
  if (*c != ',') return fail(r.error_at_next("expected `,` or `]`"));
  ++r.index_;
  c = r.peek();
  if (!c) return fail(r.error_at_next("EOF while parsing a value"));
  if (*c == ']') return fail(r.error_at_next("trailing comma"));
  return {};
}

// On success with more set, the key and its quotes are consumed, and colon must come next, then
// the value. key may point into the scratch buffer, so it has to be used or copied before another
// string is scanned.
Status TextReader::Members::next_key(bool& more, std::string_view& key) {
  TextReader& r = reader_;
  std::optional<char> c = r.peek();
  if (!c) return fail(r.error_at_next("EOF while parsing an object"));
  more = *c != '}';
  if (!more) return {};
  if (first_) {
    first_ = false;
    if (*c != '"') return fail(r.error_at_next("key must be a string"));
  } else if (*c == ',') {
    ++r.index_;
    c = r.peek();
    if (!c) return fail(r.error_at_next("EOF while parsing a value"));
    if (*c == '}') return fail(r.error_at_next("trailing comma"));
    if (*c != '"') return fail(r.error_at_next("key must be a string"));
  } else {
    return fail(r.error_at_next("expected `,` or `}`"));
  }
  ++r.index_;
  return r.scan_string(key);
}

Status TextReader::Members::colon() {
  TextReader& r = reader_;
  std::optional<char> c = r.peek();
  if (!c) return fail(r.error_at_next("EOF while parsing an object"));
  if (*c != ':') return fail(r.error_at_next("expected `:`"));
  ++r.index_;
  return {};
}

// The caller has already consumed the first letter. A wrong byte is consumed before the error is
// made, so "nulx" fails at column 4.
Status TextReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == text_.size()) return fail(error_here("EOF while parsing a value"));
    if (text_[index_++] != expected) return fail(error_here("expected ident"));
  }
  return {};
}

// Builds the value recursively, with the depth limited by enter. out is assigned once a value is
// complete, so a failed read leaves it as it was.
Status TextReader::read_value(BufferedValue& out) {
  std::optional<char> c = peek();
  if (!c) return fail(error_at_next("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++index_;
      LUMETTO_TRY(read_ident("ull"));
      out.data = Unit{};
      return {};
    case 't':
      ++index_;
      LUMETTO_TRY(read_ident("rue"));
      out.data = true;
      return {};
    case 'f':
      ++index_;
      LUMETTO_TRY(read_ident("alse"));
      out.data = false;
      return {};
    case '"': {
      ++index_;
      std::string_view text;
      LUMETTO_TRY(scan_string(text));
      // Copied because the view may refer to the scratch buffer, which the next string reuses.
      out.data = std::string(text);
      return {};
    }
    case '[': {
      LUMETTO_TRY(enter());
      Sequence items;
      Elements seq(*this);
      // Reading inside a lambda lets a failing element leave just the loop, so close_seq still
      // runs and restores the depth.
      Status body = [&]() -> Status {
        for (;;) {
          bool more;
          LUMETTO_TRY(seq.next(more));
          if (!more) return {};
          LUMETTO_TRY(read_value(items.emplace_back()));
        }
      }();
      LUMETTO_TRY(close_seq(std::move(body)));
      out.data = std::move(items);
      return {};
    }
    case '{': {
      LUMETTO_TRY(enter());
      Map members;
      Members map(*this);
      Status body = [&]() -> Status {
        for (;;) {
          bool more;
          std::string_view key;
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) return {};
          // Members keep their input order and repeated keys are all stored, which is what lets a
          // record reader report duplicates.
          Member& member = members.emplace_back();
          // Must happen before the value is read, as a string in the value may overwrite the
          // buffer behind key.
          member.key = key;
          LUMETTO_TRY(map.colon());
          LUMETTO_TRY(read_value(member.value));
        }
      }();
      LUMETTO_TRY(close_map(std::move(body)));
      out.data = std::move(members);
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) return scan_number(out);
      return fail(error_at_next("expected value"));
  }
}

// Non-negative integers become U64 and negative ones I64. Numbers with a fraction or exponent,
// integers too large for those kinds, and "-0" become doubles.
Status TextReader::scan_number(BufferedValue& out) {
  const std::size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ == text_.size()) return fail(error_here("EOF while parsing a value"));
  const char first = text_[index_++];
  bool is_float = false;
  std::uint64_t significand = 0;
  // Reads as '\0' past the end, which is neither a digit nor a sign, so the lookaheads below need
  // no bounds check.
  auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  if (first == '0') {
    if (is_digit(at(index_))) return fail(error_at_next("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(at(index_))) {
      const auto digit = static_cast<std::uint64_t>(at(index_) - '0');
      // Asks whether another digit would overflow without overflowing itself. After
      // 1844674407370955161 a 5 still fits, giving 2^64 - 1, while a 6 lowers the limit to
      // 1844674407370955160 and turns the number into a float.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        is_float = true;  // too long for 64 bits
        while (is_digit(at(index_))) ++index_;
        break;
      }
      significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return fail(error_here("invalid number"));
  }
  if (at(index_) == '.') {
    is_float = true;
    ++index_;
    const std::size_t digits = index_;
    while (is_digit(at(index_))) ++index_;
    if (index_ == digits) {
      return fail(
          error_at_next(index_ == text_.size() ? "EOF while parsing a value" : "invalid number"));
    }
  }
  if (at(index_) == 'e' || at(index_) == 'E') {
    is_float = true;
    ++index_;
    if (at(index_) == '+' || at(index_) == '-') ++index_;
    if (index_ == text_.size()) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(text_[index_++])) return fail(error_here("invalid number"));
    while (is_digit(at(index_))) ++index_;
  }
  if (!is_float) {
    if (!negative) {
      out.data = significand;
    } else if (significand == 0) {
      out.data = -0.0;  // "-0" is not an integer
    } else if (significand <= std::uint64_t{1} << 63) {
      out.data = static_cast<std::int64_t>(0 - significand);
    } else {
      out.data = -static_cast<double>(significand);
    }
    return {};
  }
  const std::string_view number = text_.substr(start, index_ - start);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars leaves value unmodified here and does not tell overflow from underflow. Too large
  // is an error; too small becomes a zero that keeps the sign.
  if (ec == std::errc::result_out_of_range) {
    if (too_large(number)) return fail(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  }
  out.data = value;
  return {};
}

// Checks the same grammar as scan_number but computes nothing, so a skipped 1e999 is not reported
// as out of range.
Status TextReader::skip_number() {
  auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  if (at(index_) == '-') ++index_;
  const char first = at(index_);
  if (first == '0') {
    ++index_;
    if (is_digit(at(index_))) return fail(error_at_next("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(at(index_))) ++index_;
  } else {
    // Consumes the bad byte so the position counts it, but must not step past the end of the text.
    if (index_ < text_.size()) ++index_;
    return fail(error_here("invalid number"));
  }
  if (at(index_) == '.') {
    ++index_;
    const std::size_t digits = index_;
    while (is_digit(at(index_))) ++index_;
    if (index_ == digits) return fail(error_at_next("invalid number"));
  }
  if (at(index_) == 'e' || at(index_) == 'E') {
    ++index_;
    if (at(index_) == '+' || at(index_) == '-') ++index_;
    const char c = at(index_);
    if (index_ < text_.size()) ++index_;
    if (!is_digit(c)) return fail(error_here("invalid number"));
    while (is_digit(at(index_))) ++index_;
  }
  return {};
}

// Starts just after the opening quote and consumes the closing one. The result is a view of the
// input if there was no escape, otherwise of scratch_, and in that case it lasts until the next
// call.
Status TextReader::scan_string(std::string_view& out) {
  std::size_t start = index_;
  bool copied = false;
  scratch_.clear();
  for (;;) {
    while (index_ < text_.size()) {
      // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
      // pass for control characters.
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return fail(error_here("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view raw = text_.substr(start, index_ - start);
      ++index_;
      // Adds the plain run after the last escape. For a\nb the buffer receives "a", then the line
      // break, then "b" here.
      if (copied) {
        scratch_.append(raw);
        out = scratch_;
      } else {
        out = raw;
      }
      if (!valid_utf8(out)) return fail(error_here("invalid unicode code point"));
      return {};
    }
    if (c != '\\') {
      ++index_;
      return fail(error_here(std::string(kControl)));
    }
    scratch_.append(text_.substr(start, index_ - start));
    copied = true;
    ++index_;
    if (index_ == text_.size()) return fail(error_here("EOF while parsing a string"));
    switch (text_[index_++]) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        // Reads four hex digits. All four are consumed before a bad one is reported, so the error
        // is placed after the group.
        auto hex4 = [&](unsigned& code) -> Status {
          if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return fail(error_here("EOF while parsing a string"));
          }
          code = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            int v = hex_value(text_[index_ + k]);
            ok = ok && v >= 0;
            code = code * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
          }
          index_ += 4;
          if (!ok) return fail(error_here("invalid escape"));
          return {};
        };
        unsigned code;
        LUMETTO_TRY(hex4(code));
        // A low surrogate is acceptable only as the second half of a pair, which the branch below
        // reads itself.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return fail(error_here("lone leading surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (index_ == text_.size()) return fail(error_here("EOF while parsing a string"));
            if (text_[index_++] != expected)
              return fail(error_here("unexpected end of hex escape"));
          }
          unsigned low;
          LUMETTO_TRY(hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail(error_here("lone leading surrogate in hex escape"));
          }
          // Joins ten bits from each half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, code);
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
    // The next plain run begins after the escape; otherwise the escape's own characters would be
    // appended as well.
    start = index_;
  }
}

Status TextReader::skip_string() {
  const std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return fail(error_here("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      // Escapes are ASCII, so the raw bytes are valid UTF-8 exactly when the text is.
      if (!valid_utf8(text_.substr(start, index_ - 1 - start))) {
        return fail(error_here("invalid unicode code point"));
      }
      return {};
    }
    if (c != '\\') return fail(error_here(std::string(kControl)));
    ++index_;
    if (index_ == text_.size()) return fail(error_here("EOF while parsing a string"));
    switch (text_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        if (text_.size() - index_ < 4) {
          index_ = text_.size();
          return fail(error_here("EOF while parsing a string"));
        }
        bool ok = true;
        for (int k = 0; k < 4; ++k) ok = ok && hex_value(text_[index_ + k]) >= 0;
        index_ += 4;
        if (!ok) return fail(error_here("invalid escape"));
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
  }
}

// Skips one value of any depth with an explicit stack in place of recursion, so nesting uses
// neither the call stack nor the depth budget. Each round of the outer loop consumes a scalar or
// an opening bracket, then any closing brackets that follow, and stops in front of the next value.
Status TextReader::skip_value() {
  std::vector<char> open;  // enclosing brackets, innermost last
  for (;;) {
    std::optional<char> c = peek();
    if (!c) return fail(error_at_next("EOF while parsing a value"));
    // Stays 0 for a scalar and holds the bracket when a container was just opened.
    char frame = 0;
    switch (*c) {
      case 'n':
        ++index_;
        LUMETTO_TRY(read_ident("ull"));
        break;
      case 't':
        ++index_;
        LUMETTO_TRY(read_ident("rue"));
        break;
      case 'f':
        ++index_;
        LUMETTO_TRY(read_ident("alse"));
        break;
      case '"':
        ++index_;
        LUMETTO_TRY(skip_string());
        break;
      case '[':
      case '{':
        ++index_;
        frame = *c;
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          LUMETTO_TRY(skip_number());
          break;
        }
        return fail(error_at_next("expected value"));
    }
    // A comma may follow a finished value but not an opening bracket, so "[,": is refused.
    bool accept_comma = frame == 0;
    if (frame == 0) {
      // A scalar outside any bracket is the whole value. Otherwise its container becomes the
      // current frame again.
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
    }
    for (;;) {
      c = peek();
      if (!c) {
        return fail(error_at_next(frame == '[' ? "EOF while parsing a list"
                                               : "EOF while parsing an object"));
      }
      if (*c == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
        ++index_;
        if (open.empty()) return {};
        // The closed container was itself a value of its parent, so the parent continues and may
        // now see a comma. In [1,[]] the second ']' then finds the stack empty and ends the skip.
        frame = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return fail(error_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // Reached right after an opening bracket, when what follows is the first element or key.
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop meets a value in both
    // kinds of container.
    if (frame == '{') {
      c = peek();
      if (!c) return fail(error_at_next("EOF while parsing an object"));
      if (*c != '"') return fail(error_at_next("key must be a string"));
      ++index_;
      LUMETTO_TRY(skip_string());
      c = peek();
      if (!c) return fail(error_at_next("EOF while parsing an object"));
      if (*c != ':') return fail(error_at_next("expected `:`"));
      ++index_;
    }
    // Put back while its next element is skipped; it is popped again once that element ends.
    open.push_back(frame);
  }
}

// Any value other than a string is turned into a type error that describes it. The view returned
// has the lifetime explained at scan_string.
Status TextReader::next_string(std::string_view expected, std::string_view& out) {
  std::optional<char> c = peek();
  if (!c) return fail(error_at_next("EOF while parsing a value"));
  if (*c != '"') return fail(invalid_type(expected));
  ++index_;
  return scan_string(out);
}

// Lists and objects are named without being read, so the error sits in front of them. A scalar is
// read in full to quote it, which puts the error after it; if the scalar itself is malformed, that
// error is returned instead.
Error TextReader::invalid_type(std::string_view expected) {
  std::optional<char> c = peek();
  if (!c) return error_at_next("EOF while parsing a value");
  std::string found;
  if (*c == '[') {
    found = "sequence";
  } else if (*c == '{') {
    found = "map";
  } else if (*c == 'n' || *c == 't' || *c == 'f' || *c == '"' || *c == '-' || is_digit(*c)) {
    BufferedValue value;
    Status read = read_value(value);
    if (!read) return std::move(read).error();
    found = describe(value, wording_);
  } else {
    return error_at_next("expected value");
  }
  // The json:: prefix is needed because this member function hides the free function of the same
  // name.
  return place(json::invalid_type(found, expected));
}

// Trailing white space is allowed, since peek skips it before looking for another byte.
Status TextReader::finish() {
  if (peek()) return fail(error_at_next("trailing characters"));
  return {};
}

}  // namespace lumetto::json
