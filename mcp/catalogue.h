// The tool router: the twenty-seven tools with their descriptions, hints, input schemas and
// handlers, built once per process.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "mcp/handler.h"
#include "mcp/result.h"

namespace lumetto::tools {

// One call as the request handler hands it to a tool.
struct ToolCall {
  const server::RequestHandler& server;
  std::string name;
  std::optional<nlohmann::json> arguments;  // as the client sent it, or none
};

// A tool result, or a protocol error (an argument refusal among them).
using CallAnswer = Result<ToolResult, server::RpcError>;
using ToolHandler = boost::asio::awaitable<CallAnswer> (*)(ToolCall call);

// Only the hints a tool sets are written.
struct Annotations {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};

struct ToolEntry {
  std::string_view name;
  std::string_view description;
  Annotations annotations;
  std::shared_ptr<const nlohmann::json> input_schema;  // shared, never changed
  ToolHandler handler = nullptr;
};

class ToolRouter {
 public:
  // An entry under a name already present replaces it.
  void add(ToolEntry entry);
  // Exact, byte-for-byte name match.
  const ToolEntry* find(std::string_view name) const;
  // Every entry, sorted by name in byte order.
  std::vector<const ToolEntry*> listing() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, ToolEntry, std::less<>> entries_;
};

// The twenty-seven tools, registered in their fixed order; built on first use and shared.
const ToolRouter& tool_router();

// {"annotations", "description", "inputSchema", "name"} of one entry.
nlohmann::json tool_definition(const ToolEntry& entry);

}  // namespace lumetto::tools
