// Reading Google's JSON replies: members in any order, unknown ones skipped, a member
// twice an error, null in an optional member counting as absent.
#pragma once

#include <optional>
#include <string>

#include "base/json/fields.h"
#include "base/json/value.h"

namespace lumetto::google_account::detail {

inline constexpr const json::Wording& kWording = json::kTool;

inline json::Status read_text(json::BufferedValue&& v, std::string& out) {
  return json::read_string(std::move(v), kWording, out);
}

inline json::Status read_optional_text(json::BufferedValue&& v, std::optional<std::string>& out) {
  if (v.is_unit()) return {};
  std::string text;
  LUMETTO_TRY(read_text(std::move(v), text));
  out = std::move(text);
  return {};
}

}  // namespace lumetto::google_account::detail
