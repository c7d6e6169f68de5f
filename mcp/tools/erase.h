// The erase tool: one more erased spot in the photo's recipe, stored as its next version.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/edit/edit_op.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> erase(ToolCall call, EraseArgs args);

// The erase op holding the spots of the recipe's first erase op in their order, then the new
// one; erase and redraw both add their spot this way.
std::vector<edit::EditOp> with_spot(const edit::Recipe& current, const edit::ErasePatch& spot);

}  // namespace lumetto::tools
