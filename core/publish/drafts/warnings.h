// Words put on a picture that the posted frame would cut away or hide under the platform's
// own buttons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::publish {

// One sentence per text item that would not be read, in recipe order; empty when all is well.
CoreResult<std::vector<std::string>> post_warnings(library::Library& library,
                                                   std::string_view draft_id);

}  // namespace lumetto::publish
