// The import pipeline every importer ends in: known files skipped or brought back from the
// trash, new ones prepared in parallel (facts, first preview, place in the data directory),
// then inserted in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/exif_summary.h"
#include "core/library/mapped_allocator.h"

namespace lumetto::video {
struct MediaInfo;
}

namespace lumetto::library {

struct ImportItem {
  std::string source_ref;  // with the source, the dedupe key
  std::filesystem::path path;
  std::optional<std::string> file_name;  // shown to the user; absent: the path's last component
  // A temporary copy made for this import: moved into originals/ when imported, deleted when
  // skipped or failed. Files not owned are referenced where they lie and never touched.
  bool owned = false;
};

// One entry of an ImportList, its texts kept in the list.
struct ImportItemView {
  std::string_view source_ref;
  std::string_view path;
  std::optional<std::string_view> file_name;
  bool owned = false;
  ImportItem item() const;
};

// Import items with their texts packed in one buffer: a folder of tens of thousands of files
// then holds little more than its paths' bytes until the import's one transaction, where each
// ImportItem's path also keeps a list of its parts.
class ImportList {
 public:
  ImportList() = default;
  // The importers of a few items at a time give them as values.
  ImportList(const std::vector<ImportItem>& items);
  ImportList(std::initializer_list<ImportItem> items);

  void add(const ImportItem& item);
  // A file referenced where it lies, not owned, without a file name.
  void add_file(std::string_view path, std::string_view source_ref);
  // Keeps the entries for which `keep` is true, in their order.
  void keep_if(const std::function<bool(const ImportItemView&)>& keep);
  // Gives back what growing left unused.
  void shrink_to_fit();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  ImportItemView operator[](std::size_t i) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Where the entry's texts start (its path, then its source_ref, then its file name), and
  // their sizes: kNone for a source_ref that is the path's text, or for no file name.
  struct Entry {
    std::size_t at = 0;
    std::uint32_t path = 0;
    std::uint32_t source_ref = kNone;
    std::uint32_t file_name = kNone;
    bool owned = false;
    std::size_t size() const {
      return path + (source_ref == kNone ? 0 : source_ref) + (file_name == kNone ? 0 : file_name);
    }
  };
  void append(std::string_view path, std::optional<std::string_view> source_ref,
              std::optional<std::string_view> file_name, bool owned);

  MappedString texts_;
  MappedVector<Entry> entries_;
};

struct PreparedImport {
  std::string id;
  std::filesystem::path path;  // originals/<id>.<extension> when owned, else the item's path
  Kind kind = Kind::photo;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string taken_at;
  exif::ExifSummary exif;
  std::optional<std::uint64_t> duration_ms;  // videos only
  std::optional<std::string> media_json;     // videos only
  std::optional<std::string> file_name;
};

struct ImportFailure {
  std::filesystem::path path;
  std::string message;  // the display text of the item's error
  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};

struct ImportReport {
  std::size_t imported = 0;  // new rows and assets brought back from the trash
  std::size_t skipped = 0;   // already in the library, repeated in the batch, or ignored
  std::vector<ImportFailure> failures;  // in input order
};

// Told (0, total) once the batch is matched, total counting the items to prepare (also when
// it is 0), then (done, total) from the worker that finished each of them, so `done` values
// may arrive out of order. Empty: no reports.
using ImportProgress = std::function<void(std::size_t done, std::size_t total)>;

// One item's failure never stops the batch; a failed restore, a database error or a failed
// commit does: the transaction rolls back and what was prepared for it is removed.
CoreResult<ImportReport> import_items(Library& library, Source source, const ImportList& items,
                                      const ImportProgress& progress = {});

// Prepares one new item: a new id, its facts, renders/<id>/v0_400.jpg (a video also its proxy
// frame and, when HDR, its SDR copy) and the original's place. A failure leaves no
// renders/<id>; an owned source is then the caller's to delete.
CoreResult<PreparedImport> prepare_import(const std::filesystem::path& library_root,
                                          const ImportItem& item);

// renders/<id>/v0_400.jpg: the picture fitted within 400 x 400 (smaller ones enlarged),
// bilinear, JPEG quality 82 without EXIF.
CoreResult<void> write_first_preview(const std::filesystem::path& library_root,
                                     const std::string& asset_id, const render::RgbImage& picture);

// Deletes renders/<id> and, when it lies directly inside originals/, the stored file.
// Errors are ignored; files outside the data directory are never touched.
void remove_asset_files(const std::filesystem::path& library_root, const PreparedImport& prepared);

// The stored facts of a video: one compact object, keys in their fixed order, a fps that is
// not finite written null.
std::string media_json(const video::MediaInfo& info);

}  // namespace lumetto::library
