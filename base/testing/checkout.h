#pragma once

#include <string>

// Where tests and benchmarks find the checkout's files and the build's programs.
namespace lumetto::checkout {

// The repository root, as configured.
const std::string& source_dir();
// The build folder; each program sits in its folder's subfolder (app/lumetto, ...).
const std::string& binary_dir();

}  // namespace lumetto::checkout
