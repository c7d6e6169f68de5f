/*
 * Tests the EXIF reader, writer, orientation reset, GPS walk, export and container lookup. Most
 * cases build Fields with the small helpers, serialise them with write_fields and check what comes
 * back, so a writer fault can show up in tests of other functions. The hostile cases spell out raw
 * bytes instead, because they need blocks with false counts and offsets. The file tests wrap a
 * written block in a minimal container in the temporary directory and expect exactly that block
 * back.
 */
#include "core/library/exif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace lumetto::exif {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The count includes the closing NUL: "Fernwhistle" has 11 characters and gets count 12, matching
// the 12 value bytes.
Field ascii(std::uint16_t tag, const std::string& text) {
  Field f{tag, 2, static_cast<std::uint32_t>(text.size() + 1), Bytes(text.begin(), text.end())};
  f.value.push_back(0);
  return f;
}
// The value must already be in the block's byte order: 400 is 0x0190, stored as 90 01 in
// little-endian and 01 90 in big-endian.
Field short_field(std::uint16_t tag, std::uint16_t v, ByteOrder order) {
  Bytes b = order == ByteOrder::Little ? Bytes{std::uint8_t(v), std::uint8_t(v >> 8)}
                                       : Bytes{std::uint8_t(v >> 8), std::uint8_t(v)};
  return Field{tag, 3, 1, b};
}
Field rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d, ByteOrder order) {
  Bytes b(8);
  for (int i = 0; i < 4; ++i) {
    // Little-endian shifts run 0, 8, 16, 24 and big-endian ones 24, 16, 8, 0, so a denominator of
    // 250 lands in b[4] or b[7].
    int shift = order == ByteOrder::Little ? 8 * i : 24 - 8 * i;
    b[i] = std::uint8_t(n >> shift);
    b[4 + i] = std::uint8_t(d >> shift);
  }
  return Field{tag, 5, 1, b};
}

Fields sample(ByteOrder order) {
  Fields f;
  f.order = order;
  f.primary = {ascii(0x010F, "Fernwhistle"), ascii(0x0110, "Fernwhistle X1"),
               short_field(kOrientation, 6, order)};
  // 0x8827 stands after 0x9003 on purpose of the round trip: the list is out of tag order, so the
  // writer's sorting is really exercised.
  f.exif = {rational(0x829A, 1, 250, order), rational(0x829D, 28, 10, order),
            ascii(0x9003, "2024:05:01 12:34:56"), short_field(0x8827, 400, order)};
  f.gps = {ascii(0x0001, "N"), rational(0x0002, 52, 1, order)};
  f.interop = {ascii(0x0001, "R98")};
  return f;
}

TEST(ExifFields, RoundTripInBothByteOrders) {
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    Fields fields = sample(order);
    auto block = write_fields(fields);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[0], order == ByteOrder::Little ? 'I' : 'M');
    auto back = read_fields(*block);
    ASSERT_TRUE(back);
    // the writer sorts entries by tag
    Fields sorted = fields;
    for (auto* list : {&sorted.primary, &sorted.exif, &sorted.gps, &sorted.interop}) {
      std::stable_sort(list->begin(), list->end(),
                       [](const Field& a, const Field& b) { return a.tag < b.tag; });
    }
    EXPECT_EQ(*back, sorted);
    EXPECT_EQ(first_string(*find(back->primary, 0x0110)), "Fernwhistle X1");
    EXPECT_EQ(first_unsigned(*find(back->exif, 0x8827), order), 400u);
    auto fnumber = first_rational(*find(back->exif, 0x829D), order);
    ASSERT_TRUE(fnumber);
    EXPECT_EQ(fnumber->numerator, 28);
    EXPECT_EQ(fnumber->denominator, 10);
  }
}

TEST(ExifFields, WriterRefusesNothingAndInconsistentFields) {
  EXPECT_FALSE(write_fields(Fields{}));
  Fields bad;
  // Ten one-byte characters are claimed but only three bytes given, which breaks the count × type
  // size rule of Field.
  bad.primary = {Field{0x010F, 2, 10, Bytes(3)}};
  EXPECT_FALSE(write_fields(bad));
  // With no primary fields the first directory still has to exist, since the GPS directory is
  // reached only through a pointer in it.
  Fields gps_only;
  gps_only.gps = {ascii(0x0001, "N")};
  auto block = write_fields(gps_only);
  ASSERT_TRUE(block);
  EXPECT_EQ(read_fields(*block)->gps, gps_only.gps);
}

