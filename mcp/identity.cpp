#include "mcp/identity.h"

namespace lumetto::server {

std::string_view instructions() { return "TODO"; }

nlohmann::json server_identity() {
  return {{"protocolVersion", kNewFormVersion},
          {"capabilities", {{"tools", nlohmann::json::object()}}},
          {"serverInfo", {{"name", "lumetto"}, {"version", "0.1.0"}}},
          {"instructions", instructions()}};
}

}  // namespace lumetto::server
