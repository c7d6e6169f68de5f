/*
 * Edits many assets in one call, either with one list of adjustments or with the look of another
 * asset, and answers with each asset's outcome and a picture of the first few that changed. Both
 * tools check their arguments, then run one job on the blocking pool that stores the versions and
 * tells the window of them. batch_result then builds the JSON and runs a second job for the
 * picture. An error that concerns the whole call comes back as text alone, while one asset's
 * failure is just an entry in the list. Once versions are stored, a failed picture no longer fails
 * the call.
 */
#include "mcp/tools/batch.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/edit/merge.h"
#include "core/edit/validate.h"
#include "core/library/albums.h"
#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/media/apply_ops.h"
#include "core/media/previews.h"
#include "core/library/text_util.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/notifier.h"
#include "mcp/tools/edit_tools.h"

namespace lumetto::tools {
namespace {

using edit::EditOp;
using nlohmann::json;

constexpr std::string_view kOneSource = "give either asset_ids or album, not both and not neither";
constexpr std::string_view kCopyNoteMissing =
    "note is required: say why these photos get the same look";
constexpr std::string_view kNoLook =
    "the source has no tone, color or detail adjustments, so there is no look to copy (copying "
    "would only remove the targets' own adjustments); to make them look like that unedited "
    "original, adjust them directly with apply_edits";
constexpr std::string_view kNoPicture = "The picture of the results could not be made: ";
// The sheet's grid has two columns and at most two rows, so a larger number would put pictures
// below the canvas.
constexpr std::size_t kShown = 4;
constexpr std::uint32_t kCanvasWidth = 1024;
// Two cells and the gap fill the width exactly: (1024 - 8) / 2 is 508, and 508 + 8 + 508 is 1024.
constexpr std::uint32_t kGap = 8;
constexpr std::uint8_t kBackground = 24;

// The tone, colour and detail kinds (exposure through grain) lead the list of kinds.
bool is_look_op(const EditOp& op) { return op.kind_index() <= EditOp(EditOp::Grain{}).kind_index(); }

using Items = std::vector<library::BatchResult>;

// Settles the ops, then the ids, then the limit, and only after that edits anything, so a call
// refused on these grounds leaves every asset as it was.
CoreResult<Items> batch_job(library::Library& library, const BatchEditArgs& args,
                            std::string_view note) {
  auto ops = ops_with_preset(args.preset, args.strength, args.ops);
  if (!ops) return fail(std::move(ops).error());
  // Only the check matters: a list the edit model refuses touches no asset.
  auto merged = recipe::merge_ops(edit::Recipe{}, *ops);
  if (!merged) return fail(std::move(merged).error());

  std::vector<std::string> ids = args.asset_ids;
  if (args.album) {
    auto album = library::find_album(library, *args.album);
    if (!album) return fail(std::move(album).error());
    library::AssetFilter filter;
    filter.album_id = album->id;
    // Asks for all members rather than one more than the limit, so the message below can name the
    // true number, such as 120.
    auto members = library::list_assets(library, filter, std::numeric_limits<std::uint32_t>::max(), 0);
    if (!members) return fail(std::move(members).error());
    ids.clear();
    for (const library::Asset& asset : *members) ids.push_back(asset.id);
  }
  // Stands after the album is resolved so that it covers both sources of ids.
  if (ids.size() > kBatchLimit) {
    return fail(error::InvalidEdit{std::to_string(ids.size()) +
                                   " photos is too many for one call; the limit is " +
                                   std::to_string(kBatchLimit) + ", so split them up"});
  }
  // The tool checks only that a preset was named, not that it yields ops. With none there is
  // nothing to store, and the answer has zero items and no picture.
  if (ops->empty()) return Items{};
  return library::apply_ops_to_many(library, ids, *ops, note);
}

// The target's own framing, timing and part edits, then the source's look.
CoreResult<edit::Recipe> with_look(const edit::Recipe& target, const std::vector<EditOp>& look) {
  // The target's own look ops are dropped, not merged: a target with an exposure and a crop that
  // receives a grain ends with the crop, then the grain. Every op is validated, the target's kept
  // ones too, and one refusal fails this target alone.
  edit::Recipe built;
  for (const EditOp& op : target.ops) {
    if (!is_look_op(op)) built.ops.push_back(op);
  }
  built.ops.insert(built.ops.end(), look.begin(), look.end());
  for (const EditOp& op : built.ops) {
    auto valid = recipe::validate_op(op);
    if (!valid) return fail(std::move(valid).error());
  }
  return built;
}

// The source is read once, before any target is written, so all targets get the same look even if
// the source is among them. A source that cannot be read or has no look fails the whole call;
// after that, each target's failure becomes its own item and the loop goes on.
CoreResult<Items> copy_job(library::Library& library, const CopyEditsArgs& args,
                           std::string_view note) {
  auto source = library::live_recipe(library, args.from_asset_id);
  if (!source) return fail(std::move(source).error());
  std::vector<EditOp> look;
  std::copy_if(source->ops.begin(), source->ops.end(), std::back_inserter(look), is_look_op);
  if (look.empty()) return fail(error::InvalidEdit{std::string(kNoLook)});
  Items items;
  for (const std::string& id : args.to_asset_ids) {
    auto change = [&look](const library::Asset&, edit::Recipe current) {
      return with_look(current, look);
    };
    items.push_back(library::batch_item_result(id, library::edit_recipe(library, id, change, note)));
  }
  return items;
}

json items_value(const Items& items, const std::vector<std::string>& shown) {
  json photos = json::array();
  std::size_t applied = 0;
  for (const library::BatchResult& item : items) {
    json entry = json::object();
    entry["asset_id"] = item.id;
    if (item.ok) {
      entry["version"] = item.version;
      ++applied;
    } else {
      entry["error"] = item.error.value_or("");
    }
    photos.push_back(std::move(entry));
  }
  json reply = json::object();
  reply["applied"] = applied;
  // Derived from the total, so applied and failed always add up to the number of photos: 50 items
  // with 47 applied leave 3.
  reply["failed"] = items.size() - applied;
  reply["photos"] = std::move(photos);
  reply["preview_shows"] = shown;
  return reply;
}

// A picture centred in its cell, at the canvas position of its top-left pixel.
struct Placed {
  render::RgbImage picture;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Clipping to the cell keeps the unsigned subtractions from wrapping. A 508 by 381 picture in the
// cell at 516, 0 lands at x 516 and y 63, half of the 127 spare rows rounded down.
Placed centred(render::RgbImage picture, std::uint32_t x0, std::uint32_t y0, std::uint32_t cell) {
  const std::uint32_t width = std::min(picture.width, cell);
  const std::uint32_t height = std::min(picture.height, cell);
  return Placed{std::move(picture), x0 + (cell - width) / 2, y0 + (cell - height) / 2, width,
                height};
}

}  // namespace

CoreResult<std::vector<std::uint8_t>> batch_sheet(library::Library& library,
                                                  std::span<const std::string> asset_ids) {
  const std::size_t n = asset_ids.size();
  const std::uint32_t cell = n == 1 ? kCanvasWidth : (kCanvasWidth - kGap) / 2;
  const std::uint32_t rows = n <= 2 ? 1 : 2;
  // Each row brings a gap and the last one is taken off: one picture gives 1024, two give 508,
  // three or more give 2 * 516 - 8 = 1024.
  const std::uint32_t height = rows * (cell + kGap) - kGap;
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < std::min(n, kShown); ++i) {
    auto jpeg = library::edited_preview(library, asset_ids[i], cell);
    // One preview that cannot be made or decoded fails the whole sheet.
    if (!jpeg) return fail(std::move(jpeg).error());
    auto picture = library::decode_preview(**jpeg);
    if (!picture) return fail(std::move(picture).error());
    placed.push_back(centred(std::move(*picture), static_cast<std::uint32_t>(i % 2) * (cell + kGap),
                             static_cast<std::uint32_t>(i / 2) * (cell + kGap), cell));
  }
  // The canvas is made one row at a time as the encoder asks for it.
  std::vector<std::uint8_t> line(3 * std::size_t{kCanvasWidth});
  // All rows share one buffer, so the returned pointer holds its row only until the next call. The
  // fill must come first, or pixels of the row before would remain in the gaps and margins.
  auto row = [&](std::uint32_t y) -> const std::uint8_t* {
    std::fill(line.begin(), line.end(), kBackground);
    for (const Placed& p : placed) {
      if (y < p.y || y >= p.y + p.height) continue;
      // Stays inside the buffer because width was clipped to the cell: at most 516 + 508 = 1024
      // pixels.
      std::copy_n(p.picture.row(y - p.y), 3 * std::size_t{p.width}, &line[3 * std::size_t{p.x}]);
    }
    return line.data();
  };
  return library::encode_jpeg_rows(kCanvasWidth, height, row, mcp_encode::kReplyJpegQuality);
}

// Each stored version is told to the window by the job itself.
CoreResult<Items> told(const std::shared_ptr<notifier::WindowNotifier>& notifier,
                       CoreResult<Items> items) {
  if (!items) return items;
  for (const library::BatchResult& item : *items) {
    if (item.ok) notifier::tell(notifier, notifier::AssetChanged{item.id, item.version});
  }
  return items;
}

// The handles are taken by reference and used by a coroutine, so the caller must keep them alive
// until it ends. Both tools do so by awaiting it while they still hold the call.
boost::asio::awaitable<ToolResult> batch_result(const server::Handles& handles, Items items) {
  std::vector<std::string> succeeded;
  for (const library::BatchResult& item : items) {
    if (item.ok) succeeded.push_back(item.id);
  }
  std::vector<std::string> shown(succeeded.begin(),
                                 succeeded.begin() + std::min(succeeded.size(), kShown));
  // Must come before shown is moved into the job. It also means preview_shows lists the ids even
  // when the picture then fails.
  ToolResult result = success_result(mcp_encode::reply_text(items_value(items, shown)));
  if (succeeded.empty()) co_return result;
  auto job = [library = handles.library, ids = std::move(shown)] {
    return batch_sheet(*library, ids);
  };
  auto sheet = co_await run_blocking(*handles.blocking, std::move(job));
  // The versions are stored and told: an error here would make the model edit them again.
  if (!sheet) {
    result.content.push_back(TextBlock{std::string(kNoPicture) + sheet.error()});
  } else {
    result.content.push_back(ImageBlock{std::string(sheet->begin(), sheet->end()), "image/jpeg"});
  }
  co_return result;
}

boost::asio::awaitable<CallAnswer> apply_edits_batch(ToolCall call, BatchEditArgs args) {
  const server::Handles& handles = call.server.handles();
  std::string note(library::trim_white_space(args.note));
  if (note.empty()) co_return text_result(std::string(kEditNoteMissing));
  if (args.ops.empty() && !args.preset) co_return text_result(std::string(kNothingToApply));
  // True when both or neither are given: no ids and no album compare true with true, ids and an
  // album false with false.
  if (args.asset_ids.empty() == !args.album) co_return text_result(std::string(kOneSource));
  // The note was copied out and all checks are done, so args can be moved. The job shares the
  // library and the notifier, and tells the window before the coroutine resumes.
  auto job = [library = handles.library, notifier = handles.notifier, args = std::move(args),
              note = std::move(note)] { return told(notifier, batch_job(*library, args, note)); };
  auto items = co_await run_blocking(*handles.blocking, std::move(job));
  if (!items) co_return text_result(std::move(items).error());
  co_return co_await batch_result(handles, std::move(*items));
}

boost::asio::awaitable<CallAnswer> copy_edits(ToolCall call, CopyEditsArgs args) {
  const server::Handles& handles = call.server.handles();
  std::string note(library::trim_white_space(args.note));
  if (note.empty()) co_return text_result(std::string(kCopyNoteMissing));
  // Here all ids are known at once, so the limit is checked before any work is queued. An id named
  // twice counts twice and is edited twice.
  if (args.to_asset_ids.empty() || args.to_asset_ids.size() > kBatchLimit) {
    co_return text_result("to_asset_ids needs 1 to " + std::to_string(kBatchLimit) +
                          " photo ids");
  }
  auto job = [library = handles.library, notifier = handles.notifier, args = std::move(args),
              note = std::move(note)] { return told(notifier, copy_job(*library, args, note)); };
  auto items = co_await run_blocking(*handles.blocking, std::move(job));
  if (!items) co_return text_result(std::move(items).error());
  co_return co_await batch_result(handles, std::move(*items));
}

}  // namespace lumetto::tools
