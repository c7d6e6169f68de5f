// The library's structured logger: one JSON object per entry ("time", "level",
// "msg", then the fields in order) written to standard error. Tests swap the sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/json.h"

namespace lumetto::vesk::log {

using Fields = std::vector<std::pair<std::string, Json>>;

void debug(std::string_view message, const Fields& fields = {});
void warn(std::string_view message, const Fields& fields = {});

// Where entries go (one line each, without the line end); an empty sink restores
// standard error. Gives the sink it replaced.
using Sink = std::function<void(std::string_view line)>;
Sink set_sink(Sink sink);

}  // namespace lumetto::vesk::log
