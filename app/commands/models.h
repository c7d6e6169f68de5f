// The on-device models: models (the list), fetch_model (download, check, compile, with
// "model-progress" events) and remove_models (the data folder's models/ folder).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/commands/registry.h"
#include "core/vision/models.h"

namespace lumetto::commands {

void register_models(Registry& registry);

// The download's progress reporter: passes on about one call per hundredth of the total, and
// always the one where done reaches the total.
models::Progress throttled_progress(std::function<void(std::uint64_t done, std::uint64_t total)> send);

}  // namespace lumetto::commands
