/*
 * Runs import_items on temporary libraries and compares its report with the stored rows and with
 * the files under renders and originals. The fixture gives each test a new library, a folder of
 * incoming files and a counter that the progress callback raises. Further tests stop an importing
 * child process midway, and check ImportList and remove_asset_files without importing. Several
 * tests depend on external tools or on a second file system at /dev/shm.
 */
#include "core/media/import.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "core/library/exif_summary.h"
#include "core/library/photo_loader.h"
#include "core/library/picture_file.h"
#include "core/library/sql.h"
#include "core/library/test_support.h"
#include "core/library/trash.h"
#include "core/media/import_test_support.h"
#include "core/video/test_support.h"
#include "platform/process/child_process.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using exif::ByteOrder;
using exif::Field;
using Bytes = std::vector<std::uint8_t>;

// The count includes the terminating zero, so "X" is stored with a count of 2.
Field ascii(std::uint16_t tag, const std::string& text) {
  Field f{tag, 2, static_cast<std::uint32_t>(text.size() + 1), Bytes(text.begin(), text.end())};
  f.value.push_back(0);
  return f;
}
Field short_field(std::uint16_t tag, std::uint16_t v) {
  // Low byte first, so 400 is stored as 144, 1. This and rational() match only fields whose order
  // is ByteOrder::Little.
  return Field{tag, 3, 1, Bytes{std::uint8_t(v), std::uint8_t(v >> 8)}};
}
// Numerator, then denominator, four bytes each with the lowest first: 1/250 becomes 1, 0, 0, 0,
// 250, 0, 0, 0.
Field rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) {
  Bytes b(8);
  for (int i = 0; i < 4; ++i) {
    b[i] = std::uint8_t(n >> (8 * i));
    b[4 + i] = std::uint8_t(d >> (8 * i));
  }
  return Field{tag, 5, 1, b};
}

// Local time stamps as the tests expect them.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
  }

  // For imports that should finish. After an error it returns an empty report, so the test goes on
  // to fail on its counts instead of reading a missing value. The progress counter is not reset
  // between runs.
  ImportReport run(Source source, const std::vector<ImportItem>& items) {
    auto report = import_items(*library_, source, items, testing::count_prepared(progress_));
    EXPECT_TRUE(report) << error::debug_text(report.error());
    return report ? *std::move(report) : ImportReport{};
  }

  // Without fields the picture is written with no EXIF given, which is what the fallback cases
  // need.
  fs::path jpeg(const std::string& name, std::uint32_t w = 16, std::uint32_t h = 12,
                const std::optional<exif::Fields>& fields = std::nullopt) {
    fs::path path = incoming_.path() / name;
    testing::write_jpeg(path, w, h, fields);
    return path;
  }

  void set_mtime(const fs::path& path, std::time_t seconds) {
    // Access time and modification time, both set to the same second.
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  fs::path renders() const { return root_.path() / "renders"; }
  fs::path originals() const { return root_.path() / "originals"; }

  // library_ is opened inside root_, so root_ has to be declared first. Members are destroyed in
  // reverse order, which lets go of the library before its folder.
  testing::TempDir root_;
  testing::TempDir incoming_;
  std::shared_ptr<Library> library_ = testing::open_library(root_.path());
  std::atomic<std::size_t> progress_{0};
};

