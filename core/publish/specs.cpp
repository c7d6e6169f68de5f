#include "core/publish/specs.h"

namespace lumetto::publish {

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::instagram: return "instagram";
    case Platform::x: return "x";
    case Platform::threads: return "threads";
    case Platform::youtube: return "youtube";
  }
  return "";
}

std::string_view placement_name(Placement placement) {
  switch (placement) {
    case Placement::feed: return "feed";
    case Placement::story: return "story";
    case Placement::reel: return "reel";
    case Placement::short_: return "short";
  }
  return "";
}

}  // namespace lumetto::publish
