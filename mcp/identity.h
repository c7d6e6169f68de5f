// What the server tells every client about itself.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetto::server {

// The five protocol versions the server knows, oldest first; the last is announced.
inline constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                      "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kNewFormVersion = "2026-07-28";
// The `_meta` member that names the protocol version of a request of the new form.
inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";

// The text that tells the model how to help the user through the tools.
std::string_view instructions();

// {"capabilities": {"tools": {}}, "instructions", "protocolVersion": "2026-07-28",
//  "serverInfo": {"name": "lumetto", "version": "0.1.0"}}, built afresh on each call.
nlohmann::json server_identity();

}  // namespace lumetto::server
