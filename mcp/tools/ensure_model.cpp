#include "mcp/tools/ensure_model.h"

#include <utility>

namespace lumetto::tools {

CoreResult<void> ensure_model(library::Library& library, std::string_view name) {
  auto spec = models::model_spec(name);
  if (!spec) return fail(std::move(spec).error());
  return ensure_model(library, **spec);
}

CoreResult<void> ensure_model(library::Library& library, const models::ModelSpec& spec) {
  // The store's install holds the model lock over the check, download, compile and marker.
  auto installed = models::install_model(library, spec, models::Progress{});
  if (!installed) return fail(std::move(installed).error());
  return {};
}

}  // namespace lumetto::tools
