#include "app/commands/library.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/assets.h"
#include "app/commands/json_job.h"
#include "base/json/write.h"
#include "core/library/json_text.h"
#include "mcp/selection.h"

namespace lumetto::commands {
namespace {

// {"picked":[...],"viewing":id or null}: the payload of "selection-changed" and the reply of
// get_selection.
std::string selection_json(const selection::Picked& picked) {
  nlohmann::json out = nlohmann::json::object();
  out["picked"] = picked.picked;
  out["viewing"] = picked.viewing ? nlohmann::json(*picked.viewing) : nlohmann::json();
  return json::to_text(out);
}

// About the text of one asset with camera facts, so a long list grows its reply once or twice.
constexpr std::size_t kAssetTextGuess = 512;

// Every live asset, newest first, written on the pool.
CoreResult<std::string> all_assets_json(library::Library& library) {
  auto assets = library::list_assets(library, {}, std::numeric_limits<std::uint32_t>::max(), 0);
  if (!assets) return fail(std::move(assets).error());
  std::string out;
  out.reserve(assets->size() * kAssetTextGuess + 2);
  out += '[';
  for (const library::Asset& asset : *assets) {
    if (out.size() > 1) out += ',';
    library::write_asset_json(out, asset);
  }
  out += ']';
  return out;
}

boost::asio::awaitable<Answer> list_assets(Call call) {
  auto job = [library = call.state->library] { return all_assets_json(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> get_asset(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = std::move(*id)] {
    return library::asset_where(*library, id, library::Where::live);
  };
  auto asset = co_await await_blocking_asset(*call.pool, std::move(job));
  if (!asset) co_return fail(std::move(asset).error());
  co_return json_reply(commands::asset_json(*asset));
}

// The event goes out before the stored selection changes; nothing is merged or sorted.
Answer set_selection(Call& call) {
  auto ids = strings_arg(call, "ids");
  if (!ids) return fail(std::move(ids).error());
  auto viewing = optional_string_arg(call, "viewing");
  if (!viewing) return fail(std::move(viewing).error());
  selection::Picked picked{std::move(*ids), std::move(*viewing)};
  call.app->emit("selection-changed", selection_json(picked));
  call.state->selection->set(std::move(picked));
  return null_reply();
}

Answer get_selection(Call& call) {
  return json_reply(selection_json(selection::snapshot(*call.state->selection)));
}

}  // namespace

void register_library(Registry& registry) {
  (void)registry.add("list_assets", &list_assets);
  (void)registry.add("get_asset", &get_asset);
  (void)registry.add("set_selection", &set_selection);
  (void)registry.add("get_selection", &get_selection);
}

}  // namespace lumetto::commands
