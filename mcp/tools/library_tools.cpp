/*
 * Answers questions about the library's photos, the window's selection and the albums, and changes
 * albums. Every tool captures what it needs by value in a job, awaits it on the blocking pool and
 * turns the outcome into a reply. The read tools build their JSON inside the job, while the album
 * changes return a summary that album_reply formats. Album changes pass through told inside the
 * job, so the window hears of a change even before the reply is made.
 */
#include "mcp/tools/library_tools.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/library/assets.h"
#include "core/library/sql.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/notifier.h"
#include "mcp/selection.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// Used when the call names no limit; a given limit is clamped, not refused.
constexpr std::uint32_t kDefaultLimit = 20;
constexpr std::uint32_t kMaxLimit = 100;
constexpr std::string_view kNothingSelected =
    "Nothing is picked or open. Ask the user to pick photos in the gallery (⌘-click, or the "
    "고르기 button), or find them with list_photos.";
constexpr std::string_view kNoAssetIds = "asset_ids is empty: give at least one photo id";

// Live assets of the whole library, whatever a listing's filters.
CoreResult<std::int64_t> live_asset_count(library::Library& library) {
  // conn is held until the function returns. The statement is declared after it, so it is
  // destroyed first, while the connection is still held.
  auto conn = library.lock();
  auto query =
      library::Statement::prepare(conn.db(), "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL");
  if (!query) return fail(std::move(query).error());
  auto row = query->step();
  if (!row) return fail(std::move(row).error());
  // COUNT(*) yields one row even for an empty table, so a successful step is enough before reading
  // column 0.
  return query->integer(0);
}

// Keeps the order of the page, which is the listing's order.
json facts_list(const std::vector<library::Asset>& assets) {
  json list = json::array();
  for (const library::Asset& asset : assets) list.push_back(asset_facts(asset));
  return list;
}

// After a stored album change the window reloads its album views (told by the job), then the
// model reads the album; a failed change tells nobody.
CoreResult<library::AlbumSummary> told(const std::shared_ptr<notifier::WindowNotifier>& notifier,
                                       CoreResult<library::AlbumSummary> outcome) {
  // The notice carries no album id, so the same one serves for creating an album and for changing
  // its members.
  if (outcome) notifier::tell(notifier, notifier::AlbumsChanged{});
  return outcome;
}

// The album counterpart of json_reply: it takes the summary itself, so the tools that change
// albums need not build JSON in their jobs.
ToolResult album_reply(Result<library::AlbumSummary, std::string> outcome) {
  if (!outcome) return text_result(std::move(outcome).error());
  return success_result(mcp_encode::reply_text(tools::album_json(*outcome)));
}

using MemberChange = CoreResult<library::AlbumSummary> (*)(library::Library&, std::string_view,
                                                           const std::vector<std::string>&);

// add_to_album and remove_from_album: an empty list is refused before any job.
boost::asio::awaitable<CallAnswer> change_members(ToolCall call, AlbumPhotosArgs args,
                                                  MemberChange change) {
  const server::Handles& handles = call.server.handles();
  // This has to come before the job is built, because building it moves args away.
  if (args.asset_ids.empty()) co_return text_result(std::string(kNoAssetIds));
  // change is a plain function pointer, so the copy in the job needs nothing kept alive. The
  // library call and the notice run in the same job.
  auto job = [library = handles.library, notifier = handles.notifier, args = std::move(args),
              change] { return told(notifier, change(*library, args.album, args.asset_ids)); };
  co_return album_reply(co_await run_blocking(*handles.blocking, std::move(job)));
}

}  // namespace

json album_json(const library::AlbumSummary& album) {
  json out = json::object();
  out["count"] = album.count;
  // An album without a cover keeps the key, with null as its value.
  out["cover_asset_id"] = album.cover_asset_id ? json(*album.cover_asset_id) : json();
  out["created_at"] = album.created_at;
  out["id"] = album.id;
  out["name"] = album.name;
  return out;
}

