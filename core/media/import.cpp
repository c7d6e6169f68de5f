/*
 * Sorts a batch of items into restored, skipped and new ones, prepares the new ones on parallel
 * workers, then inserts their rows in input order. Each worker turns its PreparedImport, or the
 * item's error, into bytes with PreparedRow::encode and hands them to a RowStore; insert_prepared
 * reads them back through the Place it returned. Files are written before their row exists, so an
 * ignored row or a failed batch has its files deleted again through remove_asset_files. ImportList
 * keeps the items' texts in one string, read through views that hold only while the list is
 * unchanged.
 */
#include "core/media/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <type_traits>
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

// Serves both as the smallest side asked of the photo decoder and as the box the preview is fitted
// into, so the decoded picture is not smaller than the preview made from it.
constexpr std::uint32_t kFirstPreviewSide = 400;
constexpr int kFirstPreviewQuality = 82;

// EXIF tags. Make, model and date-time are looked up among the primary fields, the others among
// the exif fields.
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

// OR IGNORE turns a conflict with an existing row into zero changes, which insert_prepared counts
// as skipped. The parameter numbers do not follow the column order: kind, the fifth column, is
// ?11, so a new column needs its number matched in the bind calls.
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

// A missing field and an unreadable value both come back as nothing; 28/10 comes back as 2.8.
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
  // Fixed notation writes every digit out, up to 309 before the point for the largest double, so
  // the buffer is sized for that and the error code is not looked at.
  char buffer[400];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, done.ptr);
}

// "1/250" below a second, "1.3" or "30" from a second on.
std::optional<std::string> shutter_text(const exif::Rational& time) {
  if (time.numerator == 0 || time.denominator == 0) return std::nullopt;
  const double n = static_cast<double>(time.numerator);
  const double d = static_cast<double>(time.denominator);
  // 10/2500 gives round(2500 / 10) = 250, so "1/250". From a second on one decimal is kept: 5/3
  // gives round(16.67) / 10, so "1.7".
  if (n < d) return "1/" + plain_number(std::round(d / n));
  return plain_number(std::round(n / d * 10) / 10);
}

// "2024:05:01 12:34:56" as "2024-05-01 12:34:56"; nothing without a space.
std::optional<std::string> exif_time(const std::string& text) {
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string date = text.substr(0, space);
  // Only the part before the space is changed, so the colons of the time stay.
  std::replace(date.begin(), date.end(), ':', '-');
  return date + " " + text.substr(space + 1);
}

// Reads what the file offers and leaves the rest absent. A file without a readable EXIF block
// gives an empty summary, not an error, so missing facts never fail an import.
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
    // A model that already begins with the make is used alone, so the make is not written twice:
    // make "AB" with model "AB 10" gives "AB 10", and so does make "AB" with model "10".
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
  // The primary date-time stands in only when the original one is absent as a field; an original
  // that is there but yields no time leaves taken_at empty.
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
  // A zero side would make the scale below a division by zero.
  if (picture.empty() || width == 0 || height == 0) {
    return fail(ImageError{"the picture has no pixels"});
  }
  // The smaller ratio makes both sides fit: 6000 x 4000 gives min(0.0667, 0.1), so 400 x 267. The
  // scale comes from the photo's own size, not from the reduced picture, so rounding does not
  // depend on how far the decoder reduced it.
  const double scale =
      std::min(double{kFirstPreviewSide} / width, double{kFirstPreviewSide} / height);
  // A very long picture keeps at least one pixel: 10000 x 10 scales by 0.04, and the short side of
  // 0.4 would otherwise round to 0.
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

// Decodes and writes the preview first and moves the original last, so a photo that cannot be
// decoded leaves an owned source at its own path. The preview folder may remain after a failure;
// prepare_import deletes it.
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
  // Must run before place_original: once an owned file is moved, its old path can no longer be
  // asked for the modification time and the current time would be taken instead.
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

// The error_code overload keeps remove from throwing; a file that is already gone is no error
// either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// What import_items needs of an existing row: trashed decides between restoring and skipping, and
// id names the asset to restore.
struct Known {
  std::string id;
  bool trashed = false;
};

