// mcp.json: where the running tool server listens and which bearer token it takes.
// The server writes it at start; the bridge reads it afresh for every message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/core_error.h"
#include "base/json/error.h"

namespace lumetto::connection {

struct Connection {
  std::string url;    // http://127.0.0.1:<port>/mcp
  std::string token;  // 64 lowercase hex digits
  friend bool operator==(const Connection&, const Connection&) = default;
};

// Files larger than this are not a connection file.
inline constexpr std::size_t kMaxFileSize = 64 * 1024;

// <data_dir>/mcp.json
std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The file's exact bytes: four lines, two-space indent, no line feed after "}".
std::string to_text(const Connection& connection);

// One JSON value with white space around it: an object with `url` and `token` exactly
// once each (any order, other members skipped) or an array [url, token]; both strings.
Result<Connection, json::Error> parse(std::string_view text);

// Writes to a fresh 0600 file beside mcp.json and renames it over mcp.json, so no
// reader sees half a file and an older file never lends its mode.
Result<void, IoError> write_file(const std::filesystem::path& data_dir,
                                 const Connection& connection);

// The connection the data folder's mcp.json names; nothing when it is missing,
// unreadable, larger than kMaxFileSize or not a connection.
std::optional<Connection> read_file(const std::filesystem::path& data_dir);

}  // namespace lumetto::connection
