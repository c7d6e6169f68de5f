/*
 * Reads, alters and writes the TIFF-style blocks that carry EXIF metadata. read_file_block
 * recognises a container by its first bytes and takes the block out; read_fields turns a block
 * into one list of fields per directory, and write_fields lays such lists out as a new block.
 * export_block joins the two for a picture of a given size, while reset_orientation changes one
 * value in place. Field values stay raw bytes in the order of their block, so Fields carries that
 * order along to the writer and to whoever decodes a value.
 */
#include "core/library/exif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "core/library/stdio_file.h"

namespace lumetto::exif {
namespace {

// Tag (2 bytes), type (2), count (4), then the value or its offset (4).
constexpr std::size_t kEntrySize = 12;
// Largest file read whole when it is a TIFF container (camera RAW files).
constexpr std::uint64_t kMaxTiffFile = 512ull << 20;

// Bytes taken by one value of a field type. 0 marks an unknown type: the reader skips such fields
// and the writer refuses them.
std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;  // BYTE ASCII SBYTE UNDEFINED
    case 3:
    case 8:
      return 2;  // SHORT SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;  // LONG SLONG FLOAT IFD
    case 5:
    case 10:
    case 12:
      return 8;  // RATIONAL SRATIONAL DOUBLE
    default:
      return 0;
  }
}