TEST_F(ImportTest, BadFilesFailInOrderAndLeaveNothingBehind) {
  const fs::path good_owned = jpeg("good.jpg", 160, 120);
  const std::string good_bytes = testing::read_bytes(good_owned);
  const fs::path truncated = incoming_.path() / "truncated.jpg";
  const std::string whole = testing::read_bytes(jpeg("whole.jpg", 64, 64));
  testing::write_bytes(truncated, whole.substr(0, whole.size() / 2));
  const fs::path empty = incoming_.path() / "empty.jpg";
  testing::write_bytes(empty, "");
  const fs::path text = incoming_.path() / "text.png";
  testing::write_bytes(text, "this is not a picture\n");
  const fs::path huge = incoming_.path() / "huge.png";
  // Only a header that claims 1.6 billion pixels, so the file itself is tiny.
  testing::write_bytes(huge, testing::png_header(40000, 40000));
  const fs::path webp = incoming_.path() / "pic.webp";
  // A real picture of a kind the import does not take, to set "unsupported" apart from "damaged".
  testing::run_tool("/usr/local/bin/convert", {"-size", "8x8", "xc:red", webp.string()});
  const fs::path noise = incoming_.path() / "noise.mp4";
  testing::write_bytes(noise, std::string(4096, '\x5a') + "\x01\x02\x03");
  const fs::path pipe = incoming_.path() / "pipe.mp4";
  // Opening a pipe for reading normally waits for a writer, and none comes here. An import that
  // simply opened the path would hang this test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path gone = jpeg("gone.jpg");
  fs::remove(gone);
  const fs::path good_png = incoming_.path() / "tall.png";
  ASSERT_TRUE(image_io::save_png(good_png, render::Mask(90, 200, 128)));
  // Names the folder of the video tools until the end of the test; the noise file's expected
  // message comes from ffprobe.
  video::test::ScopedEnv tools("LUMETTO_FFMPEG_DIR", "/usr/bin");

  struct Bad {
    fs::path path;
    bool owned;
    std::string message_start;
  };
  // Only the start of each message is compared, so the details after the prefix may change freely.
  // Owned and referenced files are mixed, because a failure deletes the former and leaves the
  // latter.
  const Bad bad[] = {
      {truncated, true, "image error: "},
      {empty, false, "image error: "},
      {text, true, "image error: "},
      {huge, false, "image error: "},
      {webp, true, "unsupported image format: "},
      {noise, true, "ffprobe failed: "},
      {pipe, false, "io error: "},
      {gone, true, "io error: "},
  };
  // Good files stand first and last, so the bad ones between them must not stop the batch.
  std::vector<ImportItem> items{{.source_ref = "good", .path = good_owned, .owned = true}};
  for (const Bad& b : bad) {
    items.push_back({.source_ref = b.path.filename().string(), .path = b.path, .owned = b.owned});
  }
  items.push_back({.source_ref = "tall", .path = good_png, .file_name = "키 큰.png"});

  const ImportReport report = run(Source::local, items);
  EXPECT_EQ(report.imported, 2u);
  EXPECT_EQ(report.skipped, 0u);
  // Failed items count as progress too: 8 bad and 2 good files make 10.
  EXPECT_EQ(progress_.load(), items.size());
  ASSERT_EQ(report.failures.size(), std::size(bad));
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_EQ(report.failures[i].path, bad[i].path);
    EXPECT_TRUE(report.failures[i].message.starts_with(bad[i].message_start))
        << report.failures[i].message;
    // Owned files are the import's to delete; the others are never touched.
    EXPECT_EQ(fs::exists(bad[i].path), !bad[i].owned && bad[i].path != gone) << bad[i].path;
  }
  // The referenced file is not only still there but also unchanged.
  EXPECT_EQ(testing::read_bytes(huge), testing::png_header(40000, 40000));

  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 2u);
  const testing::StoredRow& owned = rows[0];
  const testing::StoredRow& referenced = rows[1];
  EXPECT_EQ(owned.source_ref, "good");
  EXPECT_EQ(owned.source, "local");
  EXPECT_EQ(owned.kind, "photo");
  // An owned file is moved under the asset's id and keeps its extension; a referenced one, checked
  // below, keeps its own path.
  EXPECT_EQ(owned.path, (originals() / (owned.id + ".jpg")).string());
  EXPECT_EQ(owned.file_name, std::nullopt);
  EXPECT_EQ(std::pair(owned.width, owned.height), std::pair(160u, 120u));
  EXPECT_EQ(testing::read_bytes(owned.path), good_bytes);
  EXPECT_FALSE(fs::exists(good_owned));
  EXPECT_EQ(referenced.path, good_png.string());
  EXPECT_EQ(referenced.file_name, "키 큰.png");
  EXPECT_TRUE(fs::exists(good_png));
  EXPECT_EQ(owned.duration_ms, std::nullopt);
  EXPECT_EQ(owned.media_json, std::nullopt);

  // Only the imported assets have folders; smaller pictures are enlarged to fit 400 x 400.
  EXPECT_EQ(testing::names_in(renders()), (std::set<std::string>{owned.id, referenced.id}));
  EXPECT_EQ(testing::names_in(originals()), std::set<std::string>{owned.id + ".jpg"});
  // The smaller of the two scales decides: 160 x 120 grows by 400 / 160 = 2.5 to 400 x 300, and 90
  // x 200 grows by 400 / 200 = 2 to 180 x 400.
  for (auto [row, size] : {std::pair{&owned, image_io::PictureSize{400, 300}},
                           std::pair{&referenced, image_io::PictureSize{180, 400}}}) {
    EXPECT_EQ(testing::names_in(renders() / row->id), std::set<std::string>{"v0_400.jpg"});
    auto preview = image_io::read_picture(renders() / row->id / "v0_400.jpg");
    ASSERT_TRUE(preview);
    EXPECT_EQ((image_io::PictureSize{preview->width, preview->height}), size);
  }
}

