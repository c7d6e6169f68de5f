#include "core/media/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/edit/render/parallel.h"
#include "core/edit/render/resample.h"
#include "core/library/exif.h"
#include "core/library/jpeg_encode.h"
#include "core/media/import_steps.h"
#include "core/library/photo_loader.h"
#include "core/library/sql.h"
#include "core/library/stored_file.h"
#include "core/library/text_util.h"
#include "core/library/trash.h"
#include "core/library/uuid.h"
#include "core/video/frames.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFirstPreviewSide = 400;
constexpr int kFirstPreviewQuality = 82;

constexpr std::uint16_t kMake = 0x010F;
constexpr std::uint16_t kModel = 0x0110;
constexpr std::uint16_t kDateTime = 0x0132;
constexpr std::uint16_t kExposureTime = 0x829A;
constexpr std::uint16_t kFNumber = 0x829D;
constexpr std::uint16_t kIso = 0x8827;
constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kFocalLength = 0x920A;
constexpr std::uint16_t kFocalLength35mm = 0xA405;
constexpr std::uint16_t kLensModel = 0xA434;

constexpr const char* kInsert =
    "INSERT OR IGNORE INTO assets\n"
    "                         (id, source, source_ref, path, kind, width, height, taken_at, "
    "exif_json, imported_at,\n"
    "                          file_name, duration_ms, media_json)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?11, ?5, ?6, ?7, ?8, ?9, ?10, ?12, ?13)";

