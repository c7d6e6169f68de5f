// How the bridge words its requests and reads the engine's replies and notifications;
// apart from bridge.h so that each rule can be tested on its own texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/sources/ai_status.h"

namespace lumetto::engine {

// The next request of the process (ids from 1) as compact JSON with sorted members.
std::string request_text(std::string_view method, nlohmann::json params);

// The `result` of a reply text, or the failure text.
Result<nlohmann::json, std::string> read_reply(std::string_view reply);

// provider.local's result: an object or a list in member order; none when it does not decode.
std::optional<ai_settings::Local> local_from_json(const nlohmann::json& value);

// The window event of a notification: "." and "_" become "-".
std::string event_name(std::string_view method);

}  // namespace lumetto::engine