TEST_F(ImportTest, KnownFilesAreSkippedAndTrashedOnesComeBack) {
  // The counter in the name keeps the three runs apart: a-0.jpg, then a-2.jpg, then a-1.jpg.
  // Within one batch, a repeated reference names the same path twice.
  auto owned_copy = [&](const std::string& ref) {
    return ImportItem{.source_ref = ref, .path = jpeg(ref + "-" + std::to_string(progress_) + ".jpg"),
                      .owned = true};
  };
  ImportReport first = run(Source::apple_photos, {owned_copy("a"), owned_copy("b")});
  EXPECT_EQ(first.imported, 2u);
  const auto before = testing::stored_rows(*library_);
  ASSERT_EQ(before.size(), 2u);

  // The same references again: nothing new, and the new owned copies are deleted.
  const std::vector<ImportItem> again{owned_copy("a"), owned_copy("b")};
  // Reset so that the zero expected below shows that known references are dropped before
  // preparation begins.
  progress_ = 0;
  ImportReport second = run(Source::apple_photos, again);
  EXPECT_EQ(second.imported, 0u);
  EXPECT_EQ(second.skipped, 2u);
  EXPECT_EQ(progress_.load(), 0u);
  for (const ImportItem& item : again) EXPECT_FALSE(fs::exists(item.path));
  EXPECT_EQ(testing::stored_rows(*library_).size(), 2u);

  // The same reference under another source is another file.
  const fs::path referenced = jpeg("a-local.jpg");
  // A file is known by its source together with its reference, so "a" from local is new although
  // "a" from apple_photos exists.
  EXPECT_EQ(run(Source::local, {{.source_ref = "a", .path = referenced}}).imported, 1u);

  // A trashed reference comes back with its id, once; the repeat and a live one are skipped.
  ASSERT_TRUE(move_to_trash(*library_, before[0].id));
  const std::vector<ImportItem> third{owned_copy("a"), owned_copy("a"), owned_copy("b"),
                                      owned_copy("c"), owned_copy("c")};
  // Five items: the first a is restored and its repeat skipped, b is live and skipped, the first c
  // is new and its repeat skipped.
  ImportReport report = run(Source::apple_photos, third);
  EXPECT_EQ(report.imported, 2u);  // a restored, c new
  EXPECT_EQ(report.skipped, 3u);
  EXPECT_TRUE(report.failures.empty());
  for (std::size_t i : {0, 1, 2, 4}) EXPECT_FALSE(fs::exists(third[i].path)) << i;
  auto restored = asset_where(*library_, before[0].id, Where::live);
  ASSERT_TRUE(restored);
  // The restored asset goes on using its old original; the new copy that came with the reference
  // is deleted.
  EXPECT_EQ(restored->path, before[0].path);
  const auto rows = testing::stored_rows(*library_);
  // a and b from the first run, the local a, and c. The restore adds no row.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_FALSE(row.trashed) << row.source_ref;
  EXPECT_TRUE(fs::exists(referenced));
}

