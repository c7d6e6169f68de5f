// EXIF blocks: the TIFF structure of shooting facts, read and written with every
// offset, count and directory link checked against the block's bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumetto::exif {

enum class ByteOrder { Little, Big };

// One directory entry. `value` holds count × type size bytes in the block's byte order.
struct Field {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const Field&, const Field&) = default;
};

// The fields of the main image. The pointer entries that link the sub-directories
// (0x8769, 0x8825, 0xA005) are not listed: the writer makes them. The thumbnail
// directory (IFD1) is never read.
struct Fields {
  ByteOrder order = ByteOrder::Little;
  std::vector<Field> primary;
  std::vector<Field> exif;
  std::vector<Field> gps;
  std::vector<Field> interop;
  friend bool operator==(const Fields&, const Fields&) = default;
};

inline constexpr std::uint16_t kOrientation = 0x0112;
inline constexpr std::uint16_t kExifPointer = 0x8769;
inline constexpr std::uint16_t kGpsPointer = 0x8825;
inline constexpr std::uint16_t kInteropPointer = 0xA005;

// Reads a block that starts with the TIFF header. Entries whose values lie outside
// the block or have an unknown type are skipped; nothing when the header or the
// first directory is unreadable.
std::optional<Fields> read_fields(std::span<const std::uint8_t> block);

// Serialises fields as a TIFF structure: header, first directory at offset 8, then
// the Exif, GPS and interoperability directories linked by their pointers, entries
// sorted by tag. Nothing when no field is given or the block would pass 4 GiB.
std::optional<std::vector<std::uint8_t>> write_fields(const Fields& fields);

// The Orientation entry of the first directory when it is a SHORT with count 1:
// the byte offset of its value inside the block and the value.
struct OrientationEntry {
  std::size_t offset = 0;
  std::uint16_t value = 0;
};
std::optional<OrientationEntry> find_orientation(std::span<const std::uint8_t> block);

// When the block holds an Orientation of 1 to 8, writes 1 over it in place (in the
// block's byte order) and answers the old value; otherwise leaves the block alone.
std::optional<int> reset_orientation(std::vector<std::uint8_t>& block);

// A walk over 12-byte directory entries, by entry index.
struct EntryRange {
  std::size_t next = 0;
  std::size_t end = 0;
};
// The index of the next entry at or after range.next whose tag is the GPS pointer;
// entries starting at `start` + 12 × index. Entries past the buffer are skipped.
std::optional<std::size_t> find_gps_entry(EntryRange& range, std::span<const std::uint8_t> buffer,
                                          ByteOrder order, std::size_t start);

// Field helpers for the shooting facts.
const Field* find(const std::vector<Field>& fields, std::uint16_t tag);
// An ASCII field's first string (up to the first NUL), as raw bytes.
std::optional<std::string> first_string(const Field& field);
// The first value of a BYTE, SHORT or LONG field.
std::optional<std::uint32_t> first_unsigned(const Field& field, ByteOrder order);
struct Rational {
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
};
// The first value of a RATIONAL or SRATIONAL field.
std::optional<Rational> first_rational(const Field& field, ByteOrder order);

// The EXIF block of a TIFF, JPEG, PNG, WebP or HEIF file, as stored (the TIFF
// structure without any identifier in front). Nothing when the file has none or
// cannot be read.
std::optional<std::vector<std::uint8_t>> read_file_block(const std::filesystem::path& path);

// Whether an exported block keeps the location: pictures made for the public drop it.
enum class Gps { keep, drop };

// The block an exported JPEG carries: the main image's fields with the Exif
// picture size set to the exported one; no thumbnail, no offsets to data that the
// block does not carry. Nothing when the source cannot be read.
std::optional<std::vector<std::uint8_t>> export_block(std::span<const std::uint8_t> source,
                                                      std::uint32_t width, std::uint32_t height,
                                                      Gps gps = Gps::keep);

}  // namespace lumetto::exif
