// Durations as text: "1h2m3.5s", "1.5ms", "0s" when written; "90s", "1.5h",
// "1h30m", "-2ms" when read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vesk/error.h"

namespace lumetto::vesk {

std::string format_duration(std::chrono::nanoseconds d);
// Units ns, us (or µs), ms, s, m, h; a sign may lead; "0" alone is zero.
// Failures: "time: invalid duration %q", "time: missing unit in duration %q",
// "time: unknown unit %q in duration %q".
Expected<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace lumetto::vesk