TEST_F(ImportTest, AFailedRestoreEndsTheBatchWithoutLeavingOwnedCopies) {
  ImportReport first = run(Source::local, {{.source_ref = "a", .path = jpeg("a.jpg")},
                                           {.source_ref = "b", .path = jpeg("b.jpg")}});
  ASSERT_EQ(first.imported, 2u);
  const auto rows = testing::stored_rows(*library_);
  ASSERT_TRUE(move_to_trash(*library_, rows[1].id));
  {
    // The lock is held only inside this block, so the import below can take the library.
    auto conn = library_->lock();
    // Added after move_to_trash, because from here on the trigger aborts updates of deleted_at.
    // The restore is such an update.
    ASSERT_TRUE(exec(conn.db(),
                     "CREATE TRIGGER refuse_restore BEFORE UPDATE OF deleted_at ON assets "
                     "BEGIN SELECT RAISE(ABORT, 'restore refused'); END"));
  }
  // Read from the row that was trashed, so the test still aims at the right asset if the rows come
  // in another order.
  const std::string b_ref = rows[1].source_ref;
  const std::vector<ImportItem> items{
      {.source_ref = "a", .path = jpeg("a-again.jpg"), .owned = true},    // skipped
      {.source_ref = b_ref, .path = jpeg("b-again.jpg"), .owned = true}};  // its restore fails
  // Called directly, as run() reports a failed import as a test failure and here the failure is
  // expected.
  auto report = import_items(*library_, Source::local, items, testing::count_prepared(progress_));
  ASSERT_FALSE(report);
  EXPECT_NE(error::core_error_text(report.error()).find("restore refused"), std::string::npos)
      << error::debug_text(report.error());
  // The skipped item's copy and that of the failed restore must both be gone, although the caller
  // gets an error and no report.
  for (const ImportItem& item : items) EXPECT_FALSE(fs::exists(item.path)) << item.source_ref;
  EXPECT_EQ(testing::stored_rows(*library_).size(), 2u);
}

TEST_F(ImportTest, AnOwnedFileOnAnotherFileSystemIsCopiedThenDeleted) {
  struct stat shm, here;
  // Different device numbers mean that a rename between the two folders cannot work, which forces
  // the copy. On one shared file system the test would only repeat the plain move, so it is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char folder[] = "/dev/shm/lumetto-import-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path source = fs::path(folder) / "Shot.JPG";
  testing::write_jpeg(source, 20, 10);
  const std::string bytes = testing::read_bytes(source);
  ImportReport report = run(Source::camera, {{.source_ref = "r", .path = source, .owned = true}});
  EXPECT_EQ(report.imported, 1u);
  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 1u);
  // The extension keeps its case; the copy is whole and nothing partial stays behind.
  EXPECT_EQ(rows[0].path, (originals() / (rows[0].id + ".JPG")).string());
  EXPECT_EQ(testing::read_bytes(rows[0].path), bytes);
  // The exact set of names also rules out a leftover partial file.
  EXPECT_EQ(testing::names_in(originals()), std::set<std::string>{rows[0].id + ".JPG"});
  EXPECT_FALSE(fs::exists(source));
  fs::remove_all(folder);
}

