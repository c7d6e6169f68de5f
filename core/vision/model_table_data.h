// The model table and the model hub's address, settings of the build.
#pragma once

#include <string_view>

namespace lumetto::models::build {

extern const std::string_view kModelTable;  // the JSON text of the table file
extern const std::string_view kDownloadBase;

}  // namespace lumetto::models::build
