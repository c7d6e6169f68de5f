// Redraw in the editor and for the agent: image_services, redraw_plan (what would be sent),
// redraw_patch (one redraw, giving a patch for the draft) and the inline answer_redraw.
#pragma once

#include <cstdint>
#include <utility>

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_redraw(Registry& registry);

// The preview's size: the picture fitted into 640 x 640, enlarged when smaller.
std::pair<std::uint32_t, std::uint32_t> redraw_preview_size(std::uint32_t width, std::uint32_t height);

}  // namespace lumetto::commands
