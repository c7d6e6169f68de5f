// The batch edit tools: apply_edits_batch gives many assets one set of adjustments,
// copy_edits gives them the look of one asset; both answer with every asset's outcome and one
// picture of the first four that changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/library/versions.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// The most assets one batch call takes.
inline constexpr std::size_t kBatchLimit = 50;

// Tells the window of every asset that changed, then answers with the JSON of all items and,
// when any succeeded, the sheet of the first four.
boost::asio::awaitable<ToolResult> batch_result(const server::Handles& handles,
                                                std::vector<library::BatchResult> items);

// The first four assets' edited previews on a dark canvas 1024 wide: one fills a 1024 cell,
// more sit in 508 cells two to a row, 8 apart, each centred in its cell. JPEG at quality 85.
CoreResult<std::vector<std::uint8_t>> batch_sheet(library::Library& library,
                                                  std::span<const std::string> asset_ids);

boost::asio::awaitable<CallAnswer> apply_edits_batch(ToolCall call, BatchEditArgs args);
boost::asio::awaitable<CallAnswer> copy_edits(ToolCall call, CopyEditsArgs args);

}  // namespace lumetto::tools
