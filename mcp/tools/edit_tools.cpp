/*
 * Splits an edit call between a blocking job and the coroutine that awaits it. The job merges
 * preset and given ops, readies depth when a depth blur is among them, stores the next version and
 * tells the notifier. The coroutine then builds a look at the asset and puts warnings in front of
 * it, using what the job learned while saving. Listing the presets needs no job, since it only
 * encodes the built-in table.
 */
#include "mcp/tools/edit_tools.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/edit/presets.h"
#include "core/edit/render/text_draw.h"
#include "core/library/assets.h"
#include "core/media/apply_ops.h"
#include "core/library/text_util.h"
#include "core/vision/depth.h"
#include "core/vision/face_parts.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/notifier.h"
#include "mcp/tools/ensure_model.h"
#include "mcp/tools/frame.h"
#include "mcp/tools/looks.h"

namespace lumetto::tools {
namespace {

using edit::EditOp;
using nlohmann::json;

constexpr std::string_view kReframed =
    "Check the blurred regions and text: they stay at the same place in the reframed picture, "
    "so what they cover may have moved. Set blur or text again if a face or plate is no longer "
    "hidden or words are badly placed.";
// Starts with the full stop that closes the last joined note, so it is appended with no separator.
constexpr std::string_view kPartNotesEnd =
    ". Call find_subjects and set the part again with the right number, or remove it with "
    "ops: [].";

// What the job passes to the coroutine once a version is stored: the version for the notifier, the
// rest as raw material for the warnings.
struct Applied {
  std::uint32_t version = 0;
  std::vector<char32_t> undrawable;
  bool reframed = false;
  std::vector<std::string> part_notes;
};
// None when the ops to apply came out empty and nothing was stored.
using ApplyOutcome = std::optional<Applied>;

// True as soon as one op is of one of the listed kinds; an empty list gives false.
template <class... Kinds>
bool holds_any(const std::vector<EditOp>& ops) {
  return std::any_of(ops.begin(), ops.end(),
                     [](const EditOp& op) { return (op.get_if<Kinds>() || ...); });
}

// Blur regions and text stay where they were when the frame moves; a call that sets either
// itself has placed them for the new frame.
bool moves_marks_frame(const std::vector<EditOp>& applied, const std::vector<EditOp>& stored) {
  // A crop applied over a recipe that holds text gives true. A crop sent together with a blur
  // gives false, even when the recipe also holds text that this call left alone.
  return holds_any<EditOp::Rotate, EditOp::Straighten, EditOp::Crop>(applied) &&
         !holds_any<EditOp::Blur, EditOp::Text>(applied) &&
         holds_any<EditOp::Blur, EditOp::Text>(stored);
}

CoreResult<ApplyOutcome> apply(library::Library& library, const ApplyEditsArgs& args) {
  // The arguments are const here, so the ops are copied and the job's own arguments stay whole for
  // the notifier call that follows.
  auto ops = ops_with_preset(args.preset, args.strength, args.ops);
  if (!ops) return fail(std::move(ops).error());
  // Tested on the merged list, so a depth blur that comes from the preset counts too. This runs
  // before the save: if depth cannot be made ready, the call fails with no version stored.
  if (holds_any<EditOp::DepthBlur>(*ops)) {
    auto depth_model = models::model_spec(vision::kDepthModel);
    if (!depth_model) return fail(std::move(depth_model).error());
    auto ready = ensure_depth(library, args.asset_id, **depth_model);
    if (!ready) return fail(std::move(ready).error());
  }
  // Reached when a preset scaled to 0 leaves no ops and the call gave none. The asset is still
  // looked up, so an id that is not live gives an error and not an empty outcome.
  if (ops->empty()) {
    auto asset = library::asset_where(library, args.asset_id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    return ApplyOutcome{};
  }
  Applied applied;
  // Taken from the ops of this call and not from the saved recipe, so text stored earlier brings
  // no new warning.
  applied.undrawable = undrawable_in_ops(*ops);
  auto saved = library::apply_ops(library, args.asset_id, *ops,
                                  library::trim_white_space(args.note));
  if (!saved) return fail(std::move(saved).error());
  applied.version = saved->version;
  applied.reframed = moves_marks_frame(*ops, saved->recipe.ops);
  // The version is stored: the window must hear of it, so a failed check gives no notes.
  auto notes = subjects::missing_part_notes(library, args.asset_id);
  if (notes) applied.part_notes = std::move(*notes);
  return ApplyOutcome{std::move(applied)};
}

std::string joined(const std::vector<std::string>& texts, std::string_view between) {
  std::string out;
  for (const std::string& text : texts) {
    // The separator goes in only once there is text before it: "a" and "b" with "; " give "a; b",
    // and an empty list gives an empty string.
    if (!out.empty()) out += between;
    out += text;
  }
  return out;
}

// Inserts at the front, so of several calls the last one is read first.
void put_first(ToolResult& result, std::string text) {
  result.content.insert(result.content.begin(), TextBlock{std::move(text)});
}


}  // namespace

CoreResult<void> ensure_depth(library::Library& library, std::string_view asset_id,
                              const models::ModelSpec& depth_model) {
  auto source = vision::depth_source(library, asset_id, depth_model);
  // A photo that is not found or a video ends here, before a model download can start.
  if (!source) return fail(std::move(source).error());
  if (*source != vision::DepthSource::missing) return {};
  return ensure_model(library, depth_model);
}

CoreResult<std::vector<EditOp>> ops_with_preset(const std::optional<std::string>& preset,
                                                std::optional<float> strength,
                                                std::vector<EditOp> ops) {
  if (!preset) return ops;
  auto found = presets::find_preset(*preset);
  if (!found) return fail(std::move(found).error());
  // A strength the scaling refuses, such as 150, fails the whole call; it is not clamped.
  auto scaled = presets::scale_preset(found->ops, strength.value_or(100.0f));
  if (!scaled) return fail(std::move(scaled).error());
  // The list was taken by value, so its ops can be moved out. They must go after the preset's,
  // because the later op wins its slot.
  scaled->insert(scaled->end(), std::make_move_iterator(ops.begin()),
                 std::make_move_iterator(ops.end()));
  return std::move(*scaled);
}

std::vector<char32_t> undrawable_in_ops(const std::vector<EditOp>& ops) {
  std::vector<char32_t> out;
  for (const EditOp& op : ops) {
    const auto* text = op.get_if<EditOp::Text>();
    if (!text) continue;
    for (const edit::TextItem& item : text->items) {
      std::vector<char32_t> found = text::undrawable_chars(item.text);
      // Repeats are kept: a character found in two items is listed twice.
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

boost::asio::awaitable<CallAnswer> apply_edits(ToolCall call, ApplyEditsArgs args) {
  const server::Handles& handles = call.server.handles();
  // Both refusals are answered before a job is started, so they leave the library untouched.
  if (library::trim_white_space(args.note).empty()) co_return text_result(std::string(kEditNoteMissing));
  if (args.ops.empty() && !args.preset) co_return text_result(std::string(kNothingToApply));
  // Copied before the arguments are moved into the job, because the look needs the id afterwards.
  std::string asset_id = args.asset_id;
  auto job = [library = handles.library, notifier = handles.notifier, args = std::move(args)] {
    auto applied = apply(*library, args);
    // The first test is for failure, the second for an outcome that stored nothing. Only a stored
    // version is announced.
    if (applied && *applied) {
      notifier::tell(notifier, notifier::AssetChanged{args.asset_id, (*applied)->version});
    }
    return applied;
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  // Nothing was stored, so the reply is the plain look with no warnings.
  if (!*outcome) co_return co_await result_look(handles, std::move(asset_id));

  Applied& applied = **outcome;
  ToolResult result = co_await result_look(handles, std::move(asset_id));
  // Warnings are added in reverse of their reading order. With all three present the reply reads:
  // reframing, part notes, undrawable characters, then the look.
  if (auto warning = glyph_warning(std::move(applied.undrawable))) put_first(result, *warning);
  if (!applied.part_notes.empty()) {
    put_first(result, joined(applied.part_notes, "; ") + std::string(kPartNotesEnd));
  }
  if (applied.reframed) put_first(result, std::string(kReframed));
  co_return result;
}

boost::asio::awaitable<CallAnswer> list_presets([[maybe_unused]] ToolCall call) {
  json list = json::array();
  for (const presets::Preset& preset : presets::builtin_presets()) {
    json item = json::object();
    item["best_for"] = preset.best_for;
    item["description"] = preset.description;
    item["id"] = preset.id;
    item["name"] = preset.name;
    item["ops"] = mcp_encode::edit_ops_to_value(preset.ops);
    list.push_back(std::move(item));
  }
  co_return success_result(mcp_encode::reply_text(json{{"presets", std::move(list)}}));
}

}  // namespace lumetto::tools
