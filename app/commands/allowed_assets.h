// The files the window's video player may read through the asset scheme: only those a video
// command handed out, by their exact canonical path.
#pragma once

#include <filesystem>

namespace lumetto::shell {

// Lets the asset scheme serve `path` (made canonical; a path that does not exist is ignored).
// Callable from any thread.
void allow_asset(const std::filesystem::path& path);

// Whether `path`, as given, is exactly a canonical path that was allowed.
bool asset_allowed(const std::filesystem::path& path);

}  // namespace lumetto::shell
