/*
 * Names the commands that answer with a picture and turns a raw query into their JSON arguments.
 * Splitting comes before decoding, so an "&" written as %26 inside the JSON does not cut it short.
 */
#include "app/shell/picture_call.h"

#include "app/shell/percent.h"
#include "app/shell/preview.h"

namespace lumetto::shell {

std::optional<std::string_view> picture_call_type(std::string_view name) {
  if (name == "render_draft" || name == "render_draft_frame") return "image/jpeg";
  return std::nullopt;
}

Result<nlohmann::json, std::string> picture_call_args(std::string_view query) {
  const auto map = preview::query_map(query);
  const auto found = map.find("args");
  if (found == map.end()) return fail(std::string("the call has no args"));
  auto text = percent_decoded(found->second);
  if (!text) return fail(std::string("the call's args are not percent-encoded"));
  // With exceptions off, bad JSON parses to a discarded value, which the object check rejects too.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return fail(std::string("the call's args are not a JSON object"));
  return parsed;
}

}  // namespace lumetto::shell
