// Model readiness for the tools that need a downloadable model before their model-backed step.
#pragma once

#include <string_view>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/vision/models.h"

namespace lumetto::tools {

// Makes the named model ready in the model store: when it is not installed, downloads it into
// the store (LUMETTO_MODEL_STORE, else models/ in the data folder), compiles it and marks it
// done, all under the library's model lock; a tool reports no download progress. Fails with
// the core error of the step that failed (the store's own Korean texts). Call it inside a
// tool's blocking job, never on the run time's threads.
CoreResult<void> ensure_model(library::Library& library, std::string_view name);
CoreResult<void> ensure_model(library::Library& library, const models::ModelSpec& spec);

}  // namespace lumetto::tools
