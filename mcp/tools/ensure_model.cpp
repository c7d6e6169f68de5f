#include "mcp/tools/ensure_model.h"

#include "core/vision/models.h"

namespace lumetto::tools {

CoreResult<void> ensure_model(library::Library& library, std::string_view name) {
  auto installed = models::install_model(library, name);
  if (!installed) return fail(std::move(installed).error());
  return {};
}

}  // namespace lumetto::tools
