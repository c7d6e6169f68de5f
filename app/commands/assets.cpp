/*
 * Returns an asset's JSON as a string, filled by the library's own writer.
 */
#include "app/commands/assets.h"

#include "core/library/json_text.h"

namespace lumetto::commands {

std::string asset_json(const library::Asset& asset) {
  std::string out;
  library::write_asset_json(out, asset);
  return out;
}

}  // namespace lumetto::commands
