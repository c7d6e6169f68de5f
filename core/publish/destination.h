// The platforms' own pages where the user posts by hand.
#pragma once

#include <string>
#include <string_view>

#include "core/publish/specs.h"

namespace lumetto::publish {

// Instagram and YouTube: their fixed page. X and Threads: the post-intent page with
// the text filled in.
std::string destination_url(Platform platform, std::string_view text);
// Every byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace lumetto::publish