TEST(ExifOrientation, ResetInPlaceInTheBlocksByteOrder) {
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    Bytes block = *write_fields(sample(order));
    auto entry = find_orientation(block);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value, 6);
    Bytes before = block;
    EXPECT_EQ(reset_orientation(block), 6);
    Bytes one = order == ByteOrder::Little ? Bytes{1, 0} : Bytes{0, 1};
    EXPECT_EQ(Bytes(block.begin() + entry->offset, block.begin() + entry->offset + 2), one);
    // Apart from the two value bytes nothing may change, so offsets and neighbouring entries stay
    // valid.
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i != entry->offset && i != entry->offset + 1) {
        ASSERT_EQ(block[i], before[i]) << i;
      }
    }
  }
}

TEST(ExifOrientation, OtherValuesAndTypesStayUntouched) {
  struct Case {
    Field field;
    bool found;
  };
  const ByteOrder le = ByteOrder::Little;
  // 0 and 9 are well-formed SHORT entries, so they are found, but lie outside 1 to 8 and are not
  // reset. The LONG and the pair of SHORTs are not found at all, though their first value is 6.
  Case cases[] = {{short_field(kOrientation, 0, le), true},
                  {short_field(kOrientation, 9, le), true},
                  {Field{kOrientation, 4, 1, Bytes{6, 0, 0, 0}}, false},
                  {Field{kOrientation, 3, 2, Bytes{6, 0, 6, 0}}, false}};
  for (const Case& c : cases) {
    Fields f;
    f.primary = {c.field};
    Bytes block = *write_fields(f);
    Bytes before = block;
    EXPECT_EQ(find_orientation(block).has_value(), c.found);
    EXPECT_FALSE(reset_orientation(block));
    EXPECT_EQ(block, before);
  }
}

// A little-endian block built by hand: header, then the given directory bytes at 8.
Bytes hand_block(std::initializer_list<std::uint8_t> body) {
  // The last four header bytes put the first directory at offset 8, so `body` starts with the
  // two-byte entry count.
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
  b.insert(b.end(), body);
  return b;
}

