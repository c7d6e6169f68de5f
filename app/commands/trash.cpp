/*
 * Moves assets to the trash, lists them there, restores them and purges them for good. Each
 * handler is a coroutine that reads its arguments, hands the library work to the blocking pool as
 * a job and waits for the result. A bad argument or a failed job ends the command with that error.
 * After a success, the handlers that can change the library emit the change event and then answer;
 * the listing only answers.
 */
#include "app/commands/trash.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/assets.h"
#include "app/commands/json_job.h"
#include "core/library/trash.h"

namespace lumetto::commands {
namespace {

// Sent only after the library work succeeded, before the command answers.
void library_changed(Call& call) { call.app->emit("library-changed", "null"); }

// A blocking job carries a value: a change that has none gives true.
CoreResult<bool> changed(CoreResult<void> done) {
  // The value is never false: failure travels as the error, so callers test only whether there is
  // a result.
  if (!done) return fail(std::move(done).error());
  return true;
}

boost::asio::awaitable<Answer> delete_asset(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // The job owns its id and its own copy of the library pointer, so it refers to nothing in the
  // coroutine while it runs on the pool.
  auto job = [library = call.state->library, id = std::move(*id)] {
    return changed(library::move_to_trash(*library, id));
  };
  auto moved = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!moved) co_return fail(std::move(moved).error());
  library_changed(call);
  co_return null_reply();
}

// An id that cannot be moved only lowers the count.
std::size_t move_each_to_trash(library::Library& library, const std::vector<std::string>& ids) {
  std::size_t moved = 0;
  for (const std::string& id : ids) {
    // The error itself is dropped: three ids with one refused give 2, and an empty list gives 0.
    if (library::move_to_trash(library, id)) ++moved;
  }
  return moved;
}

boost::asio::awaitable<Answer> delete_assets(Call call) {
  auto ids = strings_arg(call, "ids");
  if (!ids) co_return fail(std::move(ids).error());
  auto job = [library = call.state->library, ids = std::move(*ids)] {
    return move_each_to_trash(*library, ids);
  };
  auto moved = co_await tools::run_blocking(*call.pool, std::move(job));
  // Refused ids never lead here, since the job returns a bare count; only a failure of the
  // blocking run itself does.
  if (!moved) co_return fail(std::move(moved).error());
  // Sent whatever the count, even when nothing was moved.
  library_changed(call);
  co_return json_reply(nlohmann::json(*moved));
}

CoreResult<std::string> trash_json(library::Library& library) {
  auto entries = library::list_trashed(library);
  if (!entries) return fail(std::move(entries).error());
  // Starting from an explicit array makes an empty trash answer "[]"; a default-constructed value
  // would dump as "null".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const library::TrashedAsset& entry : *entries) list.push_back(library::trashed_json(entry));
  return list.dump();
}

boost::asio::awaitable<Answer> deleted_assets(Call call) {
  // The list is turned into text inside the job, so that work stays on the pool too.
  auto job = [library = call.state->library] { return trash_json(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

// A live asset stays as it is and is answered like a restored one.
CoreResult<library::Asset> restore(library::Library& library, const std::string& id) {
  auto restored = library::restore_from_trash(library, id);
  // Only AssetNotFound leads to the second lookup, among live assets; any other error is returned
  // as it came. An id that is not live either gets the result of asset_where.
  if (restored || !restored.error().is<error::AssetNotFound>()) return restored;
  return library::asset_where(library, id, library::Where::live);
}

boost::asio::awaitable<Answer> restore_asset(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)] { return restore(*library, id); };
  auto asset = co_await await_blocking_asset(*call.pool, std::move(job));
  if (!asset) co_return fail(std::move(asset).error());
  // Also sent when the asset was already live and nothing moved.
  library_changed(call);
  co_return json_reply(commands::asset_json(*asset));
}

boost::asio::awaitable<Answer> purge_asset(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)] {
    return changed(library::purge_asset(*library, id));
  };
  auto purged = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!purged) co_return fail(std::move(purged).error());
  library_changed(call);
  co_return null_reply();
}

// The first failed purge ends the run; what was purged before it stays purged.
boost::asio::awaitable<Answer> empty_trash(Call call) {
  auto job = [library = call.state->library] {
    return library::purge_deleted(*library, std::nullopt);
  };
  auto purged = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!purged) co_return fail(std::move(purged).error());
  library_changed(call);
  co_return json_reply(nlohmann::json(*purged));
}

}  // namespace

// The results of add are dropped here; a caller learns of a failed registration from
// registry.failure(), as Harness::run does.
void register_trash(Registry& registry) {
  (void)registry.add("delete_asset", &delete_asset);
  (void)registry.add("delete_assets", &delete_assets);
  (void)registry.add("deleted_assets", &deleted_assets);
  (void)registry.add("restore_asset", &restore_asset);
  (void)registry.add("purge_asset", &purge_asset);
  (void)registry.add("empty_trash", &empty_trash);
}

}  // namespace lumetto::commands
