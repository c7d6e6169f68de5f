// The horizon and the attention areas of a photo, asked of the helper once and kept.
#pragma once

#include "base/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/vision/answer.h"

namespace lumetto::vision {

// From composition.json when it reads back with format 2, else from the helper's `framing`
// job on the proxy, written there (a failed write is Io).
CoreResult<Composition> composition(library::Library& library, const library::Asset& asset);

}  // namespace lumetto::vision
