/*
 * Makes the inputs of an import on disk and reads back the bytes, folder names and asset rows
 * found afterwards. Pictures go from flat pixels through the JPEG encoder to write_bytes, while
 * png_header assembles its bytes by hand. Failures are reported through gtest: an ASSERT in a void
 * helper ends that helper only, so the calling test runs on unless it checks for a fatal failure
 * itself.
 */
#include "core/media/import_test_support.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/library/jpeg_encode.h"
#include "core/library/sql.h"
#include "platform/process/child_process.h"

namespace lumetto::library::testing {
namespace fs = std::filesystem;

render::RgbImage flat_picture(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                              std::uint8_t green, std::uint8_t blue) {
  render::RgbImage picture(width, height);
  // Pixels are three interleaved bytes without padding, so a 2 x 1 picture has 6 bytes and i takes
  // 0 and 3.
  for (std::size_t i = 0; i < picture.pixels.size(); i += 3) {
    picture.pixels[i] = red;
    picture.pixels[i + 1] = green;
    picture.pixels[i + 2] = blue;
  }
  return picture;
}

void write_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height,
                const std::optional<exif::Fields>& fields) {
  std::optional<std::vector<std::uint8_t>> block;
  if (fields) block = exif::write_fields(*fields);
  auto jpeg = encode_jpeg(flat_picture(width, height, 200, 120, 40), 90, block);
  ASSERT_TRUE(jpeg);
  write_bytes(path, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream not good, so this one check covers opening as well as
  // writing.
  ASSERT_TRUE(out.good()) << path;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields the end iterator instead of
  // an exception. Subfolders are listed by name but not entered.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::vector<StoredRow> stored_rows(Library& library) {
  auto conn = library.lock();
  // The column order here is tied to the indexes 0 to 12 below. The id settles the order of rows
  // with the same source_ref.
  auto query = Statement::prepare(
      conn.db(),
      "SELECT id, source, source_ref, path, kind, width, height, taken_at, exif_json, file_name, "
      "duration_ms, media_json, deleted_at IS NOT NULL FROM assets ORDER BY source_ref, id");
  EXPECT_TRUE(query);
  std::vector<StoredRow> rows;
  // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned, hence
  // the explicit return.
  if (!query) return rows;
  while (true) {
    auto more = query->step();
    EXPECT_TRUE(more);
    // Both a failed step and the end of the rows stop the loop; after a failure the rows read so
    // far are still returned.
    if (!more || !*more) break;
    StoredRow row;
    row.id = *query->text(0);
    row.source = *query->text(1);
    row.source_ref = *query->text(2);
    row.path = *query->text(3);
    row.kind = *query->text(4);
    row.width = *query->u32(5);
    row.height = *query->u32(6);
    row.taken_at = *query->text(7);
    row.exif_json = *query->text(8);
    row.file_name = *query->optional_text(9);
    row.duration_ms = *query->optional_integer(10);
    row.media_json = *query->optional_text(11);
    row.trashed = *query->integer(12) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto done = process::run({.program = program, .args = args});
  // The first check is for a program that could not be run at all, the second for one that ran and
  // ended badly.
  ASSERT_TRUE(done) << program << ": " << done.error().message;
  ASSERT_TRUE(done->status.success()) << program << ": " << done->error_tail;
}

std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string chunk = "IHDR";
  for (std::uint32_t v : {width, height}) {
    // PNG numbers are big-endian: 1280 is 0x00000500 and becomes the bytes 00 00 05 00.
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char(v >> shift);
  }
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  // The checksum covers the chunk's type and its 13 data bytes, but not the length field, which is
  // therefore added only afterwards.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  std::string out = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0d", 4) + chunk;
  for (int shift = 24; shift >= 0; shift -= 8) out += char(crc >> shift);
  return out;
}

ImportProgress count_prepared(std::atomic<std::size_t>& counter) {
  // The counter is captured by reference and must outlive the callback. Calls are counted, not the
  // reported number, and a call with done at 0 adds nothing.
  return [&counter](std::size_t done, std::size_t) {
    if (done > 0) counter.fetch_add(1);
  };
}

}  // namespace lumetto::library::testing