// Reads the source's references in one query, so matching a batch needs no query per item. Rows in
// the trash are included and marked. The transparent comparator lets find take an item's
// string_view without building a string.
CoreResult<std::map<std::string, Known, std::less<>>> known_references(Library& library,
                                                                       Source source) {
  auto conn = library.lock();
  auto query = Statement::prepare(
      conn.db(), "SELECT source_ref, id, deleted_at IS NOT NULL FROM assets WHERE source = ?1");
  if (!query) return fail(std::move(query).error());
  query->bind(1, source_text(source));
  std::map<std::string, Known, std::less<>> known;
  // A step gives an error, true for a row, or false at the end.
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

// SQLite integers are signed 64-bit, so a larger value is stored as INT64_MAX instead of turning
// negative.
std::int64_t clamped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

// The prepared rows, each kept as its bytes in an unlinked file in the library's folder: a
// batch of thousands then waits for its transaction in the kernel's file cache, not in this
// process's memory. A row the file cannot take (a file system without unnamed files, a full
// disk) is kept in memory instead.
class RowStore {
 public:
  struct Place {
    std::uint64_t at = 0;  // in the file, or the index of a row kept in memory
    std::uint32_t size = 0;
    bool in_memory = false;
  };

  // O_TMPFILE makes a file without a name, which the system frees when the descriptor closes, so
  // nothing is left to delete even if the process dies. When opening fails fd_ is -1 and keep puts
  // the rows in memory.
  explicit RowStore(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
  // A copy would close the same descriptor a second time.
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;
  ~RowStore() {
    if (fd_ >= 0) ::close(fd_);
  }

  // May be called from several workers at once. The atomic add gives each row its own byte range,
  // so file writes need no lock: rows of 300 and 200 bytes get offsets 0 and 300. A failed write
  // leaves its range unused and the row goes to memory_ under the mutex. Sizes are held in 32
  // bits, so a row must stay below 4 GiB.
  Place keep(std::string bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    if (fd_ >= 0) {
      const std::uint64_t at = end_.fetch_add(size, std::memory_order_relaxed);
      if (write_at(at, bytes)) return {at, size, false};
    }
    std::lock_guard guard(mutex_);
    memory_.push_back(std::move(bytes));
    return {memory_.size() - 1, size, true};
  }

  // The bytes kept at `place`, read into `buffer` or viewed where they are kept.
  CoreResult<std::string_view> read(const Place& place, std::string& buffer) const {
    // The lock covers the indexing, because a push_back may rearrange the deque's own bookkeeping.
    // The strings themselves stay where they are when a deque grows at its end, so the view
    // remains valid after the lock is released.
    if (place.in_memory) {
      std::lock_guard guard(mutex_);
      return std::string_view(memory_[place.at]);
    }
    // The returned view points into the caller's buffer, so it holds only until that buffer is
    // used for the next read.
    buffer.resize(place.size);
    for (std::size_t done = 0; done < buffer.size();) {
      const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(place.at + done));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 means the file ended before the row did; errno is not set then, so EIO is
      // reported.
      if (n <= 0) return fail(error::io_error(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer);
  }

 private:
  bool write_at(std::uint64_t at, std::string_view bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      // Treating 0 as failure keeps the loop from spinning without progress.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  // The next free offset in the file. Relaxed order is enough, as it only hands out distinct
  // ranges and guards no other data.
  std::atomic<std::uint64_t> end_{0};
  // Guards memory_ alone; the file is read and written by offset and shares no position.
  mutable std::mutex mutex_;
  std::deque<std::string> memory_;
};

// What the transaction binds of one prepared item, viewed in the bytes its worker made: the
// numbers, then the texts one after another.
class PreparedRow {
 public:
  // Packs a success or a failure into the same layout, so a worker's result is stored one way. The
  // file name is left out, since insert_prepared takes it from the item.
  static std::string encode(std::string_view item_path, CoreResult<PreparedImport> result) {
    Head head;
    if (!result) {
      head.failed = true;
      return packed(head, {error::core_error_text(result.error())});
    }
    const PreparedImport& prepared = *result;
    const std::string exif_json = exif::summary_json(prepared.exif).dump();
    const std::string_view stored = prepared.path.native();
    head.has_media = prepared.media_json.has_value();
    // The stored path is kept only when it differs from the item's, which spares a second copy of
    // the path for files referenced in place.
    head.has_stored = stored != item_path;
    head.duration_ms = prepared.duration_ms;
    head.width = prepared.width;
    head.height = prepared.height;
    head.kind = prepared.kind;
    return packed(head,
                  {prepared.id, prepared.taken_at, exif_json, prepared.media_json.value_or(""),
                   head.has_stored ? stored : std::string_view()});
  }

  // Views `bytes`, made by encode.
  explicit PreparedRow(std::string_view bytes) {
    // Copied out with memcpy because the bytes may not be aligned for a Head. The texts stay
    // views, so the bytes must outlive this object.
    std::memcpy(&head_, bytes.data(), sizeof head_);
    texts_ = bytes.substr(sizeof head_);
  }

  // The failure's display text, or nothing for a prepared item.
  std::optional<std::string_view> error() const {
    // Slot 0 holds the error of a failed row but the id of a prepared one, so ask error() before
    // any of the accessors below.
    return head_.failed ? std::optional(text(0)) : std::nullopt;
  }
  std::string_view id() const { return text(0); }
  std::string_view taken_at() const { return text(1); }
  std::string_view exif_json() const { return text(2); }
  std::optional<std::string_view> media_json() const {
    return head_.has_media ? std::optional(text(3)) : std::nullopt;
  }
  // Where the original was placed; the item's own path when nothing else.
  fs::path stored_path(std::string_view item_path) const {
    return fs::path(head_.has_stored ? text(4) : item_path);
  }
  std::optional<std::uint64_t> duration_ms() const { return head_.duration_ms; }
  std::uint32_t width() const { return head_.width; }
  std::uint32_t height() const { return head_.height; }
  Kind kind() const { return head_.kind; }

 private:
  static constexpr std::size_t kTexts = 5;
  // The texts are the error alone, or id, taken_at, exif_json, media_json, stored path.
  struct Head {
    // Running totals counted from the first byte after the head: texts of 36, 19 and 2 bytes give
    // 36, 55 and 57, so text(1) starts at 36 and is 55 - 36 = 19 long.
    std::array<std::uint32_t, kTexts> ends{};
    std::optional<std::uint64_t> duration_ms;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Kind kind = Kind::photo;
    bool failed = false;
    bool has_media = false;
    bool has_stored = false;
  };
  // The head is written and read back as raw bytes, which is valid only for a trivially copyable
  // type.
  static_assert(std::is_trivially_copyable_v<Head>);

  // Takes at most kTexts texts, as ends has no slot beyond. All ends must be set before the head
  // is copied into the bytes, hence the two passes over the texts.
  static std::string packed(Head head, std::initializer_list<std::string_view> texts) {
    std::uint32_t end = 0;
    std::size_t k = 0;
    for (std::string_view text : texts) {
      end += static_cast<std::uint32_t>(text.size());
      head.ends[k++] = end;
    }
    std::string bytes(sizeof head, '\0');
    std::memcpy(bytes.data(), &head, sizeof head);
    bytes.reserve(sizeof head + end);
    for (std::string_view text : texts) bytes += text;
    return bytes;
  }
  std::string_view text(std::size_t k) const {
    const std::uint32_t from = k == 0 ? 0 : head_.ends[k - 1];
    return texts_.substr(from, head_.ends[k] - from);
  }

  Head head_;
  std::string_view texts_;
};

// Fills in only id and path, the two members remove_asset_files reads.
void remove_row_files(const fs::path& library_root, std::string_view item_path,
                      const PreparedRow& row) {
  PreparedImport prepared;
  prepared.id = std::string(row.id());
  prepared.path = row.stored_path(item_path);
  remove_asset_files(library_root, prepared);
}

// One transaction over the prepared rows, in input order.
CoreResult<void> insert_prepared(Library& library, Source source, const ImportList& items,
                                 const MappedVector<std::uint32_t>& fresh, const RowStore& store,
                                 const MappedVector<RowStore::Place>& rows, ImportReport& report) {
  // The connection stays locked for the whole batch. It is declared before the transaction, so on
  // an early return the transaction ends while the connection is still held.
  auto conn = library.lock();
  auto transaction = Transaction::begin(conn.db());
  if (!transaction) return fail(std::move(transaction).error());
  auto insert = Statement::prepare(conn.db(), kInsert);
  if (!insert) return fail(std::move(insert).error());
  std::string buffer;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const ImportItemView item = items[fresh[i]];
    auto bytes = store.read(rows[i], buffer);
    if (!bytes) return fail(std::move(bytes).error());
    const PreparedRow row(*bytes);
    if (auto error = row.error()) {
      // A failed item has no further use for its temporary copy. The failure costs only this item,
      // while a database or read error returns and ends the batch.
      if (item.owned) remove_quietly(fs::path(item.path));
      report.failures.push_back({fs::path(item.path), std::string(*error)});
      continue;
    }
    const std::string path_text = error::lossy_utf8(row.stored_path(item.path).native());
    const std::string imported_at = library.now_text();
    // SQLite refuses new bindings on a statement that has run until it is reset.
    insert->reset();
    insert->bind(1, row.id())
        .bind(2, source_text(source))
        .bind(3, item.source_ref)
        .bind(4, path_text)
        .bind(5, std::int64_t{row.width()})
        .bind(6, std::int64_t{row.height()})
        .bind(7, row.taken_at())
        .bind(8, row.exif_json())
        .bind(9, imported_at)
        .bind_optional(10, item.file_name)
        .bind(11, kind_text(row.kind()))
        .bind_optional(13, row.media_json());
    if (auto duration = row.duration_ms()) {
      insert->bind(12, clamped(*duration));
    } else {
      insert->bind_null(12);
    }
    LUMETTO_TRY(insert->run());
    // No change means the insert was ignored, for example because the reference was added after
    // known_references had read the table. The files prepared under the new id then belong to no
    // row and are deleted.
    if (insert->changes() == 1) {
      ++report.imported;
    } else {
      remove_row_files(library.root(), item.path, row);
      ++report.skipped;
    }
  }
  LUMETTO_TRY(transaction->commit());
  // The planner's statistics follow the table as it grows; a failure here changes no row.
  (void)exec(conn.db(), "PRAGMA optimize");
  return {};
}

// For each item, whether an earlier one has the same source_ref.
std::vector<bool> repeated_references(const ImportList& items) {
  // Sorts indexes instead of items. The sort is stable, so among equal references the earliest
  // item comes first and stays unmarked: references b, a, b give the order 1, 0, 2, and only item
  // 2 is marked.
  MappedVector<std::uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return items[a].source_ref < items[b].source_ref;
  });
  std::vector<bool> repeated(items.size());
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (items[order[k]].source_ref == items[order[k - 1]].source_ref) repeated[order[k]] = true;
  }
  return repeated;
}

}  // namespace

