// The import pipeline every importer ends in: known files skipped or brought back from the
// trash, new ones prepared in parallel (facts, first preview, place in the data directory),
// then inserted in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/edit/render/picture.h"
#include "core/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/exif_summary.h"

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
CoreResult<ImportReport> import_items(Library& library, Source source,
                                      const std::vector<ImportItem>& items,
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