// An ASCII field's first string as text, trimmed; empty counts as absent.
std::optional<std::string> text_field(const std::vector<exif::Field>& fields, std::uint16_t tag) {
  const exif::Field* field = exif::find(fields, tag);
  if (!field) return std::nullopt;
  auto raw = exif::first_string(*field);
  if (!raw) return std::nullopt;
  std::string text(trim_white_space(error::lossy_utf8(*raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<double> rational_field(const std::vector<exif::Field>& fields, std::uint16_t tag,
                                     exif::ByteOrder order) {
  const exif::Field* field = exif::find(fields, tag);
  if (!field) return std::nullopt;
  auto value = exif::first_rational(*field, order);
  if (!value) return std::nullopt;
  return static_cast<double>(value->numerator) / static_cast<double>(value->denominator);
}

std::optional<std::uint32_t> unsigned_field(const std::vector<exif::Field>& fields,
                                            std::uint16_t tag, exif::ByteOrder order) {
  const exif::Field* field = exif::find(fields, tag);
  return field ? exif::first_unsigned(*field, order) : std::nullopt;
}

// The shortest plain digits that read back as the same value: 2, 2.5, 30.
std::string plain_number(double value) {
  char buffer[400];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, done.ptr);
}

// "1/250" below a second, "1.3" or "30" from a second on.
std::optional<std::string> shutter_text(const exif::Rational& time) {
  if (time.numerator == 0 || time.denominator == 0) return std::nullopt;
  const double n = static_cast<double>(time.numerator);
  const double d = static_cast<double>(time.denominator);
  if (n < d) return "1/" + plain_number(std::round(d / n));
  return plain_number(std::round(n / d * 10) / 10);
}

// "2024:05:01 12:34:56" as "2024-05-01 12:34:56"; nothing without a space.
std::optional<std::string> exif_time(const std::string& text) {
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string date = text.substr(0, space);
  std::replace(date.begin(), date.end(), ':', '-');
  return date + " " + text.substr(space + 1);
}

exif::ExifSummary shooting_facts(const fs::path& path) {
  exif::ExifSummary facts;
  auto block = exif::read_file_block(path);
  if (!block) return facts;
  auto fields = exif::read_fields(*block);
  if (!fields) return facts;
  const exif::ByteOrder order = fields->order;
  auto make = text_field(fields->primary, kMake);
  auto model = text_field(fields->primary, kModel);
  if (make && model) {
    facts.camera = model->starts_with(*make) ? *model : *make + " " + *model;
  } else {
    facts.camera = make ? make : model;
  }
  facts.lens = text_field(fields->exif, kLensModel);
  facts.focal_length_mm = rational_field(fields->exif, kFocalLength, order);
  facts.focal_length_35mm = unsigned_field(fields->exif, kFocalLength35mm, order);
  facts.aperture = rational_field(fields->exif, kFNumber, order);
  facts.iso = unsigned_field(fields->exif, kIso, order);
  if (const exif::Field* field = exif::find(fields->exif, kExposureTime)) {
    if (auto time = exif::first_rational(*field, order)) facts.shutter = shutter_text(*time);
  }
  const exif::Field* when = exif::find(fields->exif, kDateTimeOriginal);
  if (!when) when = exif::find(fields->primary, kDateTime);
  if (when) {
    if (auto text = exif::first_string(*when)) facts.taken_at = exif_time(error::lossy_utf8(*text));
  }
  return facts;
}

// The first preview of a photo of width x height, from a picture of it that may be smaller (a
// reduced decode) but never smaller than the preview.
CoreResult<void> store_first_preview(const fs::path& library_root, const std::string& asset_id,
                                     const render::RgbImage& picture, std::uint32_t width,
                                     std::uint32_t height) {
  if (picture.empty() || width == 0 || height == 0) {
    return fail(ImageError{"the picture has no pixels"});
  }
  const double scale =
      std::min(double{kFirstPreviewSide} / width, double{kFirstPreviewSide} / height);
  auto side = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max(std::round(n * scale), 1.0));
  };
  const render::RgbImage preview =
      render::resize(picture, side(width), side(height), render::Filter::triangle);
  const fs::path folder = detail::render_folder(library_root, asset_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  return detail::store_jpeg(folder / "v0_400.jpg", preview, kFirstPreviewQuality);
}

CoreResult<PreparedImport> prepare_photo(const fs::path& root, const ImportItem& item,
                                         std::string id) {
  PreparedImport prepared;
  {
    auto photo = image_io::load_photo_within(item.path, kFirstPreviewSide);
    if (!photo) return fail(std::move(photo).error());
    prepared.width = photo->width;
    prepared.height = photo->height;
    prepared.exif = shooting_facts(item.path);
    LUMETTO_TRY(store_first_preview(root, id, image_io::to_rgb(std::move(photo->image)),
                                    photo->width, photo->height));
  }
  prepared.taken_at =
      prepared.exif.taken_at ? *prepared.exif.taken_at : detail::modified_or_now(item.path);
  auto placed = detail::place_original(root, item, id);
  if (!placed) return fail(std::move(placed).error());
  prepared.id = std::move(id);
  prepared.path = *std::move(placed);
  prepared.kind = Kind::photo;
  prepared.file_name = item.file_name;
  return prepared;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

struct Known {
  std::string id;
  bool trashed = false;
};

CoreResult<std::map<std::string, Known, std::less<>>> known_references(Library& library,
                                                                       Source source) {
  auto conn = library.lock();
  auto query = Statement::prepare(
      conn.db(), "SELECT source_ref, id, deleted_at IS NOT NULL FROM assets WHERE source = ?1");
  if (!query) return fail(std::move(query).error());
  query->bind(1, source_text(source));
  std::map<std::string, Known, std::less<>> known;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto ref = query->text(0);
    if (!ref) return fail(std::move(ref).error());
    auto id = query->text(1);
    if (!id) return fail(std::move(id).error());
    auto trashed = query->integer(2);
    if (!trashed) return fail(std::move(trashed).error());
    known[*std::move(ref)] = Known{*std::move(id), *trashed != 0};
  }
  return known;
}

std::int64_t clamped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

// What the transaction binds of one prepared item, made by the worker that prepared it, so
// that a batch of thousands keeps a few short texts per item rather than whole preparations.
struct PreparedRow {
  std::optional<std::string> error;  // the failure's display text; the rest is then unset
  std::string id;
  std::optional<fs::path> stored_path;  // none: the item's own path
  std::string taken_at;
  std::string exif_json;
  std::optional<std::string> media_json;
  std::optional<std::uint64_t> duration_ms;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Kind kind = Kind::photo;
};

PreparedRow row_of(const ImportItem& item, CoreResult<PreparedImport> result) {
  PreparedRow row;
  if (!result) {
    row.error = error::core_error_text(result.error());
    return row;
  }
  PreparedImport& prepared = *result;
  row.id = std::move(prepared.id);
  if (prepared.path.native() != item.path.native()) row.stored_path = std::move(prepared.path);
  row.taken_at = std::move(prepared.taken_at);
  row.exif_json = exif::summary_json(prepared.exif).dump();
  row.exif_json.shrink_to_fit();  // the dump grows by doubling
  row.media_json = std::move(prepared.media_json);
  row.duration_ms = prepared.duration_ms;
  row.width = prepared.width;
  row.height = prepared.height;
  row.kind = prepared.kind;
  return row;
}

void remove_row_files(const fs::path& library_root, const ImportItem& item,
                      const PreparedRow& row) {
  PreparedImport prepared;
  prepared.id = row.id;
  prepared.path = row.stored_path.value_or(item.path);
  remove_asset_files(library_root, prepared);
}

// One transaction over the prepared rows, in input order.
CoreResult<void> insert_prepared(Library& library, Source source,
                                 const std::vector<const ImportItem*>& items,
                                 const std::vector<PreparedRow>& rows, ImportReport& report) {
  auto conn = library.lock();
  auto transaction = Transaction::begin(conn.db());
  if (!transaction) return fail(std::move(transaction).error());
  auto insert = Statement::prepare(conn.db(), kInsert);
  if (!insert) return fail(std::move(insert).error());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ImportItem& item = *items[i];
    const PreparedRow& row = rows[i];
    if (row.error) {
      if (item.owned) remove_quietly(item.path);
      report.failures.push_back({item.path, *row.error});
      continue;
    }
    const fs::path& stored = row.stored_path ? *row.stored_path : item.path;
    const std::string path_text = error::lossy_utf8(stored.native());
    const std::string imported_at = library.now_text();
    insert->reset();
    insert->bind(1, row.id)
        .bind(2, source_text(source))
        .bind(3, item.source_ref)
        .bind(4, path_text)
        .bind(5, std::int64_t{row.width})
        .bind(6, std::int64_t{row.height})
        .bind(7, row.taken_at)
        .bind(8, row.exif_json)
        .bind(9, imported_at)
        .bind_optional(10, item.file_name)
        .bind(11, kind_text(row.kind))
        .bind_optional(13, row.media_json);
    if (row.duration_ms) {
      insert->bind(12, clamped(*row.duration_ms));
    } else {
      insert->bind_null(12);
    }
    LUMETTO_TRY(insert->run());
    if (insert->changes() == 1) {
      ++report.imported;
    } else {
      remove_row_files(library.root(), item, row);
      ++report.skipped;
    }
  }
  LUMETTO_TRY(transaction->commit());
  // The planner's statistics follow the table as it grows; a failure here changes no row.
  (void)exec(conn.db(), "PRAGMA optimize");
  return {};
}

}  // namespace

