/*
 * Checks the encoder's bytes segment by segment, then its output as other programs see it. walk
 * splits a file into marker and payload pairs, which the tests compare with segments written out
 * by hand or built by dqt_payload. The pictures come from gradient and the EXIF block from
 * sample_block. The last test writes a temporary file and runs djpeg, convert and exiftool on it,
 * so these must be on the path.
 */
#include "core/library/jpeg_encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/library/exif.h"

namespace lumetto::library {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Segment {
  std::uint8_t marker;
  Bytes payload;
};

// SOI, the header segments up to SOS, and whether the file ends in EOI.
std::vector<Segment> walk(const Bytes& file, bool* ends_in_eoi) {
  std::vector<Segment> out;
  EXPECT_GE(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  // SOI has no length field, so it is added by hand and the loop starts behind it.
  out.push_back({0xD8, {}});
  std::size_t at = 2;
  while (at + 4 <= file.size()) {
    EXPECT_EQ(file[at], 0xFF);
    std::uint8_t marker = file[at + 1];
    std::size_t length = file[at + 2] << 8 | file[at + 3];
    // The length counts its own two bytes: the payload starts at offset 4 and ends at 2 + length.
    out.push_back({marker, Bytes(file.begin() + at + 4, file.begin() + at + 2 + length)});
    at += 2 + length;
    // Compressed data follows SOS, so EOI is looked for in the file's last two bytes instead of by
    // walking on.
    if (marker == 0xDA) break;
  }
  *ends_in_eoi = file.size() >= 2 && file[file.size() - 2] == 0xFF && file.back() == 0xD9;
  return out;
}

render::RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  render::RgbImage img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + x * 3;
      // Runs from 0 at the left edge to 255 at the right; the max keeps a picture one pixel wide
      // from dividing by zero.
      p[0] = std::uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = std::uint8_t(y * 255 / std::max(1u, h - 1));
      p[2] = 128;
    }
  }
  return img;
}

Bytes sample_block() {
  exif::Fields f;
  f.order = exif::ByteOrder::Big;
  std::string make = "Fernwhistle";
  // An ASCII field ends in a NUL that its count includes: 11 letters give 12, and the NUL is
  // appended to the value below.
  exif::Field field{0x010F, 2, std::uint32_t(make.size() + 1), Bytes(make.begin(), make.end())};
  field.value.push_back(0);
  f.primary = {field};
  return *exif::write_fields(f);
}

// Annex K tables in natural order, and the zig-zag order a DQT segment uses.
constexpr int kLuminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

Bytes dqt_payload(int id, const int* natural) {
  // The first byte holds the precision in its high half, 0 for 8-bit entries, and the table id in
  // its low half.
  Bytes p{std::uint8_t(id)};
  // Position 2 of the segment, for example, takes natural entry 8, which is 12 for luminance.
  for (int i = 0; i < 64; ++i) p.push_back(std::uint8_t(natural[kZigZag[i]]));
  return p;
}

