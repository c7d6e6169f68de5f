// The embedded front-end: each built file Brotli-compressed in a table inside the program.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace lumetto::assets {

struct Asset {
  std::string_view path;                     // "/index.html", "/assets/…"
  std::span<const std::uint8_t> compressed;  // one Brotli stream
};

// The entry whose path equals `path` byte for byte; null otherwise. One hash, one compare.
const Asset* find(std::string_view path);
// Every entry, in the hash's order.
std::span<const Asset> all();

// The file's bytes.
Result<std::string, std::string> contents(const Asset& asset);

// By the path's extension; text types carry charset=utf-8.
std::string_view content_type(std::string_view path);

// "'sha256-<base64>'" of the phone layout's script, then of the entry script; empty when the
// front-end has no such script.
std::array<std::string_view, 2> script_digests();

}  // namespace lumetto::assets
