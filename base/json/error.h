// Reading errors of the strict JSON reader and of the field readers built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace lumetto::json {

struct Position {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes from the start of the line
  friend bool operator==(const Position&, const Position&) = default;
};

// One reading error. Errors found in buffered values have no position until the
// text reader places them; errors of argument values never get one.
struct Error {
  std::string message;
  std::optional<Position> position;

  // "{message} at line L column C", or the message alone when it has no position.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

using Status = Result<void, Error>;

// The message forms of the field readers (no position).
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected one of `a`, `b`, ..." ("`a` or `b`" for two names).
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// "{n} element in sequence" / "{n} elements in sequence".
std::string elements_in_sequence(std::size_t n);
// "{what} with {n} element" / "{what} with {n} elements".
std::string with_elements(std::string_view what, std::size_t n);

}  // namespace lumetto::json