namespace detail {

// Builds the path only; the folder is created by whoever writes into it.
fs::path render_folder(const fs::path& library_root, const std::string& asset_id) {
  return library_root / "renders" / asset_id;
}

// Encodes fully before touching the path, so a failed encoding leaves any file there as it was.
CoreResult<void> store_jpeg(const fs::path& path, const render::RgbImage& picture, int quality) {
  auto jpeg = encode_jpeg(picture, quality);
  if (!jpeg) return fail(std::move(jpeg).error());
  return write_file_replacing(path, *jpeg);
}

// Uses whole seconds of the modification time, and the current time when the file cannot be
// examined, so a text is returned in both cases.
std::string modified_or_now(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return timestamp_text(std::chrono::system_clock::now());
  return timestamp_text(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec))));
}

CoreResult<fs::path> place_original(const fs::path& library_root, const ImportItem& item,
                                    const std::string& id) {
  // A file that is not owned stays where it lies, and its own path becomes the stored one.
  if (!item.owned) return item.path;
  const fs::path folder = library_root / "originals";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  // The extension exactly as written, case and bytes kept.
  std::string name = id;
  const std::string file = item.path.filename().native();
  const std::size_t dot = file.rfind('.');
  // The last dot starts the extension only with something on both sides: "a.tar.GZ" gives ".GZ",
  // while ".hidden" and "name." give none and the stored name is the id alone.
  if (file != ".." && dot != std::string::npos && dot > 0 && dot + 1 < file.size()) {
    name += file.substr(dot);
  }
  const fs::path destination = folder / name;
  // When the move fails, the destination is deleted only if the source is seen to exist still;
  // otherwise the destination could be the sole copy left.
  if (auto moved = move_file(item.path, destination); !moved) {
    // A copy made before the source could not be deleted is not kept.
    if (fs::exists(item.path, ec)) remove_quietly(destination);
    return fail(std::move(moved).error());
  }
  return destination;
}

}  // namespace detail

