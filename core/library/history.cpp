/*
 * Reads an asset's saved recipes from the edits table and derives what changed between them. Each
 * public reader first checks that the asset is live, so a trashed photo gives an error even where
 * no stored version is needed. recipe_at_version and edit_history copy the rows out in a block
 * that holds the connection and parse the JSON after that block has ended. Every failure is handed
 * to the caller, and no partial result is returned.
 */
#include "core/library/history.h"

#include <optional>
#include <tuple>

#include "base/json/write.h"
#include "core/edit/merge.h"
#include "core/edit/recipe_reader.h"
#include "core/edit/recipe_writer.h"
#include "core/library/assets.h"
#include "core/library/sql.h"
#include "core/library/versions.h"

namespace lumetto::library {
namespace {

// Only the error matters here; the asset that was found is dropped.
CoreResult<void> check_live(Library& library, std::string_view asset_id) {
  auto asset = asset_where(library, asset_id, Where::live);
  if (!asset) return fail(std::move(asset).error());
  return {};
}

// An empty list is written as [], so the keys in the entry's JSON always have an array.
void write_ops(std::string& out, const std::vector<edit::EditOp>& ops) {
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ',';
    recipe::write_op(out, ops[i]);
  }
  out += ']';
}

}  // namespace

CoreResult<edit::Recipe> recipe_at_version(Library& library, std::string_view asset_id,
                                           std::uint32_t version) {
  LUMETTO_TRY(check_live(library, asset_id));
  // Version 0 has no row to look up, so it is answered before the query but after the live check.
  if (version == 0) return edit::Recipe{};
  std::string text;
  {
    auto conn = library.lock();
    auto query = Statement::prepare(
        conn.db(), "SELECT recipe_json FROM edits WHERE asset_id = ?1 AND version = ?2");
    if (!query) return fail(std::move(query).error());
    query->bind(1, asset_id).bind(2, std::int64_t{version});
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    // Two separate outcomes: an error in row means the step failed, while a false value means that
    // no such version is stored.
    if (!*row) {
      return fail(error::InvalidEdit{"this photo has no version " + std::to_string(version) +
                                     "; see its edit history"});
    }
    auto stored = query->text(0);
    if (!stored) return fail(std::move(stored).error());
    text = std::move(*stored);
  }
  return parse_recipe(text);
}

// Compares each version with the one before it. If version 1 has exposure 1 and contrast 10, and
// version 2 has exposure 1 and contrast 20, the second entry has contrast 20 in set and nothing in
// removed, because contrast is still present with a new value.
CoreResult<std::vector<HistoryEntry>> edit_history(Library& library, std::string_view asset_id) {
  LUMETTO_TRY(check_live(library, asset_id));
  struct Row {
    std::uint32_t version;
    std::string recipe_json, note, created_at;
  };
  std::vector<Row> rows;
  {
    auto conn = library.lock();
    auto query = Statement::prepare(conn.db(),
                                    "SELECT version, recipe_json, note, created_at FROM edits\n"
                                    "                 WHERE asset_id = ?1 ORDER BY version");
    if (!query) return fail(std::move(query).error());
    query->bind(1, asset_id);
    while (true) {
      auto row = query->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto version = query->u32(0);
      if (!version) return fail(std::move(version).error());
      auto recipe_json = query->text(1);
      if (!recipe_json) return fail(std::move(recipe_json).error());
      auto note = query->text(2);
      if (!note) return fail(std::move(note).error());
      auto created_at = query->text(3);
      if (!created_at) return fail(std::move(created_at).error());
      rows.push_back(
          Row{*version, std::move(*recipe_json), std::move(*note), std::move(*created_at)});
    }
  }

  std::vector<HistoryEntry> history;
  // Starts empty, so all operations of the first stored version count as set.
  edit::Recipe previous;
  for (Row& row : rows) {
    auto recipe = parse_recipe(row.recipe_json);
    if (!recipe) return fail(std::move(recipe).error());
    HistoryEntry entry{row.version, std::move(row.note), std::move(row.created_at), {}, {}, false};
    for (const edit::EditOp& op : recipe->ops) {
      // An equal operation at any position counts as unchanged, so a new order alone puts nothing
      // in set.
      bool unchanged = false;
      for (const edit::EditOp& before : previous.ops)
        unchanged = unchanged || recipe::op_eq(op, before);
      if (!unchanged) entry.set.push_back(op);
    }
    // The position starts again at 0 for each pair of versions and is handed to next_unmatched_op,
    // whose empty result ends the loop.
    std::size_t position = 0;
    while (auto gone = recipe::next_unmatched_op(previous, position, *recipe)) {
      entry.removed.push_back(std::move(*gone));
    }
    history.push_back(std::move(entry));
    // Must come after both comparisons, which still need the older recipe. The entry holds copies
    // of the set operations, so moving the recipe doesn't disturb it.
    previous = std::move(*recipe);
  }
  // Rows are ordered by version, so the last entry is the highest one. The check is needed because
  // back() on an empty vector is undefined.
  if (!history.empty()) history.back().current = true;
  return history;
}

// Later text operations are ignored, and a recipe without one gives an empty list, not an error.
CoreResult<std::vector<edit::TextItem>> current_text_items(Library& library,
                                                           std::string_view asset_id) {
  LUMETTO_TRY(check_live(library, asset_id));
  auto recipe = latest_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  for (const edit::EditOp& op : recipe->ops) {
    if (const auto* text = op.get_if<edit::EditOp::Text>()) return text->items;
  }
  return std::vector<edit::TextItem>{};
}

// The key order is fixed by hand, and a test compares the whole text. The note and the time go
// through write_string, which makes them valid JSON strings.
std::string history_entry_json(const HistoryEntry& entry) {
  std::string out = "{\"version\":";
  json::write_uint(out, entry.version);
  out += ",\"note\":";
  json::write_string(out, entry.note);
  out += ",\"created_at\":";
  json::write_string(out, entry.created_at);
  out += ",\"set\":";
  write_ops(out, entry.set);
  out += ",\"removed\":";
  write_ops(out, entry.removed);
  out += entry.current ? ",\"current\":true}" : ",\"current\":false}";
  return out;
}

}  // namespace lumetto::library
