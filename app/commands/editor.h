// The editor's commands: presets, the current recipe, saved versions and their history, and
// the draft renders the editor shows while the user works.
#pragma once

#include <vector>

#include "app/commands/registry.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/analysis.h"

namespace lumetto::commands {

// list_presets, preset_ops, current_recipe, save_draft, update_text, text_items,
// revert_to_version, edit_history, render_draft, render_draft_frame, video_strip and
// auto_adjustments.
void register_editor(Registry& registry);

// The tone and colour operations auto_adjustments proposes for a picture so measured, in
// their fixed order; none when it needs nothing.
std::vector<edit::EditOp> proposed_adjustments(const analyze::PhotoAnalysis& analysis);

}  // namespace lumetto::commands
