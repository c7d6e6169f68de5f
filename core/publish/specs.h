// Where posts go: the platforms and their placements.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumetto::publish {

enum class Platform : std::uint8_t { instagram = 0, x = 1, threads = 2, youtube = 3 };
enum class Placement : std::uint8_t { feed = 0, story = 1, reel = 2, short_ = 3 };

// "instagram", "x", "threads", "youtube".
std::string_view platform_name(Platform platform);
// "feed", "story", "reel", "short".
std::string_view placement_name(Placement placement);

}  // namespace lumetto::publish
