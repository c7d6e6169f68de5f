/*
 * Stores each edit of an asset as a new row of `edits` and reads the newest one back. An edit
 * holds the asset's edit lock while the live asset and its latest recipe are read, the caller's
 * change makes the next recipe, and a transaction stores it under the next number. Only after the
 * commit are outdated previews and unreferenced patches deleted from the asset's own folders.
 * Errors met while pruning are dropped, because the version is already stored by then.
 */
#include "core/library/versions.h"

#include <set>
#include <system_error>
#include <vector>

#include "core/edit/recipe_reader.h"
#include "core/edit/recipe_writer.h"
#include "core/library/render_files.h"
#include "core/library/sql.h"
#include "core/library/trash.h"

namespace lumetto::library {
namespace fs = std::filesystem;
namespace {

// The asset's own folder inside `parent`, or nothing when the id would leave it.
std::optional<fs::path> asset_folder(const fs::path& parent, std::string_view asset_id) {
  // An absolute id would replace `parent` in this join and ".." would climb out of it, so the
  // result is checked before use.
  fs::path folder = parent / fs::path(std::string(asset_id));
  if (!is_direct_child(folder, parent)) return std::nullopt;
  return folder;
}

// Removes a file of an asset folder; folders inside it are left alone.
void remove_file(const fs::directory_entry& entry) {
  std::error_code ec;
  // is_directory follows links, so a link to a folder is told apart here; fs::remove then takes
  // the link itself and not its target.
  if (entry.is_directory(ec) && !entry.is_symlink(ec)) return;
  fs::remove(entry.path(), ec);
}

// Whether the file was last changed more than `age` ago; false when that cannot be told
// (no time, or a time in the future).
bool older_than(const fs::directory_entry& entry, std::chrono::seconds age) {
  std::error_code ec;
  auto modified = entry.last_write_time(ec);
  if (ec) return false;
  auto now = fs::file_time_type::clock::now();
  if (modified > now) return false;
  return now - modified > age;
}

// MAX over no rows is NULL, which COALESCE turns into 0, so the first version is 1. With versions
// 2 to 6 stored the next is 7; gaps are not filled. The number holds only while the caller's write
// transaction is open.
CoreResult<std::uint32_t> next_version(const LockedConnection& conn, std::string_view asset_id) {
  auto next = Statement::prepare(
      conn.db(), "SELECT COALESCE(MAX(version), 0) + 1 FROM edits WHERE asset_id = ?1");
  if (!next) return fail(std::move(next).error());
  next->bind(1, asset_id);
  auto row = next->step();
  if (!row) return fail(std::move(row).error());
  return next->u32(0);
}

}  // namespace

CoreResult<edit::Recipe> parse_recipe(std::string_view text) {
  auto recipe = recipe::recipe_from_json(text);
  if (!recipe) return fail(JsonError{recipe.error().text()});
  return std::move(*recipe);
}

CoreResult<edit::Recipe> latest_recipe(Library& library, std::string_view asset_id) {
  // Declared outside the block so that the text outlives the connection lock and is parsed without
  // holding it.
  std::optional<std::string> text;
  {
    auto conn = library.lock();
    auto query = Statement::prepare(
        conn.db(),
        "SELECT recipe_json FROM edits WHERE asset_id = ?1 ORDER BY version DESC LIMIT 1");
    if (!query) return fail(std::move(query).error());
    query->bind(1, asset_id);
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (*row) {
      auto stored = query->text(0);
      if (!stored) return fail(std::move(stored).error());
      text = std::move(*stored);
    }
  }
  // No saved version is not an error: the asset is simply unedited.
  if (!text) return edit::Recipe{};
  return parse_recipe(*text);
}

CoreResult<edit::Recipe> live_recipe(Library& library, std::string_view asset_id) {
  auto asset = asset_where(library, asset_id, Where::live);
  // The asset itself is not used; the lookup is here for its failure.
  if (!asset) return fail(std::move(asset).error());
  return latest_recipe(library, asset_id);
}

CoreResult<SavedVersion> save_version(Library& library, std::string_view asset_id,
                                      edit::Recipe recipe, std::string_view note) {
  std::uint32_t version = 0;
  {
    auto conn = library.lock();
    // The number is read and used under one write lock, so another process saving the same
    // asset waits instead of taking the same number.
    auto transaction = Transaction::begin(conn.db());
    if (!transaction) return fail(std::move(transaction).error());
    auto number = next_version(conn, asset_id);
    if (!number) return fail(std::move(number).error());
    version = *number;
    std::string text = recipe::recipe_to_json(recipe);
    auto insert = Statement::prepare(conn.db(),
                                     "INSERT INTO edits (asset_id, version, recipe_json, note, "
                                     "created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return fail(std::move(insert).error());
    insert->bind(1, asset_id).bind(2, std::int64_t{version}).bind(3, text).bind(4, note);
    insert->bind(5, library.now_text());
    LUMETTO_TRY(insert->run());
    LUMETTO_TRY(transaction->commit());
  }
  // Reached only after the commit, so a failed save deletes no files. The block above has also
  // ended, which gives the connection back before prune_patches locks it again.
  prune_renders(library, asset_id, version);
  prune_patches(library, asset_id);
  return SavedVersion{std::move(recipe), version};
}

CoreResult<SavedVersion> edit_recipe(Library& library, std::string_view asset_id,
                                     const RecipeChange& change, std::string_view note) {
  // Taken before the recipe is read and held until the save is done. save_version does not take
  // this lock itself, so a caller that builds on a recipe it read earlier has to come through
  // here.
  auto lock = library.lock_edit(asset_id);
  auto asset = asset_where(library, asset_id, Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto current = latest_recipe(library, asset_id);
  if (!current) return fail(std::move(current).error());
  // latest_recipe has let go of the connection by now, so `change` can query the library.
  auto next = change(*asset, std::move(*current));
  if (!next) return fail(std::move(next).error());
  return save_version(library, asset_id, std::move(*next), note);
}

void prune_renders(const Library& library, std::string_view asset_id, std::uint32_t version) {
  auto folder = asset_folder(library.renders_dir(), asset_id);
  if (!folder) return;
  // Saving version 5 keeps the previews of 0, 4 and 5. The test for 0 stops the subtraction from
  // wrapping around to the largest number.
  std::uint32_t previous = version == 0 ? 0 : version - 1;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  // A folder that cannot be opened sets `ec` and the loop never starts; an error on the way ends
  // it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (error::lossy_utf8(name) != name) name.clear();  // such a name matches no cache file
    if (!is_disposable_render(name)) continue;
    auto of = render_version_of(name);
    // A name without a readable version number is kept.
    if (!of || *of == 0 || *of == previous || *of == version) continue;
    remove_file(*it);
  }
}

void prune_patches(Library& library, std::string_view asset_id) {
  auto folder = asset_folder(library.patches_dir(), asset_id);
  if (!folder) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return;  // usually: the asset has no patches

  std::vector<std::string> texts;
  {
    auto conn = library.lock();
    // Reads all versions and not just the newest, since an older recipe may still name a patch
    // that the newest no longer has.
    auto query = Statement::prepare(conn.db(), "SELECT recipe_json FROM edits WHERE asset_id = ?1");
    if (!query) return;
    query->bind(1, asset_id);
    while (true) {
      auto row = query->step();
      // A failed read must not look like the end of the rows: the patches of the rows not read
      // would count as unreferenced.
      if (!row) return;
      if (!*row) break;
      auto text = query->text(0);
      if (!text) return;
      texts.push_back(std::move(*text));
    }
  }
  // A patch is only deleted on complete knowledge of what every version refers to.
  std::set<std::string, std::less<>> referenced;
  for (const std::string& text : texts) {
    auto recipe = recipe::recipe_from_json(text);
    if (!recipe) return;
    for (const edit::EditOp& op : recipe->ops) {
      if (const auto* erase = op.get_if<edit::EditOp::Erase>()) {
        for (const edit::ErasePatch& patch : erase->patches) referenced.insert(patch.file);
      }
    }
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = error::lossy_utf8(it->path().filename().native());
    // Both conditions must hold: an unreferenced patch of 23 hours stays, one of 24 hours and a
    // minute goes, and a referenced one stays at any age.
    if (referenced.contains(name) || !older_than(*it, kPatchKeepTime)) continue;
    remove_file(*it);
  }
}

BatchResult batch_item_result(std::string_view asset_id, CoreResult<SavedVersion> outcome) {
  if (outcome) return BatchResult{std::string(asset_id), true, outcome->version, std::nullopt};
  return BatchResult{std::string(asset_id), false, 0, error::core_error_text(outcome.error())};
}

}  // namespace lumetto::library