// The caller has to make sure that both bytes exist. 2A 00 reads as 42 in little-endian order and
// as 0x2A00 in big-endian order.
std::uint16_t get16(const std::uint8_t* p, ByteOrder order) {
  return order == ByteOrder::Little ? std::uint16_t(p[0] | p[1] << 8)
                                    : std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p, ByteOrder order) {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 does not
  // fit a signed int.
  return order == ByteOrder::Little ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                          std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24
                                    : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                          std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
void put16(std::uint8_t* p, std::uint16_t v, ByteOrder order) {
  if (order == ByteOrder::Little) {
    p[0] = v & 0xFF, p[1] = v >> 8;
  } else {
    p[0] = v >> 8, p[1] = v & 0xFF;
  }
}
void put32(std::uint8_t* p, std::uint32_t v, ByteOrder order) {
  if (order == ByteOrder::Little) {
    // The low half goes first here and the high half first below, so 8 becomes 08 00 00 00 or 00
    // 00 00 08.
    put16(p, v & 0xFFFF, order), put16(p + 2, v >> 16, order);
  } else {
    put16(p, v >> 16, order), put16(p + 2, v & 0xFFFF, order);
  }
}

// The byte order and first-directory offset of a TIFF header.
struct Header {
  ByteOrder order;
  std::uint32_t first_ifd;
};
// Accepts a block that starts with II or MM and the number 42 in that order. The directory offset
// is passed on as found, and whoever follows it must check it against the block.
std::optional<Header> read_header(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return std::nullopt;
  ByteOrder order;
  if (b[0] == 'I' && b[1] == 'I') {
    order = ByteOrder::Little;
  } else if (b[0] == 'M' && b[1] == 'M') {
    order = ByteOrder::Big;
  } else {
    return std::nullopt;
  }
  if (get16(&b[2], order) != 42) return std::nullopt;
  return Header{order, get32(&b[4], order)};
}

// Reads the directories of one block. The visited offsets and the copy budget last for the whole
// reader, so they hold across the primary directory and its sub-directories together.
class DirectoryReader {
 public:
  // The budget is four times the block plus 64 KiB: a block of 1000 bytes allows 4000 + 65536 =
  // 69536 bytes of copied values.
  DirectoryReader(std::span<const std::uint8_t> block, ByteOrder order)
      : block_(block), order_(order), budget_(4 * std::uint64_t{block.size()} + (64 << 10)) {}

  // Reads the directory at `offset` into `out`; sub-directory pointers listed in
  // `pointers` are answered instead of being kept. False when the directory is
  // unreadable or was read before (a loop).
  bool read(std::uint64_t offset, std::vector<Field>& out,
            std::span<const std::uint16_t> pointer_tags,
            std::vector<std::pair<std::uint16_t, std::uint32_t>>& pointers) {
    if (offset + 2 > block_.size() || !visited_.insert(offset).second) return false;
    std::size_t count = get16(&block_[offset], order_);
    // A count that promises more than the block holds is cut to what fits. With 100 bytes and the
    // directory at 8 that is (100 - 10) / 12 = 7 entries.
    std::size_t fit = (block_.size() - offset - 2) / kEntrySize;
    count = std::min(count, fit);
    std::set<std::uint16_t> seen;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = &block_[offset + 2 + i * kEntrySize];
      Field field{get16(e, order_), get16(e + 2, order_), get32(e + 4, order_), {}};
      std::size_t unit = type_size(field.type);
      // The first entry of a tag with a known type counts and later ones are dropped, even if the
      // value of the first turns out to be out of reach.
      if (unit == 0 || !seen.insert(field.tag).second) continue;
      if (std::find(pointer_tags.begin(), pointer_tags.end(), field.tag) != pointer_tags.end()) {
        if ((field.type == 4 || field.type == 13) && field.count == 1) {
          pointers.emplace_back(field.tag, get32(e + 8, order_));
        }
        // A pointer tag is kept out of the fields even when it is malformed, since its old offset
        // would mean nothing in a newly written block.
        continue;
      }
      std::uint64_t size = std::uint64_t{field.count} * unit;
      const std::uint8_t* data = e + 8;
      // Up to 4 bytes sit in the entry itself. Longer values, such as a single RATIONAL of 8
      // bytes, lie at an offset counted from the start of the block.
      if (size > 4) {
        std::uint64_t at = get32(e + 8, order_);
        if (at + size > block_.size()) continue;
        data = &block_[at];
      }
      // Drops only this field; a smaller one after it may still fit the budget.
      if (size > budget_) continue;
      budget_ -= size;
      field.value.assign(data, data + size);
      out.push_back(std::move(field));
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> block_;
  ByteOrder order_;
  std::uint64_t budget_;  // bytes that values may copy: overlapping values cannot blow up
  std::set<std::uint64_t> visited_;
};

// Gives 0 when the tag is missing. That cannot be mistaken for a directory, because the header
// stands at offset 0.
std::uint32_t pointer_to(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& pointers,
                         std::uint16_t tag) {
  for (auto& [t, at] : pointers) {
    if (t == tag) return at;
  }
  return 0;
}

// One directory to write: its fields plus the pointer entries it links.
struct OutDirectory {
  // These point into the caller's Fields and into pointers below, so neither may grow or move once
  // this list is filled.
  std::vector<const Field*> entries;
  std::vector<Field> pointers;  // values filled once offsets are known
  std::uint32_t offset = 0;
  std::uint64_t size = 0;
};

// Rounds up to an even number, 5 to 6 while 6 stays, because TIFF places values at even offsets.
std::uint64_t padded(std::uint64_t n) { return n + (n & 1); }

}  // namespace

std::optional<Fields> read_fields(std::span<const std::uint8_t> block) {
  auto header = read_header(block);
  if (!header) return std::nullopt;
  Fields fields;
  fields.order = header->order;
  DirectoryReader reader(block, header->order);
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pointers;
  constexpr std::array<std::uint16_t, 3> primary_pointers{kExifPointer, kGpsPointer,
                                                          kInteropPointer};
  // Only the primary directory has to be readable. A broken sub-directory leaves its own list
  // empty, and the other fields are still returned.
  if (!reader.read(header->first_ifd, fields.primary, primary_pointers, pointers)) {
    return std::nullopt;
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> sub;
  if (auto at = pointer_to(pointers, kExifPointer)) {
    // The interop directory is linked from here. The other two tags are listed so that stray ones
    // are not kept as fields.
    constexpr std::array<std::uint16_t, 3> exif_pointers{kInteropPointer, kExifPointer,
                                                         kGpsPointer};
    reader.read(at, fields.exif, exif_pointers, sub);
  }
  // The GPS and interop directories link no further: pointers met there end up in this list and
  // are not followed.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> none;
  constexpr std::array<std::uint16_t, 3> all_pointers{kExifPointer, kGpsPointer, kInteropPointer};
  if (auto at = pointer_to(pointers, kGpsPointer)) {
    reader.read(at, fields.gps, all_pointers, none);
  }
  if (auto at = pointer_to(sub, kInteropPointer)) {
    reader.read(at, fields.interop, all_pointers, none);
  }
  return fields;
}

// First settles the size and offset of each directory, then writes the bytes. Gives nullopt for a
// value whose length does not match its type and count, for nothing to write, for more than 65535
// entries in a directory and for a block too big for 32-bit offsets.
std::optional<std::vector<std::uint8_t>> write_fields(const Fields& fields) {
  const ByteOrder order = fields.order;
  auto make_pointer = [](std::uint16_t tag) {
    return Field{tag, 4, 1, std::vector<std::uint8_t>(4)};
  };
  OutDirectory ifd0, exif, gps, interop;
  for (auto [dir, list] : {std::pair{&ifd0, &fields.primary}, std::pair{&exif, &fields.exif},
                           std::pair{&gps, &fields.gps}, std::pair{&interop, &fields.interop}}) {
    for (const Field& f : *list) {
      if (type_size(f.type) == 0 || f.value.size() != std::uint64_t{f.count} * type_size(f.type)) {
        return std::nullopt;
      }
      dir->entries.push_back(&f);
    }
  }
  bool has_interop = !interop.entries.empty();
  // The interop directory is reached through the EXIF one, so it calls for an EXIF directory even
  // when that has no fields of its own.
  bool has_exif = !exif.entries.empty() || has_interop;
  bool has_gps = !gps.entries.empty();
  if (ifd0.entries.empty() && !has_exif && !has_gps) return std::nullopt;
  // Pointer entries are added before the layout loop takes their addresses; a later push_back
  // could move them.
  if (has_exif) ifd0.pointers.push_back(make_pointer(kExifPointer));
  if (has_gps) ifd0.pointers.push_back(make_pointer(kGpsPointer));
  if (has_interop) exif.pointers.push_back(make_pointer(kInteropPointer));

  std::vector<OutDirectory*> dirs{&ifd0};
  if (has_exif) dirs.push_back(&exif);
  if (has_gps) dirs.push_back(&gps);
  if (has_interop) dirs.push_back(&interop);

  std::uint64_t at = 8;
  for (OutDirectory* d : dirs) {
    for (Field& p : d->pointers) d->entries.push_back(&p);
    // TIFF wants entries in rising tag order, so the pointers are sorted in among the ordinary
    // fields.
    std::stable_sort(d->entries.begin(), d->entries.end(),
                     [](const Field* a, const Field* b) { return a->tag < b->tag; });
    if (d->entries.size() > 0xFFFF) return std::nullopt;
    // The count, the entries and the link to a next directory, then the long values. One SHORT and
    // one RATIONAL take 2 + 24 + 4 + 8 = 38 bytes, so a directory after them starts at 8 + 38 =
    // 46.
    d->size = 2 + kEntrySize * d->entries.size() + 4;
    for (const Field* f : d->entries) {
      if (f->value.size() > 4) d->size += padded(f->value.size());
    }
    // The cast loses nothing, as the check at the end of the previous round kept the position
    // within 32 bits.
    d->offset = static_cast<std::uint32_t>(at);
    at += d->size;
    if (at > 0xFFFFFFFFull) return std::nullopt;
  }
  auto offset_of = [&](std::uint16_t tag) {
    return tag == kExifPointer ? exif.offset : tag == kGpsPointer ? gps.offset : interop.offset;
  };
  // A separate pass, because the primary directory comes first yet points to directories whose
  // offsets are settled after its own.
  for (OutDirectory* d : dirs) {
    for (Field& p : d->pointers) put32(p.value.data(), offset_of(p.tag), order);
  }

  // The zero fill also supplies the padding after odd values and the unused bytes of short ones.
  std::vector<std::uint8_t> out(at, 0);
  out[0] = out[1] = order == ByteOrder::Little ? 'I' : 'M';
  put16(&out[2], 42, order);
  put32(&out[4], 8, order);
  for (OutDirectory* d : dirs) {
    std::uint8_t* p = &out[d->offset];
    put16(p, static_cast<std::uint16_t>(d->entries.size()), order);
    // Must follow the same sum as the size above, or the values would run into the next directory.
    std::size_t data_at = d->offset + 2 + kEntrySize * d->entries.size() + 4;
    for (std::size_t i = 0; i < d->entries.size(); ++i) {
      const Field& f = *d->entries[i];
      std::uint8_t* e = p + 2 + i * kEntrySize;
      put16(e, f.tag, order);
      put16(e + 2, f.type, order);
      put32(e + 4, f.count, order);
      if (f.value.size() <= 4) {
        std::copy(f.value.begin(), f.value.end(), e + 8);
      } else {
        put32(e + 8, static_cast<std::uint32_t>(data_at), order);
        std::copy(f.value.begin(), f.value.end(), out.begin() + data_at);
        data_at += padded(f.value.size());
      }
    }
    // the next-directory link stays 0: no thumbnail directory
  }
  return out;
}

// Looks in the first directory only and gives the position of the value within the block, so that
// it can be overwritten in place.
std::optional<OrientationEntry> find_orientation(std::span<const std::uint8_t> block) {
  auto header = read_header(block);
  if (!header) return std::nullopt;
  std::uint64_t offset = header->first_ifd;
  if (offset + 2 > block.size()) return std::nullopt;
  std::size_t count = get16(&block[offset], header->order);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t e = offset + 2 + i * kEntrySize;
    if (e + kEntrySize > block.size()) break;
    if (get16(&block[e], header->order) != kOrientation) continue;
    // Must be a single SHORT; its two bytes then stand at the front of the value slot, in either
    // byte order.
    if (get16(&block[e + 2], header->order) != 3 || get32(&block[e + 4], header->order) != 1) {
      return std::nullopt;
    }
    return OrientationEntry{static_cast<std::size_t>(e + 8), get16(&block[e + 8], header->order)};
  }
  return std::nullopt;
}

// Sets the stored orientation to 1, which means upright, and gives back the former value. Without
// an entry, or with a value outside 1 to 8, the block stays as it was.
std::optional<int> reset_orientation(std::vector<std::uint8_t>& block) {
  auto entry = find_orientation(block);
  if (!entry || entry->value < 1 || entry->value > 8) return std::nullopt;
  put16(&block[entry->offset], 1, block[0] == 'I' ? ByteOrder::Little : ByteOrder::Big);
  return entry->value;
}

// Moves range.next past each entry it looks at, so another call with the same range carries on
// after the last hit. The result is the entry's index, not its offset.
std::optional<std::size_t> find_gps_entry(EntryRange& range, std::span<const std::uint8_t> buffer,
                                          ByteOrder order, std::size_t start) {
  while (range.next < range.end) {
    const std::size_t index = range.next++;
    // Checked before adding: start + 12 x index wraps for a start near SIZE_MAX.
    if (start > buffer.size() || index > (buffer.size() - start) / kEntrySize) continue;
    const std::size_t at = start + index * kEntrySize;
    // Only the two tag bytes are read, so an entry cut off after them can still match.
    if (buffer.size() - at < 2) continue;
    if (get16(&buffer[at], order) == kGpsPointer) return index;
  }
  return std::nullopt;
}

// The result points into the given vector and lasts only until that changes.
const Field* find(const std::vector<Field>& fields, std::uint16_t tag) {
  for (const Field& f : fields) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

std::optional<std::string> first_string(const Field& field) {
  if (field.type != 2) return std::nullopt;
  // Text without a closing zero is taken whole, as find then gives the end.
  auto end = std::find(field.value.begin(), field.value.end(), 0);
  return std::string(field.value.begin(), end);
}

// Takes the first of several values, and only from BYTE, SHORT and LONG fields.
std::optional<std::uint32_t> first_unsigned(const Field& field, ByteOrder order) {
  if (field.value.size() < type_size(field.type) || field.count == 0) return std::nullopt;
  switch (field.type) {
    case 1:
      return field.value[0];
    case 3:
      return get16(field.value.data(), order);
    case 4:
      return get32(field.value.data(), order);
    default:
      return std::nullopt;
  }
}

std::optional<Rational> first_rational(const Field& field, ByteOrder order) {
  if (field.value.size() < 8 || (field.type != 5 && field.type != 10)) return std::nullopt;
  std::uint32_t n = get32(field.value.data(), order);
  std::uint32_t d = get32(field.value.data() + 4, order);
  // SRATIONAL has the same bytes read as signed, so 0xFFFFFFFF becomes -1. A denominator of 0 is
  // passed on as it is.
  if (field.type == 10) {
    return Rational{static_cast<std::int32_t>(n), static_cast<std::int32_t>(d)};
  }
  return Rational{n, d};
}

// ---- containers ----

namespace {

using library::File;

bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

std::optional<std::vector<std::uint8_t>> read_bytes(std::FILE* f, std::uint64_t n) {
  // Checked before the memory is claimed, because the length often comes straight from the file.
  if (n > kMaxTiffFile) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  if (!read_exact(f, out.data(), n)) return std::nullopt;
  return out;
}

bool is_tiff(std::span<const std::uint8_t> b) { return read_header(b).has_value(); }

// Removes the "Exif" marker with its two zero bytes where there is one, and accepts the rest only
// if a TIFF header follows.
std::optional<std::vector<std::uint8_t>> strip_exif_prefix(std::vector<std::uint8_t> data) {
  static constexpr std::uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
  if (data.size() >= 6 && std::equal(kPrefix, kPrefix + 6, data.begin())) {
    data.erase(data.begin(), data.begin() + 6);
  }
  if (!is_tiff(data)) return std::nullopt;
  return data;
}

// Goes from segment to segment, starting after the two-byte start marker, until an APP1 segment
// yields a block.
std::optional<std::vector<std::uint8_t>> jpeg_block(std::FILE* f) {
  std::fseek(f, 2, SEEK_SET);
  for (;;) {
    std::uint8_t m[4];
    if (!read_exact(f, m, 2) || m[0] != 0xFF) return std::nullopt;
    while (m[1] == 0xFF) {  // fill bytes
      if (!read_exact(f, m + 1, 1)) return std::nullopt;
    }
    if (m[1] == 0xDA || m[1] == 0xD9) return std::nullopt;  // scan or end: no more headers
    // These markers stand alone, with no length after them.
    if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) continue;
    if (!read_exact(f, m + 2, 2)) return std::nullopt;
    std::size_t length = m[2] << 8 | m[3];
    // The length counts its own two bytes, so a segment holds length - 2 bytes and a value below 2
    // is malformed.
    if (length < 2) return std::nullopt;
    if (m[1] == 0xE1 && length >= 8) {
      auto data = read_bytes(f, length - 2);
      if (!data) return std::nullopt;
      if (auto block = strip_exif_prefix(std::move(*data))) return block;
      // APP1 also carries XMP. The segment has been read to its end, so the next marker follows
      // directly.
      continue;
    }
    if (std::fseek(f, static_cast<long>(length - 2), SEEK_CUR) != 0) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> png_block(std::FILE* f) {
  std::fseek(f, 8, SEEK_SET);
  for (;;) {
    std::uint8_t h[8];
    if (!read_exact(f, h, 8)) return std::nullopt;
    std::uint32_t length = get32(h, ByteOrder::Big);
    if (std::memcmp(h + 4, "eXIf", 4) == 0) {
      auto data = read_bytes(f, length);
      if (!data) return std::nullopt;
      return strip_exif_prefix(std::move(*data));
    }
    if (std::memcmp(h + 4, "IEND", 4) == 0) return std::nullopt;
    // Skips the data and the 4-byte checksum behind it.
    if (std::fseek(f, static_cast<long>(length) + 4, SEEK_CUR) != 0) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> webp_block(std::FILE* f) {
  std::fseek(f, 12, SEEK_SET);
  for (;;) {
    std::uint8_t h[8];
    if (!read_exact(f, h, 8)) return std::nullopt;
    std::uint32_t length = get32(h + 4, ByteOrder::Little);
    if (std::memcmp(h, "EXIF", 4) == 0) {
      auto data = read_bytes(f, length);
      if (!data) return std::nullopt;
      return strip_exif_prefix(std::move(*data));
    }
    // RIFF pads chunks to an even length without counting the extra byte: a length of 5 skips 6.
    if (std::fseek(f, static_cast<long>(length + (length & 1)), SEEK_CUR) != 0) {
      return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> heif_block(const std::filesystem::path& path) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(),
                                                             heif_context_free);
  if (!ctx || heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(
      raw_handle, heif_image_handle_release);
  heif_item_id id;
  // Asks for one ID at most, so the first Exif item is the one used.
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) {
    return std::nullopt;
  }
  std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  if (size < 4 || size > kMaxTiffFile) return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if (heif_image_handle_get_metadata(handle.get(), id, data.data()).code != heif_error_Ok) {
    return std::nullopt;
  }
  // the item starts with the offset of the TIFF header after these four bytes
  std::uint64_t skip = 4 + std::uint64_t{get32(data.data(), ByteOrder::Big)};
  // The sum is made in 64 bits, so a huge offset cannot wrap round to a small one. An offset of 6
  // skips 10 bytes.
  if (skip >= size) return std::nullopt;
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(skip));
  return strip_exif_prefix(std::move(data));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_file_block(const std::filesystem::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  // Has to come before the first read, as the buffer of a stream may not be changed later.
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  std::uint8_t head[16] = {};
  std::size_t got = std::fread(head, 1, sizeof head, f.get());
  std::span<const std::uint8_t> sig(head, got);
  // In a TIFF container the offsets count from the start of the file, so the whole file is the
  // block.
  if (is_tiff(sig)) {
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
    long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
    return read_bytes(f.get(), static_cast<std::uint64_t>(size));
  }
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return jpeg_block(f.get());
  if (got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return png_block(f.get());
  if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    return webp_block(f.get());
  }
  if (got >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
    // libheif opens the path itself, so this handle is no longer needed.
    f.reset();
    return heif_block(path);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> export_block(std::span<const std::uint8_t> source,
                                                      std::uint32_t width, std::uint32_t height,
                                                      Gps gps) {
  // Reading and rewriting also leaves behind what the field lists do not hold, such as a thumbnail
  // directory.
  auto fields = read_fields(source);
  if (!fields) return std::nullopt;
  if (gps == Gps::drop) fields->gps.clear();  // the writer then makes no GPS pointer
  // offsets into picture data the block does not carry
  constexpr std::uint16_t kDangling[] = {0x0111, 0x0117, 0x0144, 0x0145, 0x014A, 0x0201, 0x0202};
  std::erase_if(fields->primary, [&](const Field& f) {
    return std::find(std::begin(kDangling), std::end(kDangling), f.tag) != std::end(kDangling);
  });
  // Both size tags are taken out and added anew, so each is there exactly once even if the source
  // lacked it. Their place in the list does not matter, since the writer sorts by tag.
  for (std::uint16_t tag : {std::uint16_t{0xA002}, std::uint16_t{0xA003}}) {
    std::erase_if(fields->exif, [&](const Field& f) { return f.tag == tag; });
    Field size{tag, 4, 1, std::vector<std::uint8_t>(4)};
    put32(size.value.data(), tag == 0xA002 ? width : height, fields->order);
    fields->exif.push_back(std::move(size));
  }
  return write_fields(*fields);
}

}  // namespace lumetto::exif
