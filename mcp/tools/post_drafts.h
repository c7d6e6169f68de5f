// draft_post and list_post_drafts: post drafts prepared for the user, who posts them from
// the app; nothing is posted here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/publish/drafts/drafts.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// The draft as both tools write it: sorted keys, exactly one of `amount`, `color`, `focus`.
nlohmann::json write_post_draft(const publish::PostDraft& draft);

boost::asio::awaitable<CallAnswer> draft_post(ToolCall call, DraftPostArgs args);
boost::asio::awaitable<CallAnswer> list_post_drafts(ToolCall call, ListPostDraftsArgs args);

}  // namespace lumetto::tools