namespace detail {

fs::path render_folder(const fs::path& library_root, const std::string& asset_id) {
  return library_root / "renders" / asset_id;
}

CoreResult<void> store_jpeg(const fs::path& path, const render::RgbImage& picture, int quality) {
  auto jpeg = encode_jpeg(picture, quality);
  if (!jpeg) return fail(std::move(jpeg).error());
  return write_file_replacing(path, *jpeg);
}

std::string modified_or_now(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return timestamp_text(std::chrono::system_clock::now());
  return timestamp_text(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec))));
}

CoreResult<fs::path> place_original(const fs::path& library_root, const ImportItem& item,
                                    const std::string& id) {
  if (!item.owned) return item.path;
  const fs::path folder = library_root / "originals";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  // The extension exactly as written, case and bytes kept.
  std::string name = id;
  const std::string file = item.path.filename().native();
  const std::size_t dot = file.rfind('.');
  if (file != ".." && dot != std::string::npos && dot > 0 && dot + 1 < file.size()) {
    name += file.substr(dot);
  }
  const fs::path destination = folder / name;
  if (auto moved = move_file(item.path, destination); !moved) {
    // A copy made before the source could not be deleted is not kept.
    if (fs::exists(item.path, ec)) remove_quietly(destination);
    return fail(std::move(moved).error());
  }
  return destination;
}

}  // namespace detail