TEST_F(ImportTest, ShootingFactsAndTakenAt) {
  // In UTC this is 02:54:56; Seoul is nine hours ahead, so the expected text holds only under the
  // time zone from SetUp.
  const std::time_t mtime = 1714532096;  // 2024-05-01 11:54:56 in Seoul
  const std::string mtime_text = "2024-05-01 11:54:56";
  auto with = [](std::vector<Field> primary, std::vector<Field> exif) {
    exif::Fields fields;
    // Matches the byte order in which short_field and rational write their values.
    fields.order = ByteOrder::Little;
    fields.primary = std::move(primary);
    fields.exif = std::move(exif);
    return std::optional<exif::Fields>(std::move(fields));
  };
  auto shutter = [&](std::uint32_t n, std::uint32_t d) {
    return with({ascii(0x010F, "X")}, {rational(0x829A, n, d)});
  };
  auto camera = [&](std::vector<Field> primary) { return with(std::move(primary), {}); };
  struct Case {
    std::string name;
    std::optional<exif::Fields> fields;
    exif::ExifSummary expected;
    std::string taken_at;
  };
  // "full" carries both dates, and 0x9003 wins over 0x0132. Exposure times are reduced or written
  // as decimals: 10/30 gives "1/3" and 13/10 gives "1.3", while a zero on either side gives none.
  // A model that already starts with the make stands alone; "NIKON Z 6" does not start with "NIKON
  // CORPORATION", so both are kept. Blanks around text are cut, and a blank model counts as
  // missing.
  const Case cases[] = {
      {"full",
       with({ascii(0x010F, "Fernwhistle"), ascii(0x0110, "X1"), ascii(0x0132, "2020:01:01 00:00:00")},
            {rational(0x829A, 1, 250), rational(0x829D, 28, 10), short_field(0x8827, 400),
             rational(0x920A, 2350, 100), short_field(0xA405, 35), ascii(0xA434, " Fern 23mm F2 "),
             ascii(0x9003, "2024:05:01 12:34:56")}),
       {.camera = "Fernwhistle X1", .lens = "Fern 23mm F2", .focal_length_mm = 23.5,
        .focal_length_35mm = 35, .aperture = 2.8, .shutter = "1/250", .iso = 400,
        .taken_at = "2024-05-01 12:34:56"},
       "2024-05-01 12:34:56"},
      {"third", shutter(10, 30), {.camera = "X", .shutter = "1/3"}, mtime_text},
      {"long", shutter(13, 10), {.camera = "X", .shutter = "1.3"}, mtime_text},
      {"thirty", shutter(30, 1), {.camera = "X", .shutter = "30"}, mtime_text},
      {"zero", shutter(0, 1), {.camera = "X"}, mtime_text},
      {"no-denominator", shutter(1, 0), {.camera = "X"}, mtime_text},
      {"model-repeats-make",
       camera({ascii(0x010F, "Canon"), ascii(0x0110, "Canon EOS R5")}), {.camera = "Canon EOS R5"},
       mtime_text},
      {"model-without-make",
       camera({ascii(0x010F, "NIKON CORPORATION"), ascii(0x0110, "NIKON Z 6")}),
       {.camera = "NIKON CORPORATION NIKON Z 6"}, mtime_text},
      {"make-only", camera({ascii(0x010F, "  Apple \t")}), {.camera = "Apple"}, mtime_text},
      {"model-only", camera({ascii(0x0110, "Pixel 8")}), {.camera = "Pixel 8"}, mtime_text},
      {"blank-model", camera({ascii(0x010F, "Canon"), ascii(0x0110, "   ")}), {.camera = "Canon"},
       mtime_text},
      {"date-time-only", camera({ascii(0x0132, "2023:12:31 23:59:58")}),
       {.taken_at = "2023-12-31 23:59:58"}, "2023-12-31 23:59:58"},
      {"date-without-space", with({}, {ascii(0x9003, "2024:05:01")}), {}, mtime_text},
      {"no-exif", std::nullopt, {}, mtime_text},
  };
  std::vector<ImportItem> items;
  for (const Case& c : cases) {
    const fs::path path = jpeg(c.name + ".jpg", 8, 8, c.fields);
    // Set after the file is written, as writing would replace it. Cases without a usable date must
    // fall back to this time in taken_at, while the date in their EXIF summary stays empty.
    set_mtime(path, mtime);
    items.push_back({.source_ref = c.name, .path = path});
  }
  // The tags as a well-known writer stores them (big-endian, its own layout).
  const fs::path written = jpeg("exiftool.jpg", 8, 8);
  // Checks the reader against a block that this project's own writer did not lay out.
  testing::run_tool("/usr/bin/exiftool",
                    {"-q", "-overwrite_original", "-Make=Apple", "-Model=iPhone 15 Pro",
                     "-ExposureTime=1/120", "-FNumber=1.8", "-ISO=64", "-FocalLength=6.86",
                     "-FocalLengthIn35mmFormat=24", "-LensModel=iPhone 15 Pro back camera",
                     "-DateTimeOriginal=2024:06:02 08:09:10", written.string()});
  items.push_back({.source_ref = "exiftool", .path = written});

  ImportReport report = run(Source::local, items);
  EXPECT_EQ(report.imported, items.size());
  // Keyed by reference, so the checks below do not depend on the order of the rows.
  std::map<std::string, testing::StoredRow> rows;
  for (auto& row : testing::stored_rows(*library_)) rows[row.source_ref] = row;
  for (const Case& c : cases) {
    const testing::StoredRow& row = rows[c.name];
    auto facts = exif::read_summary(row.exif_json);
    ASSERT_TRUE(facts) << c.name;
    EXPECT_EQ(*facts, c.expected) << c.name << ": " << row.exif_json;
    EXPECT_EQ(row.taken_at, c.taken_at) << c.name;
  }
  // Compared as exact text: missing facts are stored as null, and no key is left out.
  EXPECT_EQ(rows["no-exif"].exif_json,
            R"({"camera":null,"lens":null,"focal_length_mm":null,"focal_length_35mm":null,)"
            R"("aperture":null,"shutter":null,"iso":null,"taken_at":null})");
  EXPECT_EQ(rows["exiftool"].exif_json,
            R"({"camera":"Apple iPhone 15 Pro","lens":"iPhone 15 Pro back camera","focal_length_mm":6.86,)"
            R"("focal_length_35mm":24,"aperture":1.8,"shutter":"1/120","iso":64,)"
            R"("taken_at":"2024-06-02 08:09:10"})");
}

