/*
 * Removes one spot from a photo and stores the result as a new version. The job readies the model,
 * computes a patch from the latest recipe, then adds it to whatever recipe is current at the
 * moment of saving. It announces the version before the coroutine builds the look.
 */
#include "mcp/tools/erase.h"

#include <algorithm>
#include <utility>

#include "core/library/assets.h"
#include "core/media/apply_ops.h"
#include "core/library/text_util.h"
#include "core/library/versions.h"
#include "core/vision/erase.h"
#include "mcp/blocking.h"
#include "mcp/notifier.h"
#include "mcp/tools/ensure_model.h"
#include "mcp/tools/looks.h"

namespace lumetto::tools {
namespace {

using edit::EditOp;

constexpr std::string_view kNoteMissing =
    "note is required: say what was removed and why for a beginner";

CoreResult<std::uint32_t> erase_spot(library::Library& library, const EraseArgs& args) {
  LUMETTO_TRY(ensure_model(library, "lama"));
  // Without a spread 25 is used, and values outside the range are pulled in, not refused: 140
  // becomes 100.
  const float spread = std::clamp(args.spread.value_or(25.0f), 0.0f, 100.0f);
  auto asset = library::asset_where(library, args.asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = library::latest_recipe(library, asset->id);
  if (!recipe) return fail(std::move(recipe).error());
  // The recipe read above serves only to compute the patch; the ops to store are built later from
  // the one passed to the callback.
  auto spot = erase::erase(library, asset->id, recipe->ops, args.target, spread);
  if (!spot) return fail(std::move(spot).error());
  // Built from the recipe as read under the edit lock, so an erase saved meanwhile stays.
  auto saved = library::apply_ops_from(
      library, asset->id, [&](const edit::Recipe& current) { return with_spot(current, *spot); },
      library::trim_white_space(args.note));
  if (!saved) return fail(std::move(saved).error());
  return saved->version;
}

}  // namespace

std::vector<EditOp> with_spot(const edit::Recipe& current, const edit::ErasePatch& spot) {
  // Stays empty when the recipe has no erase op, and the result then holds the new spot alone.
  // With two earlier spots it holds three. The recipe's other ops are not part of the returned
  // list.
  EditOp::Erase erase;
  for (const EditOp& op : current.ops) {
    if (const auto* earlier = op.get_if<EditOp::Erase>()) {
      erase.patches = earlier->patches;
      break;
    }
  }
  erase.patches.push_back(spot);
  return {EditOp{std::move(erase)}};
}

boost::asio::awaitable<CallAnswer> erase(ToolCall call, EraseArgs args) {
  const server::Handles& handles = call.server.handles();
  if (library::trim_white_space(args.note).empty()) co_return text_result(std::string(kNoteMissing));
  // The look needs the id after the arguments have moved into the job.
  std::string asset_id = args.asset_id;
  auto job = [library = handles.library, notifier = handles.notifier, args = std::move(args)] {
    auto version = erase_spot(*library, args);
    if (version) notifier::tell(notifier, notifier::AssetChanged{args.asset_id, *version});
    return version;
  };
  auto version = co_await run_blocking(*handles.blocking, std::move(job));
  if (!version) co_return text_result(std::move(version).error());
  co_return co_await result_look(handles, std::move(asset_id));
}

}  // namespace lumetto::tools