TEST(EncodeJpeg, SegmentOrderAndHeaders) {
  Bytes block = sample_block();
  // Quality 50 is the point where libjpeg scales by 100 percent, so the tables must come out
  // unchanged.
  auto jpeg = encode_jpeg(gradient(40, 24), 50, block);
  ASSERT_TRUE(jpeg);
  bool eoi = false;
  auto segments = walk(*jpeg, &eoi);
  std::vector<std::uint8_t> markers;
  for (auto& s : segments) markers.push_back(s.marker);
  EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xE1, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4,
                                                0xC4, 0xC4, 0xDA}));
  EXPECT_TRUE(eoi);
  // Version 1.2, density unit 0, density 1 by 1 and no thumbnail.
  EXPECT_EQ(segments[1].payload, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  Bytes app1{'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), block.begin(), block.end());
  EXPECT_EQ(segments[2].payload, app1);
  // the length field holds the block size + 8
  std::size_t app1_at = 2 + 2 + 2 + segments[1].payload.size();
  // The APP1 marker is at 20: two bytes of SOI, then APP0 with marker, length and 14 bytes of
  // payload.
  EXPECT_EQ(std::size_t((*jpeg)[app1_at + 2] << 8 | (*jpeg)[app1_at + 3]), block.size() + 8);
  // 8-bit samples, height 24 before width 40, then id, sampling and table for each of three
  // components; 0x11 is one sample each way, so nothing is subsampled.
  EXPECT_EQ(segments[3].payload, (Bytes{8, 0, 24, 0, 40, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
  EXPECT_EQ(segments[4].payload, dqt_payload(0, kLuminance));
  EXPECT_EQ(segments[5].payload, dqt_payload(1, kChrominance));
  // luminance DC, luminance AC, chrominance DC, chrominance AC
  EXPECT_EQ(segments[6].payload[0], 0x00);
  // The high half of the byte is the class, 0 for DC and 1 for AC, and the low half the table id.
  EXPECT_EQ(segments[7].payload[0], 0x10);
  EXPECT_EQ(segments[8].payload[0], 0x01);
  EXPECT_EQ(segments[9].payload[0], 0x11);
  // Luminance uses Huffman tables 0 and both chrominance components tables 1; 0, 63, 0 is the full
  // coefficient range of a baseline scan.
  EXPECT_EQ(segments[10].payload, (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST(EncodeJpeg, QualityScalesTheTables) {
  struct Case {
    int quality;
    int expect_first_luma;  // the DC entry, 16 × scale
  };
  // libjpeg scales by 5000 / q percent below 50 and by 200 - 2q from there on, then rounds and
  // clamps to 1..255. Quality 25 gives 200 percent and 32; 85 gives 30 percent, 4.8, and so 5; 1
  // gives 800, clamped to 255.
  for (Case c :
       {Case{100, 1}, Case{0, 255}, Case{1, 255}, Case{25, 32}, Case{85, 5}, Case{200, 1}}) {
    auto jpeg = encode_jpeg(gradient(8, 8), c.quality);
    ASSERT_TRUE(jpeg);
    bool eoi = false;
    auto segments = walk(*jpeg, &eoi);
    // With no APP1, the first DQT is at index 3, after SOI, APP0 and SOF0.
    EXPECT_EQ(segments[3].marker, 0xDB);
    EXPECT_EQ(segments[3].payload[1], c.expect_first_luma) << c.quality;
    if (c.quality >= 100) {
      for (auto* s : {&segments[3], &segments[4]}) {
        EXPECT_EQ(Bytes(s->payload.begin() + 1, s->payload.end()), Bytes(64, 1));
      }
    }
  }
}

TEST(EncodeJpeg, NoApp1WithoutABlock) {
  // An absent block and a present but empty one must give the same file.
  for (std::optional<Bytes> block : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}}) {
    auto jpeg = encode_jpeg(gradient(3, 2), 85, block);
    ASSERT_TRUE(jpeg);
    bool eoi = false;
    auto segments = walk(*jpeg, &eoi);
    EXPECT_EQ(segments[1].marker, 0xE0);
    EXPECT_EQ(segments[2].marker, 0xC0);
  }
}

TEST(EncodeJpeg, RefusesSidesAndBlocksTheFileCannotHold) {
  EXPECT_TRUE(encode_jpeg(gradient(1, 1), 90));
  EXPECT_TRUE(encode_jpeg(gradient(65500, 1), 90));
  for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {65536u, 1u}, {1u, 65501u}}) {
    // A blank picture is enough here, as the sides are refused before a row is read.
    auto jpeg = encode_jpeg(render::RgbImage(w, h), 90);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error(), CoreError(ImageError{"unsupported dimensions"}));
  }
  // 65527 + 6 + 2 = 65535 fills the length field exactly; one byte more cannot be expressed.
  EXPECT_TRUE(encode_jpeg(gradient(2, 2), 90, Bytes(65527, 0)));
  auto big = encode_jpeg(gradient(2, 2), 90, Bytes(65528, 0));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is<ImageError>());
}

std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  // The empty result then fails the caller's comparison.
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

TEST(EncodeJpeg, PeersDecodeTheFileAndReadTheBlock) {
  const std::string path = ::testing::TempDir() + "encode_peers.jpg";
  render::RgbImage picture = gradient(64, 48);
  auto jpeg = encode_jpeg(picture, 100, sample_block());
  ASSERT_TRUE(jpeg);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());

  std::string ppm = run("djpeg -pnm " + path);
  std::string header = "P6\n64 48\n255\n";
  ASSERT_EQ(ppm.substr(0, header.size()), header);
  // Must hold before the loop below, which indexes the decoded text by the picture's size.
  ASSERT_EQ(ppm.size(), header.size() + picture.pixels.size());
  int worst = 0;
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    // char may be signed, so the byte is made unsigned before the subtraction.
    worst =
        std::max(worst, std::abs(int(std::uint8_t(ppm[header.size() + i])) - picture.pixels[i]));
  }
  // Even with tables of ones, colour conversion and rounding lose a little, so a small difference
  // per sample is allowed.
  EXPECT_LE(worst, 6);

  EXPECT_EQ(run("convert " + path + " -format '%w %h %[jpeg:sampling-factor]' info:"),
            "64 48 1x1,1x1,1x1");
  EXPECT_EQ(run("exiftool -s3 -Make -JFIFVersion " + path), "Fernwhistle\n1.02\n");
}

}  // namespace
}  // namespace lumetto::library
