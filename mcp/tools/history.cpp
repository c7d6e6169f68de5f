/*
 * Reads an asset's version history and goes back to earlier states by storing new versions. Each
 * tool packs its library work into a job for the blocking pool and awaits it. The two writing
 * tools share a path: edit_recipe stores the version, told notifies the window while still inside
 * the job, and after_save answers with the failure text or with a fresh look at the asset.
 */
#include "mcp/tools/history.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/history.h"
#include "core/library/text_util.h"
#include "core/library/versions.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/notifier.h"
#include "mcp/tools/frame.h"
#include "mcp/tools/looks.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// Stored as the note of a reset's version, since the client gives none for that call.
constexpr std::string_view kResetNote = "원본으로 되돌림";
constexpr std::string_view kRevertNoteMissing =
    "note is required: say why you are going back to that version";

// Keeps the order in which the entries arrive; an empty history gives an empty array under the
// same key.
json history_value(const std::vector<library::HistoryEntry>& entries) {
  json versions = json::array();
  for (const library::HistoryEntry& entry : entries) {
    json item = json::object();
    item["created_at"] = entry.created_at;
    item["current"] = entry.current;
    item["note"] = entry.note;
    item["removed"] = mcp_encode::edit_ops_to_value(entry.removed);
    item["set"] = mcp_encode::edit_ops_to_value(entry.set);
    item["version"] = entry.version;
    versions.push_back(std::move(item));
  }
  // A braced pair that starts with a string makes nlohmann build an object, so this is an object
  // with one key and not a nested array.
  return json{{"versions", std::move(versions)}};
}

// A stored version is told to the window by its job; then the look of it is made.
boost::asio::awaitable<CallAnswer> after_save(const server::Handles& handles, std::string asset_id,
                                              Result<library::SavedVersion, std::string> saved) {
  // A failed save ends here, so no look is rendered for it.
  if (!saved) co_return text_result(std::move(saved).error());
  co_return co_await result_look(handles, std::move(asset_id));
}

CoreResult<library::SavedVersion> told(const std::shared_ptr<notifier::WindowNotifier>& notifier,
                                       const std::string& asset_id,
                                       CoreResult<library::SavedVersion> saved) {
  // The new version goes along with the id. A failed save skips this and passes through unchanged.
  if (saved) notifier::tell(notifier, notifier::AssetChanged{asset_id, saved->version});
  return saved;
}

}  // namespace

boost::asio::awaitable<CallAnswer> get_edit_history(ToolCall call, AssetArgs args) {
  const server::Handles& handles = call.server.handles();
  // The job holds its own copy of the library pointer and takes over the id, so it uses nothing
  // from this coroutine's frame while it runs on the pool.
  auto job = [library = handles.library, id = std::move(args.asset_id)]() -> CoreResult<json> {
    auto entries = library::edit_history(*library, id);
    if (!entries) return fail(std::move(entries).error());
    return history_value(*entries);
  };
  co_return json_reply(co_await run_blocking(*handles.blocking, std::move(job)));
}

boost::asio::awaitable<CallAnswer> reset_edits(ToolCall call, AssetArgs args) {
  // The id is copied into the job below and not moved, because after_save needs it once the job is
  // done.
  const server::Handles& handles = call.server.handles();
  // edit_recipe checks the asset is live, and stores a version on every call.
  auto job = [library = handles.library, notifier = handles.notifier, id = args.asset_id] {
    // Ignores the present recipe and hands back an empty one, so the reset is saved like any other
    // edit.
    auto empty = [](const library::Asset&, edit::Recipe) -> CoreResult<edit::Recipe> {
      return edit::Recipe{};
    };
    return told(notifier, id, library::edit_recipe(*library, id, empty, kResetNote));
  };
  auto saved = co_await run_blocking(*handles.blocking, std::move(job));
  co_return co_await after_save(handles, std::move(args.asset_id), std::move(saved));
}

boost::asio::awaitable<CallAnswer> revert_to_version(ToolCall call, RevertArgs args) {
  const server::Handles& handles = call.server.handles();
  // A note of nothing but white space counts as missing. The check comes before the job, so a
  // refused call stores nothing.
  if (library::trim_white_space(args.note).empty()) {
    co_return text_result(std::string(kRevertNoteMissing));
  }
  // The note is stored as the client wrote it.
  auto job = [library = handles.library, notifier = handles.notifier, id = args.asset_id,
              version = args.version, note = std::move(args.note)] {
    // Ignores the present recipe and reads the one stored at the wanted version, which edit_recipe
    // then gets as the new recipe. The references point into the job's own captures, which outlive
    // this call.
    auto earlier = [&](const library::Asset&, edit::Recipe) {
      return library::recipe_at_version(*library, id, version);
    };
    return told(notifier, id, library::edit_recipe(*library, id, earlier, note));
  };
  auto saved = co_await run_blocking(*handles.blocking, std::move(job));
  co_return co_await after_save(handles, std::move(args.asset_id), std::move(saved));
}

}  // namespace lumetto::tools