TEST(ExifHostile, LoopsHugeCountsAndOffsetsPastTheEnd) {
  struct Case {
    const char* what;
    Bytes block;
    bool readable;
    std::size_t primary = 0;
  };
  // `primary` is the number of entries that must survive. A false entry count keeps the one real
  // entry, while a bad value or type drops just that entry and leaves a readable, empty directory.
  // The huge count needs 0xFFFFFFFF × 8 bytes, which does not fit in 32 bits. In the loop case
  // both pointers hold 8, the first directory itself; pointers are not listed, hence 0 entries.
  Case cases[] = {
      {"empty", {}, false},
      {"header only", {'I', 'I', 42, 0}, false},
      {"bad magic", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, false},
      {"first directory past the end", {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0}, false},
      // 0xFFFF entries claimed, one present
      {"entry count larger than the block",
       hand_block({0xFF, 0xFF, 0x0F, 0x01, 2, 0, 2, 0, 0, 0, 'A', 0, 0, 0}), true, 1},
      // RATIONAL with count 0xFFFFFFFF at offset 8
      {"huge count",
       hand_block({1, 0, 0x9A, 0x82, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0, 0, 0, 0, 0}), true},
      {"value offset past the end",
       hand_block({1, 0, 0x0F, 0x01, 2, 0, 10, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), true},
      // Exif pointer back to the first directory, GPS pointer to itself
      {"directory loops", hand_block({2,    0, 0x69, 0x87, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0x25,
                                      0x88, 4, 0,    1,    0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}),
       true},
      {"unknown type", hand_block({1, 0, 0x0F, 0x01, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       true},
  };
  for (const Case& c : cases) {
    auto fields = read_fields(c.block);
    EXPECT_EQ(fields.has_value(), c.readable) << c.what;
    if (fields) {
      EXPECT_EQ(fields->primary.size(), c.primary) << c.what;
      EXPECT_TRUE(fields->exif.empty() && fields->gps.empty()) << c.what;
    }
    EXPECT_FALSE(find_orientation(c.block)) << c.what;
  }
}

// Copying everything would take 4000 × 1024 = 4096000 bytes from a block of 49038. The bound below
// is 4 × 49038 + 65536 = 261688 bytes, room for 255 whole values, and more than 100 must still be
// read so that the limit does not throw away the lot.
TEST(ExifHostile, OverlappingValuesCannotBlowUpMemory) {
  // 4000 entries, each a 1 KiB value at the same offset
  const std::size_t n = 4000;
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0, std::uint8_t(n), std::uint8_t(n >> 8)};
  // Header, entry count, entries and the four-byte link to the next directory: 8 + 2 + 48000 + 4 =
  // 48014, which fits the three offset bytes written below.
  std::size_t data_at = 8 + 2 + 12 * n + 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t tag = std::uint16_t(0x1000 + i);
    std::uint32_t at = std::uint32_t(data_at);
    // Type 7 has one-byte units, and the count bytes 0, 4, 0, 0 make 1024.
    Bytes e{std::uint8_t(tag),     std::uint8_t(tag >> 8), 7, 0, 0, 4, 0, 0, std::uint8_t(at),
            std::uint8_t(at >> 8), std::uint8_t(at >> 16), 0};
    b.insert(b.end(), e.begin(), e.end());
  }
  b.resize(data_at + 1024, 0x55);
  auto fields = read_fields(b);
  ASSERT_TRUE(fields);
  std::size_t copied = 0;
  for (const Field& f : fields->primary) copied += f.value.size();
  EXPECT_LE(copied, 4 * b.size() + (64 << 10));
  EXPECT_GT(fields->primary.size(), 100u);
}

TEST(ExifGps, FindGpsEntryWalksTheRange) {
  // entries at offset 2: tags 0x010F, 0x8825, 0x8825; the buffer ends inside the fourth
  Bytes buffer(2 + 12 * 3 + 1);
  for (auto [i, tag] : {std::pair{0, 0x010F}, {1, 0x8825}, {2, 0x8825}}) {
    buffer[2 + 12 * i] = std::uint8_t(tag >> 8);
    buffer[2 + 12 * i + 1] = std::uint8_t(tag);
  }
  // The range claims six entries, but the 39-byte buffer holds three whole ones. The last call
  // must pass over indexes 3 to 5 and leave next at the end.
  EntryRange range{0, 6};
  EXPECT_EQ(find_gps_entry(range, buffer, ByteOrder::Big, 2), 1u);
  EXPECT_EQ(range.next, 2u);
  EXPECT_EQ(find_gps_entry(range, buffer, ByteOrder::Big, 2), 2u);
  EXPECT_EQ(find_gps_entry(range, buffer, ByteOrder::Big, 2), std::nullopt);
  EXPECT_EQ(range.next, 6u);
  // Read in little-endian, the bytes 88 25 give 0x2588, so nothing matches.
  EntryRange little{0, 3};
  EXPECT_EQ(find_gps_entry(little, buffer, ByteOrder::Little, 2), std::nullopt);
  EntryRange huge{0, 3};
  EXPECT_EQ(find_gps_entry(huge, buffer, ByteOrder::Big, SIZE_MAX - 4), std::nullopt);
  // Offsets that wrap past SIZE_MAX onto a GPS tag at the buffer's start find nothing.
  Bytes wrapped = {0x88, 0x25, 0, 0};
  // Each pair makes start + 12 × index wrap to exactly 0, where the bytes 88 25 lie: SIZE_MAX - 11
  // + 12 is one past SIZE_MAX. In the third pair the product itself is SIZE_MAX - 3, and adding 4
  // wraps.
  for (const auto& [start, index] : {std::pair{SIZE_MAX - 11, std::size_t{1}},
                                    {SIZE_MAX - 59, std::size_t{5}},
                                    {std::size_t{4}, SIZE_MAX / 4 / 3}}) {
    EntryRange one{index, index + 1};
    EXPECT_EQ(find_gps_entry(one, wrapped, ByteOrder::Big, start), std::nullopt)
        << start << " + 12 x " << index;
    EXPECT_EQ(one.next, index + 1);
  }
}

TEST(ExifExport, DropsThumbnailAndDanglingOffsetsAndSetsTheSize) {
  Fields f = sample(ByteOrder::Big);
  f.primary.push_back(Field{0x0201, 4, 1, Bytes{0, 0, 1, 0}});  // thumbnail offset
  f.primary.push_back(Field{0x0111, 4, 1, Bytes{0, 0, 2, 0}});  // strip offsets
  // The source width is 0x1000 = 4096 and there is no height entry, so the export has to replace
  // 0xA002 and add 0xA003.
  f.exif.push_back(Field{0xA002, 3, 1, Bytes{0x10, 0}});
  Bytes source = *write_fields(f);
  auto block = export_block(source, 1234, 567);
  ASSERT_TRUE(block);
  auto back = read_fields(*block);
  ASSERT_TRUE(back);
  EXPECT_FALSE(find(back->primary, 0x0201));
  EXPECT_FALSE(find(back->primary, 0x0111));
  EXPECT_TRUE(find(back->primary, 0x010F));
  EXPECT_EQ(first_unsigned(*find(back->exif, 0xA002), ByteOrder::Big), 1234u);
  EXPECT_EQ(first_unsigned(*find(back->exif, 0xA003), ByteOrder::Big), 567u);
  EXPECT_EQ(back->gps, f.gps);
  EXPECT_FALSE(export_block(Bytes{1, 2, 3}, 1, 1));
}

void write_file(const std::string& path, const Bytes& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // test reads them.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ExifFile, ReadsTheBlockOfPngWebpAndTiffContainers) {
  Bytes block = *write_fields(sample(ByteOrder::Little));
  auto be32 = [](std::uint32_t v) {
    return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                 std::uint8_t(v)};
  };
  const std::string dir = testing::TempDir();
  // PNG: signature, an unrelated chunk, eXIf (the CRC is not checked here)
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Each chunk is a big-endian length, four type letters, the data and four CRC bytes left at
  // zero; the length counts the data alone.
  for (auto [type, data] : {std::pair{"tEXt", Bytes{'a', 0, 'b'}}, std::pair{"eXIf", block}}) {
    Bytes len = be32(std::uint32_t(data.size()));
    png.insert(png.end(), len.begin(), len.end());
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    png.insert(png.end(), 4, 0);
  }
  write_file(dir + "exif.png", png);
  EXPECT_EQ(read_file_block(dir + "exif.png"), block);
  // WebP: RIFF with an odd-sized chunk before EXIF, which carries the "Exif" prefix
  Bytes webp{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P',
             'V', 'P', '8', 'X', 3, 0, 0, 0, 1,   2,   3,   0};
  // The chunk before has size 3 plus one pad byte, so a reader that ignores the padding would look
  // for EXIF one byte early. The six prefix bytes count in this chunk's size but must be gone from
  // the result.
  Bytes exif_chunk{'E', 'x', 'i', 'f', 0, 0};
  exif_chunk.insert(exif_chunk.end(), block.begin(), block.end());
  std::uint32_t n = std::uint32_t(exif_chunk.size());
  Bytes head{'E', 'X', 'I', 'F', std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), 0};
  webp.insert(webp.end(), head.begin(), head.end());
  webp.insert(webp.end(), exif_chunk.begin(), exif_chunk.end());
  write_file(dir + "exif.webp", webp);
  EXPECT_EQ(read_file_block(dir + "exif.webp"), block);
  // TIFF: the file is the block
  write_file(dir + "exif.tif", block);
  EXPECT_EQ(read_file_block(dir + "exif.tif"), block);
  // Four bytes of no known container, and a path that does not exist, both give an empty result.
  write_file(dir + "noise.bin", Bytes{1, 2, 3, 4});
  EXPECT_FALSE(read_file_block(dir + "noise.bin"));
  EXPECT_FALSE(read_file_block(dir + "missing.jpg"));
}

}  // namespace
}  // namespace lumetto::exif