TEST_F(ImportTest, AnInsertTheDatabaseIgnoresRemovesItsFiles) {
  // Another connection takes the reference between the read of known references and the
  // insert: its write transaction is open while the batch prepares.
  auto other = testing::open_library(root_.path());
  auto conn = other->lock();
  // Until the commit, other connections cannot see the new row. The import thus reads "taken" as
  // unknown and prepares the file.
  auto transaction = Transaction::begin(conn.db());
  ASSERT_TRUE(transaction);
  const std::string taken_id = "11111111-1111-4111-8111-111111111111";
  auto insert = Statement::prepare(
      conn.db(),
      "INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at, exif_json, "
      "imported_at) VALUES (?1, 'google_photos', 'taken', '/elsewhere.jpg', 'photo', 1, 1, "
      "'2024-01-01 00:00:00', '{}', '2024-01-01 00:00:00')");
  ASSERT_TRUE(insert);
  insert->bind(1, taken_id);
  ASSERT_TRUE(insert->run());

  const fs::path file = jpeg("taken.jpg");
  std::optional<CoreResult<ImportReport>> report;
  // On its own thread, because its insert has to wait for the transaction that this thread holds
  // open.
  std::thread importer([&] {
    report.emplace(import_items(*library_, Source::google_photos,
                                {{.source_ref = "taken", .path = file, .owned = true}}, testing::count_prepared(progress_)));
  });
  // Waits at most 2000 * 5 ms, or ten seconds, so an import that never gets through preparation
  // fails the test and does not hang it.
  for (int i = 0; i < 2000 && progress_.load() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(progress_.load(), 1u);
  // The commit must come after preparation, or the reference would already be known, and before
  // the join, since the import cannot write while this transaction is open.
  ASSERT_TRUE(transaction->commit());
  importer.join();
  ASSERT_TRUE(report && *report) << error::debug_text(report->error());
  EXPECT_EQ((*report)->imported, 0u);
  // An ignored insert counts as skipped, not as a failure, and the checks below want its preview,
  // its moved original and the incoming file gone.
  EXPECT_EQ((*report)->skipped, 1u);
  EXPECT_TRUE(testing::names_in(renders()).empty());
  EXPECT_TRUE(testing::names_in(originals()).empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST(ImportKilled, EveryRowHasWholeFilesAfterAKillMidway) {
  testing::TempDir photos;
  const fs::path photo = photos.path() / "photo.jpg";
  testing::write_jpeg(photo, 640, 480);
  const std::string photo_bytes = testing::read_bytes(photo);
  // Owned copies on another file system take the copy path, whose partial file a kill can cut.
  struct stat shm;
  const bool use_shm = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode);
  // Two delays after the third batch, so that the stop falls at different points of the work that
  // follows.
  for (int delay_ms : {0, 17}) {
    testing::TempDir root;
    std::string incoming = use_shm ? "/dev/shm/lumetto-import-XXXXXX"
                                   : (photos.path() / "in-XXXXXX").string();
    ASSERT_NE(::mkdtemp(incoming.data()), nullptr);
    {
      // Creates the library and closes it again before the child opens it.
      auto created = testing::open_library(root.path());
    }
    // Declared before killer, whose thread refers to it: the jthread is destroyed first and joins,
    // so stop outlives that use.
    std::stop_source stop;
    std::jthread killer;
    std::size_t lines = 0;
    process::RunOptions options;
    options.stop = stop.get_token();
    options.on_output = [&](std::string_view chunk) {
      // A chunk of output may hold several lines or part of one, so line ends are counted and not
      // calls.
      lines += std::count(chunk.begin(), chunk.end(), '\n');
      // joinable() is false only until the thread is started, so later output does not start a
      // second one.
      if (lines >= 3 && !killer.joinable()) {
        // The delay runs on another thread, which lets this callback return while the child goes
        // on importing.
        killer = std::jthread([&stop, delay_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          stop.request_stop();
        });
      }
    };
    // 200 batches are meant to outlast the stop; the check of stopped below fails if the child
    // finished first.
    auto finished = process::run({.program = lumetto::checkout::binary_dir() + "/core/media/media_import_child",
                                  .args = {root.path().string(), photo.string(), incoming, "200"}},
                                 options);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_TRUE(finished->stopped) << finished->status.text() << finished->error_tail;
    EXPECT_GE(lines, 3u);

    auto library = testing::open_library(root.path());
    const auto rows = testing::stored_rows(*library);
    // A line is printed only after its batch was imported, so three lines mean at least 3 * 4 = 12
    // rows.
    EXPECT_GE(rows.size(), 12u);
    EXPECT_EQ(rows.size() % 4, 0u) << "a batch is one transaction";
    std::set<std::string> ids;
    for (const auto& row : rows) {
      ids.insert(row.id);
      // Each row must lead to a complete original, byte for byte, as a row without its file would
      // be a broken asset.
      EXPECT_EQ(testing::read_bytes(row.path), photo_bytes) << row.path;
      auto preview = image_io::read_picture(root.path() / "renders" / row.id / "v0_400.jpg");
      EXPECT_TRUE(preview) << row.id;
    }
    // Files under final names are whole, whether or not a row came to hold them.
    for (const std::string& name : testing::names_in(root.path() / "originals")) {
      // A stop may leave a partial file behind. That is allowed, because its name tells it apart
      // from a finished one.
      if (name.ends_with(".partial")) continue;
      EXPECT_EQ(testing::read_bytes(root.path() / "originals" / name), photo_bytes) << name;
    }
    for (const std::string& id : testing::names_in(root.path() / "renders")) {
      for (const std::string& name : testing::names_in(root.path() / "renders" / id)) {
        if (name.ends_with(".partial")) continue;
        EXPECT_TRUE(image_io::read_picture(root.path() / "renders" / id / name)) << id << "/" << name;
      }
    }
    fs::remove_all(incoming);
  }
}

TEST(ImportList, GivesBackEachItemAsAddedAndKeepsOnlyTheChosenOnes) {
  // Entries where the reference equals the path and where it differs, an empty reference, a file
  // name set to empty beside ones left unset, and a path with a byte that is not valid UTF-8.
  const std::vector<ImportItem> added = {
      {.source_ref = "/a/one.jpg", .path = "/a/one.jpg"},
      {.source_ref = "ref-2", .path = "/b/two.jpg", .file_name = "Two.JPG", .owned = true},
      {.source_ref = "", .path = "/c/three.jpg", .file_name = ""},
      {.source_ref = "/d/four-\xef\xbf\xbd.jpg", .path = "/d/four-\xff.jpg"},
  };
  // The list is filled in two ways, by the constructor and by add_file, and both must read back
  // alike.
  ImportList list(added);
  list.add_file("/e/five.jpg", "/e/five.jpg");
  auto same = [](const ImportItem& a, const ImportItem& b) {
    return a.source_ref == b.source_ref && a.path == b.path && a.file_name == b.file_name &&
           a.owned == b.owned;
  };
  ASSERT_EQ(list.size(), 5u);
  // Indexing gives a view; item() turns it back into an ImportItem that can be compared field by
  // field.
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_TRUE(same(list[i].item(), added[i])) << i;
  EXPECT_TRUE(same(list[4].item(), {.source_ref = "/e/five.jpg", .path = "/e/five.jpg"}));

  // Removes the first and third entries, so the ones kept have to move up without changing their
  // order or mixing up their texts.
  list.keep_if([](const ImportItemView& item) {
    return item.path != "/a/one.jpg" && item.path != "/c/three.jpg";
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(same(list[0].item(), added[1]));
  EXPECT_TRUE(same(list[1].item(), added[3]));
  EXPECT_EQ(list[2].path, "/e/five.jpg");
  // Dropping the rest must leave an empty list that is still usable.
  list.keep_if([](const ImportItemView&) { return false; });
  EXPECT_TRUE(list.empty());
}

// Lists past 128 KiB keep their texts and entries in buffers mapped apart from malloc.
TEST(ImportList, AListOfTensOfThousandsGrowsAndShrinksWhole) {
  // Builds the same path again from its index, so the test needs no second copy of the list. For
  // example, 107 gives folder-10, as 107 % 97 is 10.
  auto path = [](std::size_t i) {
    return "/photos/folder-" + std::to_string(i % 97) + "/IMG_" + std::to_string(i) + ".jpg";
  };
  ImportList list;
  for (std::size_t i = 0; i < 30000; ++i) list.add_file(path(i), path(i));
  // The one entry with a file name and the owned mark, placed last so that it has to move the
  // farthest when the list shrinks.
  list.add({.source_ref = "last", .path = "/last.jpg", .file_name = "Last.jpg", .owned = true});
  ASSERT_EQ(list.size(), 30001u);
  for (std::size_t i = 0; i < 30000; ++i) ASSERT_EQ(list[i].path, path(i)) << i;
  // One index in ten ends in 7, which keeps 3000 of the 30,000; the last entry stays because it is
  // owned, making 3001.
  list.keep_if(
      [&](const ImportItemView& item) { return item.path.ends_with("7.jpg") || item.owned; });
  // The checks after this read the entries again, so they cover the texts after the storage was
  // reduced.
  list.shrink_to_fit();
  ASSERT_EQ(list.size(), 3001u);
  for (std::size_t k = 0; k < 3000; ++k) {
    // The kept entries are the indexes 7, 17, 27 and so on, so number k was 10 * k + 7.
    ASSERT_EQ(list[k].path, path(10 * k + 7)) << k;
    ASSERT_EQ(list[k].source_ref, list[k].path) << k;
  }
  EXPECT_EQ(list[3000].source_ref, "last");
  EXPECT_EQ(list[3000].file_name, "Last.jpg");
}

TEST(RemoveAssetFiles, DeletesOnlyWhatLiesInsideTheDataDirectory) {
  testing::TempDir root, outside;
  // The nested folder means that removing the asset's renders has to be recursive.
  fs::create_directories(root.path() / "renders" / "id" / "nested");
  fs::create_directories(root.path() / "originals");
  const fs::path kept = outside.path() / "keep.jpg";
  testing::write_bytes(kept, "mine");
  const fs::path inside = root.path() / "originals" / "id.jpg";
  testing::write_bytes(inside, "ours");
  // As text this path begins with the data directory, but its two ".." lead out again, to the kept
  // file when both temporary folders share a parent. Comparing prefixes alone would accept it.
  const fs::path sneaky = root.path() / "originals" / ".." / ".." / outside.path().filename() /
                          "keep.jpg";
  // The second pass also runs with the renders folder already gone, which must do no harm.
  for (const fs::path& stored : {kept, sneaky}) {
    remove_asset_files(root.path(), {.id = "id", .path = stored});
    EXPECT_TRUE(fs::exists(kept)) << stored;
  }
  // The asset's renders are removed even though its stored path was refused.
  EXPECT_FALSE(fs::exists(root.path() / "renders" / "id"));
  // The counterpart: an original that lies inside the data directory is deleted.
  remove_asset_files(root.path(), {.id = "id", .path = inside});
  EXPECT_FALSE(fs::exists(inside));
}

}  // namespace
}  // namespace lumetto::library