CoreResult<void> write_first_preview(const fs::path& library_root, const std::string& asset_id,
                                     const render::RgbImage& picture) {
  return store_first_preview(library_root, asset_id, picture, picture.width, picture.height);
}

CoreResult<PreparedImport> prepare_import(const fs::path& library_root, const ImportItem& item) {
  std::string id = new_uuid_v4();
  const fs::path folder = detail::render_folder(library_root, id);
  auto prepared = video::is_video_file(item.path) ? detail::prepare_video(library_root, item, id)
                                                  : prepare_photo(library_root, item, id);
  if (!prepared) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return prepared;
}

void remove_asset_files(const fs::path& library_root, const PreparedImport& prepared) {
  std::error_code ec;
  fs::remove_all(detail::render_folder(library_root, prepared.id), ec);
  if (is_direct_child(prepared.path, library_root / "originals")) remove_quietly(prepared.path);
}

CoreResult<ImportReport> import_items(Library& library, Source source,
                                      const std::vector<ImportItem>& items,
                                      const ImportProgress& progress) {
  auto known = known_references(library, source);
  if (!known) return fail(std::move(known).error());

  ImportReport report;
  std::vector<const ImportItem*> fresh;
  // Owned copies of skipped items go only once the others are prepared, so a path given
  // twice is never deleted under an item that still needs it.
  std::vector<fs::path> discard;
  std::set<std::string_view> met;
  for (const ImportItem& item : items) {
    const bool first = met.insert(item.source_ref).second;
    auto found = known->find(item.source_ref);
    if (first && found != known->end() && found->second.trashed) {
      if (item.owned) discard.push_back(item.path);
      auto restored = restore_from_trash(library, found->second.id);
      if (!restored) {
        // The batch ends here, so no later item needs these copies.
        for (const fs::path& path : discard) remove_quietly(path);
        return fail(std::move(restored).error());
      }
      ++report.imported;
    } else if (!first || found != known->end()) {
      if (item.owned) discard.push_back(item.path);
      ++report.skipped;
    } else {
      fresh.push_back(&item);
    }
  }

  const std::size_t total = fresh.size();
  if (progress) progress(0, total);
  std::vector<PreparedRow> rows(total);
  const fs::path& root = library.root();
  std::atomic<std::size_t> done{0};
  render::parallel_for(std::size_t{0}, total, [&](std::size_t i) {
    rows[i] = row_of(*fresh[i], prepare_import(root, *fresh[i]));
    const std::size_t now = done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (progress) progress(now, total);
  });
  for (const fs::path& path : discard) remove_quietly(path);

  if (auto inserted = insert_prepared(library, source, fresh, rows, report); !inserted) {
    // Nothing of the batch was kept, so nothing prepared for it may stay behind.
    for (std::size_t i = 0; i < total; ++i) {
      if (!rows[i].error) remove_row_files(root, *fresh[i], rows[i]);
    }
    return fail(std::move(inserted).error());
  }
  return report;
}

}  // namespace lumetto::library
