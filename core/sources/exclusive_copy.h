// Copies a file into a folder under a name nobody else has: the bytes go to a private
// temporary file first, which is then renamed without replacing anything, so the final
// name never shows a part of a copy and two copies never share a name.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error/result.h"

namespace lumetto::sources {

// `name(attempt)` gives the name to try, attempt 0 first; the next one is asked for
// while a name is taken. The error is the system's text.
Result<std::filesystem::path, std::string> copy_exclusively(
    const std::filesystem::path& source, const std::filesystem::path& folder,
    const std::function<std::string(int attempt)>& name);

}  // namespace lumetto::sources
