// The downloaded model store: which models exist and whether one is installed.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::models {

struct ModelSpec {
  std::string_view name;
  std::string_view label;
  std::string_view package;   // the package folder, "<stem>.mlpackage"
  std::string_view revision;  // the hub revision this build installs; empty: none set up
};

std::span<const ModelSpec> model_table();
// The row of that name, else InvalidEdit "no model called {name}".
CoreResult<const ModelSpec*> model_spec(std::string_view name);
// LUMETTO_MODEL_STORE when set, else models/ in the data directory.
std::filesystem::path store_root(const library::Library& library);
// The compiled model folder when the model's .done marker and that folder exist; none when
// the model is not installed (a row with no revision set up never is).
CoreResult<std::optional<std::filesystem::path>> installed_model(const library::Library& library,
                                                                 std::string_view name);

}  // namespace lumetto::models