// The picture counts as full size here, so its own sides set the scale.
CoreResult<void> write_first_preview(const fs::path& library_root, const std::string& asset_id,
                                     const render::RgbImage& picture) {
  return store_first_preview(library_root, asset_id, picture, picture.width, picture.height);
}

// The id is made first because it names the preview folder, which can then be removed whole
// whatever step failed.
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
  // This test protects the user's own files: a path that was only referenced does not lie directly
  // in originals and is left alone.
  if (is_direct_child(prepared.path, library_root / "originals")) remove_quietly(prepared.path);
}

// Matching runs first on the calling thread, then preparation in parallel, then the inserts. The
// steps depend on that order, as preparation needs the final list of new items and the inserts
// need every row stored.
CoreResult<ImportReport> import_items(Library& library, Source source, const ImportList& items,
                                      const ImportProgress& progress) {
  auto known = known_references(library, source);
  if (!known) return fail(std::move(known).error());

  ImportReport report;
  // Indexes into items, in input order; rows[i] below always belongs to items[fresh[i]].
  MappedVector<std::uint32_t> fresh;
  // Owned copies of skipped items go only once the others are prepared, so a path given
  // twice is never deleted under an item that still needs it.
  std::vector<fs::path> discard;
  {
    const std::vector<bool> repeated = repeated_references(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const ImportItemView item = items[i];
      auto found = known->find(item.source_ref);
      // Only the first item with a reference may restore its asset. If two items share a trashed
      // reference, the first counts as imported and the second as skipped. Restores run before
      // insert_prepared opens its transaction, so its rollback does not cover them.
      if (!repeated[i] && found != known->end() && found->second.trashed) {
        if (item.owned) discard.emplace_back(item.path);
        auto restored = restore_from_trash(library, found->second.id);
        if (!restored) {
          // The batch ends here, so no later item needs these copies.
          for (const fs::path& path : discard) remove_quietly(path);
          return fail(std::move(restored).error());
        }
        ++report.imported;
      } else if (repeated[i] || found != known->end()) {
        if (item.owned) discard.emplace_back(item.path);
        ++report.skipped;
      } else {
        fresh.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  // The map is not needed again, so it is emptied before the long preparation starts.
  known->clear();

  const std::size_t total = fresh.size();
  if (progress) progress(0, total);
  const fs::path& root = library.root();
  RowStore store(root);
  // Sized up front so that each worker writes only its own element and no lock is needed.
  MappedVector<RowStore::Place> rows(total);
  std::atomic<std::size_t> done{0};
  render::parallel_for(std::size_t{0}, total, [&](std::size_t i) {
    const ImportItemView item = items[fresh[i]];
    // A failed preparation is stored as a row like any other, so it does not stop the loop and is
    // reported later in input order.
    rows[i] = store.keep(PreparedRow::encode(item.path, prepare_import(root, item.item())));
    const std::size_t now = done.fetch_add(1, std::memory_order_relaxed) + 1;
    // Runs on the worker threads, possibly several at once, so the callback must cope with
    // concurrent calls.
    if (progress) progress(now, total);
  });
  for (const fs::path& path : discard) remove_quietly(path);

  if (auto inserted = insert_prepared(library, source, items, fresh, store, rows, report);
      !inserted) {
    // Nothing of the batch was kept, so nothing prepared for it may stay behind.
    std::string buffer;
    for (std::size_t i = 0; i < total; ++i) {
      auto bytes = store.read(rows[i], buffer);
      // Without its bytes a row's id is unknown, so it is passed over and the cleanup goes on with
      // the rest.
      if (!bytes) continue;
      const PreparedRow row(*bytes);
      // A failed row must be left out: its first text is an error message, which would be taken
      // for an id and used as a folder name.
      if (!row.error()) remove_row_files(root, items[fresh[i]].path, row);
    }
    return fail(std::move(inserted).error());
  }
  return report;
}

// Copies the texts, so the item no longer depends on the list's buffer.
ImportItem ImportItemView::item() const {
  return ImportItem{.source_ref = std::string(source_ref),
                    .path = fs::path(path),
                    .file_name = file_name ? std::optional<std::string>(*file_name) : std::nullopt,
                    .owned = owned};
}

ImportList::ImportList(const std::vector<ImportItem>& items) {
  for (const ImportItem& item : items) add(item);
}

ImportList::ImportList(std::initializer_list<ImportItem> items) {
  for (const ImportItem& item : items) add(item);
}

void ImportList::add(const ImportItem& item) {
  append(item.path.native(), item.source_ref, item.file_name, item.owned);
}

void ImportList::add_file(std::string_view path, std::string_view source_ref) {
  append(path, source_ref, std::nullopt, false);
}

void ImportList::append(std::string_view path, std::optional<std::string_view> source_ref,
                        std::optional<std::string_view> file_name, bool owned) {
  // A reference equal to the path is stored as kNone, and operator[] hands back the path in its
  // place, so the text is held once.
  if (source_ref == path) source_ref.reset();
  // The offset must be taken before the texts are appended. Path "/a/b.jpg" with reference "x1" in
  // an empty list gives at 0, path 8, source_ref 2, and the next entry starts at 10. Sizes must
  // stay below kNone, which means absent.
  Entry entry{.at = texts_.size(),
              .path = static_cast<std::uint32_t>(path.size()),
              .source_ref = source_ref ? static_cast<std::uint32_t>(source_ref->size()) : kNone,
              .file_name = file_name ? static_cast<std::uint32_t>(file_name->size()) : kNone,
              .owned = owned};
  texts_ += path;
  if (source_ref) texts_ += *source_ref;
  if (file_name) texts_ += *file_name;
  entries_.push_back(entry);
}

// Walks the texts in the order append wrote them. The index is not checked, and the views hold
// only until the list changes.
ImportItemView ImportList::operator[](std::size_t i) const {
  const Entry& entry = entries_[i];
  const std::string_view texts(texts_);
  ImportItemView view;
  std::size_t at = entry.at;
  view.path = texts.substr(at, entry.path);
  at += entry.path;
  if (entry.source_ref == kNone) {
    view.source_ref = view.path;
  } else {
    view.source_ref = texts.substr(at, entry.source_ref);
    at += entry.source_ref;
  }
  // An empty file name has size 0 and stays distinct from an absent one.
  if (entry.file_name != kNone) view.file_name = texts.substr(at, entry.file_name);
  view.owned = entry.owned;
  return view;
}

// Compacts both buffers in place. Texts lie in entry order, so the write position never passes the
// entry being read and no text still to be judged is overwritten. With sizes 10, 20 and 30 and the
// second dropped, the third moves from 30 to 10 and the texts end at 40. The view given to keep
// must not be held after the call.
void ImportList::keep_if(const std::function<bool(const ImportItemView&)>& keep) {
  std::size_t kept = 0;
  std::size_t end = 0;  // of the kept texts
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!keep((*this)[i])) continue;
    Entry entry = entries_[i];
    const std::size_t size = entry.size();
    std::copy_n(texts_.begin() + static_cast<std::ptrdiff_t>(entry.at), size,
                texts_.begin() + static_cast<std::ptrdiff_t>(end));
    entry.at = end;
    end += size;
    entries_[kept++] = entry;
  }
  entries_.resize(kept);
  texts_.resize(end);
}

void ImportList::shrink_to_fit() {
  texts_.shrink_to_fit();
  entries_.shrink_to_fit();
}

}  // namespace lumetto::library
