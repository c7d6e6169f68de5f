// The model table of this build, made from the shipped model packages.
#pragma once

#include <string_view>

namespace lumetto::models::build {

extern const std::string_view kModelTable;  // the table's JSON text

}  // namespace lumetto::models::build