boost::asio::awaitable<CallAnswer> list_photos(ToolCall call, ListPhotosArgs args) {
  const server::Handles& handles = call.server.handles();
  // A missing limit gives 20, 0 is raised to 1 and 500 is lowered to 100.
  const std::uint32_t limit = std::clamp(args.limit.value_or(kDefaultLimit), 1u, kMaxLimit);
  const std::uint32_t offset = args.offset.value_or(0);
  library::AssetFilter filter;
  // Translates the argument's own Kind into the library's. With no kind given the filter stays
  // unset and both kinds are listed.
  if (args.kind) filter.kind = *args.kind == Kind::Video ? library::Kind::video : library::Kind::photo;
  filter.edited_only = args.edited_only.value_or(false);
  filter.camera_only = args.camera_only.value_or(false);
  // The job is mutable because it writes the album's id into its own copy of the filter.
  auto job = [library = handles.library, album = std::move(args.album), filter, limit,
              offset]() mutable -> CoreResult<json> {
    // The client's album text is resolved to an id first, so an album that is not found ends the
    // call with an error and not with an empty page.
    if (album) {
      auto found = library::find_album(*library, *album);
      if (!found) return fail(std::move(found).error());
      filter.album_id = std::move(found->id);
    }
    // The total ignores the filter: with 200 live assets, 5 of them videos, a listing of videos
    // still reports 200.
    auto total = live_asset_count(*library);
    if (!total) return fail(std::move(total).error());
    auto page = library::list_assets(*library, filter, limit, offset);
    if (!page) return fail(std::move(page).error());
    json reply = json::object();
    reply["offset"] = offset;
    reply["photos"] = facts_list(*page);
    reply["total_in_library"] = *total;
    return reply;
  };
  co_return json_reply(co_await run_blocking(*handles.blocking, std::move(job)));
}

boost::asio::awaitable<CallAnswer> get_selection(ToolCall call) {
  const server::Handles& handles = call.server.handles();
  // Read once, before the job: a later pick is not this call's.
  selection::Picked picked = handles.selection ? selection::snapshot(*handles.selection)
                                               : selection::Picked{};
  // This job cannot fail, so it returns plain JSON and not a CoreResult.
  auto job = [library = handles.library, picked = std::move(picked)]() -> json {
    // Whatever cannot be read (gone, in the trash, a database failure) is left out.
    auto live = [&](const std::string& id) -> std::optional<library::Asset> {
      auto asset = library::asset_where(*library, id, library::Where::live);
      if (!asset) return std::nullopt;
      return std::move(*asset);
    };
    json found = json::array();
    // Keeps the order of the picks. The result may be shorter than the selection, as ids that
    // cannot be read are skipped.
    for (const std::string& id : picked.picked) {
      if (auto asset = live(id)) found.push_back(asset_facts(*asset));
    }
    std::optional<library::Asset> viewing;
    if (picked.viewing) viewing = live(*picked.viewing);
    json reply = json::object();
    // The hint depends on what could be read, not on what was picked: if each picked id is in the
    // trash and nothing is open, it is still given. It must be set before found is moved out on
    // the next line.
    reply["hint"] = found.empty() && !viewing ? json(kNothingSelected) : json();
    reply["picked"] = std::move(found);
    reply["viewing"] = viewing ? asset_facts(*viewing) : json();
    return reply;
  };
  co_return json_reply(co_await run_blocking(*handles.blocking, std::move(job)));
}

boost::asio::awaitable<CallAnswer> list_albums(ToolCall call) {
  const server::Handles& handles = call.server.handles();
  // A library without albums answers with an empty array, not an error.
  auto job = [library = handles.library]() -> CoreResult<json> {
    auto albums = library::list_albums(*library);
    if (!albums) return fail(std::move(albums).error());
    json list = json::array();
    for (const library::AlbumSummary& album : *albums) list.push_back(tools::album_json(album));
    json reply = json::object();
    reply["albums"] = std::move(list);
    return reply;
  };
  co_return json_reply(co_await run_blocking(*handles.blocking, std::move(job)));
}

boost::asio::awaitable<CallAnswer> create_album(ToolCall call, CreateAlbumArgs args) {
  const server::Handles& handles = call.server.handles();
  // The name goes to the library as the client gave it; whatever it refuses comes back as the
  // error text.
  auto job = [library = handles.library, notifier = handles.notifier, name = std::move(args.name)] {
    return told(notifier, library::create_album(*library, name));
  };
  co_return album_reply(co_await run_blocking(*handles.blocking, std::move(job)));
}

boost::asio::awaitable<CallAnswer> add_to_album(ToolCall call, AlbumPhotosArgs args) {
  // Naming the function as a MemberChange is the only difference from remove_from_album; the
  // check, job and reply are shared.
  return change_members(std::move(call), std::move(args), &library::add_to_album);
}

boost::asio::awaitable<CallAnswer> remove_from_album(ToolCall call, AlbumPhotosArgs args) {
  return change_members(std::move(call), std::move(args), &library::remove_from_album);
}

}  // namespace lumetto::tools
