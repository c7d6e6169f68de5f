// Model readiness for the tools that need a downloadable model before their model-backed step.
#pragma once

#include <string_view>

#include "core/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::tools {

// Makes the named model ready in the model store (downloaded, compiled and marked under the
// library's model lock when it is not installed yet), reporting no progress. Fails with the
// core error of the step that failed. Call it inside a tool's blocking job.
CoreResult<void> ensure_model(library::Library& library, std::string_view name);

}  // namespace lumetto::tools
