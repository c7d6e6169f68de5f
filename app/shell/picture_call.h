// Commands whose answer is a picture an image of the page loads by itself, as
// GET /ipc/<name>?args=<JSON> on both page schemes: the bytes stream into the image, not
// through the page's script and a blob URL. Only commands without side effects are called so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"

namespace lumetto::shell {

// The content type of the answer of a command that may be called by GET; none for the others.
std::optional<std::string_view> picture_call_type(std::string_view name);

// The call's arguments from the raw query: the percent-decoded JSON of its "args".
Result<nlohmann::json, std::string> picture_call_args(std::string_view query);

// The HTTP mode reads request heads up to this size, so arguments this long still fit.
inline constexpr std::size_t kPictureCallHeadLimit = 64 * 1024;

}  // namespace lumetto::shell
