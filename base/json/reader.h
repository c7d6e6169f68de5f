// The strict one-pass JSON text reader: exact messages with line and column,
// members in order with duplicates kept, u64/i64/f64 numbers, at most 127 levels.
//
// It is a pull reader: callers walk arrays and objects token by token, buffer the
// values they want to look at later and skip the others. A failure that has no
// position yet (one found in a buffered value) is placed where the enclosing
// array or object ends, after its closing bracket has been read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/error.h"
#include "base/json/value.h"

namespace lumetto::json {

// The whole text as one value, nothing but white space after it.
Result<BufferedValue, Error> parse(std::string_view text);

class TextReader {
 public:
  // The wording only affects how null is described in invalid-type messages.
  explicit TextReader(std::string_view text, const Wording& wording = kStoredRecipe)
      : text_(text), wording_(wording) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  class Elements;
  class Members;

  // Skips white space; the next byte, or nothing at the end of the text.
  std::optional<char> peek();
  // Position after the bytes read so far.
  Position position() const;
  // An error after the bytes read so far, or at the next byte (counting it).
  Error error_here(std::string message) const;
  Error error_at_next(std::string message) const;
  // Gives an error without position the reader's present position.
  Error place(Error error) const;

  // Reads one value; arrays and objects count toward the depth limit.
  Status read_value(BufferedValue& out);
  // Skips one well-formed value, at any depth.
  Status skip_value();
  // The next value must be a string, else "invalid type: {found}, expected {expected}".
  // `use(std::string_view text)` gets it with escapes resolved (valid until the next
  // read); a failure it returns is placed right after the string.
  template <class F>
  Status read_string(std::string_view expected, F&& use);
  // "invalid type: {found}, expected {expected}" for the next value; a scalar is
  // read to describe it, an array or object is not entered.
  Error invalid_type(std::string_view expected);

  // An array: `body(Elements&)` walks its elements; the closing bracket is read after it.
  // Any other value fails with invalid_type(expected).
  template <class B>
  Status read_seq(std::string_view expected, B&& body);
  // An array or an object (a record in array or object form): `seq_body(Elements&)` or
  // `map_body(Members&)`, then the closing bracket. Other values: invalid_type(expected).
  template <class S, class M>
  Status read_struct(std::string_view expected, S&& seq_body, M&& map_body);

  // After the document: only white space may follow, else "trailing characters".
  Status finish();

 private:
  friend class Elements;
  friend class Members;
  Status enter();                 // one level deeper, or "recursion limit exceeded"
  Status close_seq(Status body);  // reads "]" and places the body's failure
  Status close_map(Status body);  // reads "}" and places the body's failure
  Status next_string(std::string_view expected, std::string_view& out);
  Status scan_string(std::string_view& out);  // after the opening quote
  Status skip_string();
  Status scan_number(BufferedValue& out);  // at '-' or a digit
  Status skip_number();
  Status read_ident(std::string_view rest);

  std::string_view text_;
  Wording wording_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

// The elements of an array being read.
class TextReader::Elements {
 public:
  // Moves to the next element; `more` is false at the closing bracket.
  Status next(bool& more);

 private:
  friend class TextReader;
  explicit Elements(TextReader& reader) : reader_(reader) {}
  TextReader& reader_;
  bool first_ = true;
};

// The members of an object being read.
class TextReader::Members {
 public:
  // Reads the next key (escapes resolved, valid until the next read); `more` is
  // false at the closing brace.
  Status next_key(bool& more, std::string_view& key);
  // Reads the colon between a key and its value.
  Status colon();

 private:
  friend class TextReader;
  explicit Members(TextReader& reader) : reader_(reader) {}
  TextReader& reader_;
  bool first_ = true;
};

template <class F>
Status TextReader::read_string(std::string_view expected, F&& use) {
  std::string_view text;
  LUMETTO_TRY(next_string(expected, text));
  Status used = use(text);
  if (!used) return fail(place(std::move(used).error()));
  return {};
}

template <class B>
Status TextReader::read_seq(std::string_view expected, B&& body) {
  std::optional<char> c = peek();
  if (!c) return fail(error_at_next("EOF while parsing a value"));
  if (*c != '[') return fail(invalid_type(expected));
  LUMETTO_TRY(enter());
  Elements seq(*this);
  return close_seq(body(seq));
}

template <class S, class M>
Status TextReader::read_struct(std::string_view expected, S&& seq_body, M&& map_body) {
  std::optional<char> c = peek();
  if (!c) return fail(error_at_next("EOF while parsing a value"));
  if (*c == '[') {
    LUMETTO_TRY(enter());
    Elements seq(*this);
    return close_seq(seq_body(seq));
  }
  if (*c == '{') {
    LUMETTO_TRY(enter());
    Members map(*this);
    return close_map(map_body(map));
  }
  return fail(invalid_type(expected));
}

}  // namespace lumetto::json
