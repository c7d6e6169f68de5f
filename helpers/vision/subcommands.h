// The ten subcommands; each gets exactly its own arguments (the count is checked before).
#pragma once

#include <span>
#include <string>

#include "helpers/vision/outcome.h"

namespace lumetto::vision_helper {

using Arguments = std::span<const std::string>;

Reply cutout(Arguments args);    // image, mask PNG
Reply subjects(Arguments args);  // image, output folder
Reply faces(Arguments args);     // image
Reply framing(Arguments args);   // image

// Model and depth jobs (segment.cpp, model_runs.cpp, portrait.cpp).
Reply segment(Arguments args);   // image, model folder, mask PNG, prompt JSON
Reply compile(Arguments args);   // model package, output folder
Reply inpaint(Arguments args);   // image, mask, compiled model, PNG
Reply portrait(Arguments args);  // original photo, output folder
Reply depth(Arguments args);     // image, compiled model, PNG
Reply upscale(Arguments args);   // image, compiled model, scale, PNG

Failure usageFailure();

}  // namespace lumetto::vision_helper
