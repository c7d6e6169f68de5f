#include "app/commands/assets.h"

#include <nlohmann/json.hpp>

namespace lumetto::commands {

std::string asset_json(const library::Asset& asset) { return library::asset_json(asset).dump(); }

}  // namespace lumetto::commands
