// The post draft commands: publish_specs (answered inline), save_post, list_posts,
// delete_post, post_warnings and edited_length. A save or a delete tells the window by
// "posts-changed".
#pragma once

#include <string>

#include "app/commands/registry.h"
#include "core/publish/drafts/drafts.h"

namespace lumetto::commands {

// The window's draft object: 15 members in fixed order, the fit's one member flat after
// "fit", absent values null.
std::string write_post_json(const publish::PostDraft& draft);

void register_posts(Registry& registry);

}  // namespace lumetto::commands
