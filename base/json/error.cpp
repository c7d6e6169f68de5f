/*
 * Builds the message texts of reading errors and joins a message with its position for display.
 * The factory functions leave the position empty, so a caller that knows the place in the text can
 * fill it in later. The two counting helpers return phrases rather than errors; they serve as the
 * expected part of a length error.
 */
#include "base/json/error.h"

namespace lumetto::json {

std::string Error::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected), {}};
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected), {}};
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected), {}};
}

Error missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`", {}};
}

Error duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`", {}};
}

// The wording follows the number of names: none, one, two joined by "or", or a comma-separated
// list in the order given.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) {
    message += "there are no variants";
  } else if (names.size() == 1) {
    message += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    message += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(names[i]) + "`";
    }
  }
  return {std::move(message), {}};
}

// The singular is used for 1 alone, so 0 gives "0 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view what, std::size_t n) {
  return std::string(what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace lumetto::json
