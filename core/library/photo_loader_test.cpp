// Fixtures: JPEGs from our encoder with orientations written by exiftool; PNGs
// from ImageMagick; HEIF files from heif-enc (EXIF orientation) and from libheif's
// encoder (irot/imir only); a small linear DNG written by this test.
#include "core/library/photo_loader.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/checkout.h"
#include "core/library/exif.h"
#include "core/library/jpeg_encode.h"
#include "core/library/test_support.h"

namespace lumetto::image_io {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ctest runs tests in parallel processes: each writes its fixtures into a folder of its own.
std::string dir() {
  // The folder is made on the first call and shared by later calls in the same process, so a
  // fixture written by one helper can be read by another. The returned string ends in a slash, and
  // callers append a bare file name.
  static const library::testing::TempDir folder;
  return folder.path().string() + "/";
}

void write_file(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so a shell
  // command or a load on the next line sees the complete file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
Bytes read_file(const std::string& path) {
  // A file that cannot be opened yields an empty vector here, not an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// A fatal assertion in a helper returns from the helper only. The failure is recorded, but the
// calling test runs on to its next line.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// 32 × 16 in four 16 × 8 blocks: red, green / blue, white.
constexpr std::uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
render::RgbImage quadrants() {
  render::RgbImage img(32, 16);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // The two comparisons build the block index: y = 10, x = 20 gives 1 * 2 + 1 = 3, white.
      // Block edges lie on multiples of 8, the side of a JPEG DCT block, so no luma block mixes
      // two colours.
      std::memcpy(img.row(y) + x * 3, kColours[(y >= 8) * 2 + (x >= 16)], 3);
    }
  }
  return img;
}

// The block (0 red, 1 green, 2 blue, 3 white) nearest to a colour.
int block_at(const Raster& r, std::uint32_t x, std::uint32_t y) {
  render::RgbImage rgb = to_rgb(r);
  const std::uint8_t* p = rgb.row(y) + x * 3;
  // The starting distance exceeds the largest possible one, 3 * 255 * 255 = 195075, so the first
  // colour is accepted and an index in 0..3 is returned. Lossy codecs shift the colours slightly,
  // hence the nearest match instead of equality; a tie keeps the lower index.
  int best = 0, best_d = 1 << 30;
  for (int i = 0; i < 4; ++i) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d += (p[c] - kColours[i][c]) * (p[c] - kColours[i][c]);
    if (d < best_d) best = i, best_d = d;
  }
  return best;
}

// Where the stored top-left (red) and top-right (green) blocks show, per orientation,
// as corner indices 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
struct Expect {
  // Two neighbouring corners are enough to tell the eight orientations apart, since a mirror swaps
  // their order where a turn does not.
  int red_corner;
  int green_corner;
};
// Entry 0 is filler so that the EXIF value indexes the table directly. Entry 6 is {1, 3}: after a
// quarter turn clockwise the stored top-left red shows top-right and the stored top-right green
// shows bottom-right.
constexpr Expect kTurned[9] = {{}, {0, 1}, {1, 0}, {3, 2}, {2, 3}, {0, 2}, {1, 3}, {3, 1}, {2, 0}};

void expect_upright(const Raster& r, int orientation) {
  // Orientations 5 to 8 exchange the sides, so the stored 32 × 16 picture must come out 16 × 32.
  // The size is asserted first because the corner positions below are computed from it.
  bool swapped = orientation >= 5;
  ASSERT_EQ(r.width, swapped ? 16u : 32u) << orientation;
  ASSERT_EQ(r.height, swapped ? 32u : 16u) << orientation;
  auto corner = [&](int c) {
    // Bit 0 of the corner index selects the right side and bit 1 the bottom. Samples sit two
    // pixels in from the border, well inside a block: corner 1 of a 16 × 32 picture is read at x =
    // 13, y = 2.
    return block_at(r, (c & 1) ? r.width - 3 : 2, (c & 2) ? r.height - 3 : 2);
  };
  EXPECT_EQ(corner(kTurned[orientation].red_corner), 0) << orientation;
  EXPECT_EQ(corner(kTurned[orientation].green_corner), 1) << orientation;
}

std::string base_jpeg() {
  std::string path = dir() + "quadrants.jpg";
  // Encoded without an EXIF block, so tests that need an orientation add one with exiftool to a
  // copy, and a test that loads this picture as it is can expect no block.
  write_file(path, *library::encode_jpeg(quadrants(), 100));
  return path;
}

TEST(FileExtension, LastComponentLowerCased) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // The last two rows differ in validity: the bytes ff fe are not UTF-8 and give an empty
  // extension, while c3 a9 is a valid two-byte character that passes through because only ASCII
  // letters are lower-cased.
  for (Case c : {Case{"/a/b/photo.JPG", "jpg"},
                 {"x.tar.Gz", "gz"},
                 {".jpg", ""},
                 {"noext", ""},
                 {"..", ""},
                 {"dir.d/file", ""},
                 {"a.", ""},
                 {"IMG.HEIC", "heic"},
                 {"bad.\xff\xfe", ""},
                 {"x.\xc3\xa9", "\xc3\xa9"}}) {
    EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
  }
}

TEST(LoadPhoto, OtherExtensionsAreUnsupported) {
  for (std::string name : {".jpg", "noext", "picture.webp", "scan.tiff"}) {
    std::string path = dir() + name;
    // The three bytes match no image signature, so the content cannot rescue the name. A file
    // called just ".jpg" counts as having no extension.
    write_file(path, Bytes{1, 2, 3});
    auto photo = load_photo(path);
    ASSERT_FALSE(photo) << name;
    EXPECT_EQ(error::core_error_text(photo.error()), "unsupported image format: " + path);
  }
}

TEST(LoadPhoto, AllEightOrientationsTurnUprightAndResetTheEntry) {
  std::string base = base_jpeg();
  for (int o = 1; o <= 8; ++o) {
    std::string path = dir() + "orient" + std::to_string(o) + ".JPG";
    shell("cp " + base + " " + path +
          " && exiftool -q -overwrite_original -n -Orientation=" + std::to_string(o) + " " + path);
    // The block is read from the file before loading, which gives both the bytes to compare with
    // and the position of the orientation value inside them.
    auto stored = exif::read_file_block(path);
    ASSERT_TRUE(stored);
    auto entry = exif::find_orientation(*stored);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->value, o);

    auto photo = load_photo(path);
    ASSERT_TRUE(photo) << error::debug_text(photo.error());
    EXPECT_EQ(photo->image.layout, PixelLayout::Rgb8);
    expect_upright(photo->image, o);
    ASSERT_TRUE(photo->exif);
    ASSERT_EQ(photo->exif->size(), stored->size());
    Bytes expected = *stored;
    // The first byte of a TIFF block tells its byte order: 'I' is little-endian, where the value 1
    // is stored as 01 00, otherwise it is 00 01. Only these two bytes may differ from the stored
    // block; a rewrite of anything else fails the comparison.
    if (expected[0] == 'I') {
      expected[entry->offset] = 1, expected[entry->offset + 1] = 0;
    } else {
      expected[entry->offset] = 0, expected[entry->offset + 1] = 1;
    }
    EXPECT_EQ(*photo->exif, expected) << o;
  }
}

TEST(LoadPhoto, OrientationOutsideOneToEightChangesNothing) {
  for (std::uint16_t value : {0, 9}) {
    exif::Fields f;
    // Type 3 is a TIFF SHORT and the count is 1. The value is given low byte first, so 9 becomes
    // the bytes 9, 0.
    f.primary = {exif::Field{exif::kOrientation, 3, 1, Bytes{std::uint8_t(value), 0}}};
    Bytes block = *exif::write_fields(f);
    std::string path = dir() + "orient_bad.jpg";
    write_file(path, *library::encode_jpeg(quadrants(), 95, block));
    auto photo = load_photo(path);
    ASSERT_TRUE(photo);
    expect_upright(photo->image, 1);
    // With a value outside 1..8 the block must come back untouched: the reset to 1 belongs to
    // valid orientations.
    EXPECT_EQ(photo->exif, block);
  }
}

TEST(LoadPhoto, SignatureOverridesTheExtension) {
  std::string path = dir() + "really_jpeg.png";
  write_file(path, read_file(base_jpeg()));
  auto photo = load_photo(path);
  ASSERT_TRUE(photo) << error::debug_text(photo.error());
  expect_upright(photo->image, 1);
  EXPECT_FALSE(photo->exif);

  std::string png_as_jpg = dir() + "really_png.jpg";
  // The "PNG24:" prefix makes ImageMagick write an 8-bit RGB PNG whatever the output name says,
  // which is how PNG bytes end up under a .jpg name.
  shell("convert " + base_jpeg() + " PNG24:" + png_as_jpg);
  auto png = load_photo(png_as_jpg);
  ASSERT_TRUE(png) << error::debug_text(png.error());
  EXPECT_EQ(png->image.layout, PixelLayout::Rgb8);
}

TEST(LoadPhoto, PngLayoutsKeepDepthAndAlpha) {
  struct Case {
    // Ends in a format prefix such as "PNG48:", so the output path must be appended without a
    // space.
    const char* convert_args;
    PixelLayout layout;
    // Held as 16-bit numbers so that both depths fit. An 8-bit level v corresponds to v * 257 at
    // 16 bits: 128 becomes 32896.
    std::vector<std::uint16_t> first_pixel;
  };
  Case cases[] = {
      {"-size 5x3 xc:'rgb(255,128,0)' -depth 16 PNG48:", PixelLayout::Rgb16, {65535, 32896, 0}},
      {"-size 5x3 xc:'rgba(255,0,0,0.5)' PNG32:", PixelLayout::Rgba8, {255, 0, 0, 128}},
      {"-size 5x3 xc:'gray(50%)' -depth 16 -colorspace Gray PNG:", PixelLayout::Gray16, {32768}},
      {"-size 5x3 xc:'graya(100%,0.25)' PNG:", PixelLayout::GrayAlpha8, {255, 64}},
      {"-size 5x3 xc:'gray(20%)' -depth 8 -colorspace Gray PNG8:", PixelLayout::Rgb8, {51, 51, 51}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir() + "layout" + std::to_string(n++) + ".png";
    shell(std::string("convert ") + c.convert_args + path);
    auto photo = load_photo(path);
    ASSERT_TRUE(photo) << c.convert_args << error::debug_text(photo.error());
    EXPECT_EQ(photo->image.layout, c.layout) << c.convert_args;
    EXPECT_EQ(photo->image.width, 5u);
    // 5 × 3 is 15 pixels, and the rows must be packed with no padding between them.
    EXPECT_EQ(photo->image.data.size(), 15 * photo->image.pixel_bytes());
    std::vector<std::uint16_t> first;
    for (int i = 0; i < channels(c.layout); ++i) {
      if (bytes_per_sample(c.layout) == 2) {
        std::uint16_t v;
        // The samples lie in a byte vector in native byte order, so copying two bytes reads one
        // without alignment or aliasing trouble.
        std::memcpy(&v, &photo->image.data[i * 2], 2);
        first.push_back(v);
      } else {
        first.push_back(photo->image.data[i]);
      }
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
      // Expected values above 255 can only be 16-bit samples and get a tolerance of 300, a little
      // over one 8-bit step of 257. Smaller expected values, the 16-bit zero included, may be off
      // by 2.
      EXPECT_NEAR(first[i], c.first_pixel[i], c.first_pixel[i] > 255 ? 300 : 2) << c.convert_args;
    }
  }
}

TEST(LoadPhoto, PngOrientationFromItsExifChunk) {
  std::string path = dir() + "turned.png";
  shell("convert " + base_jpeg() + " PNG24:" + path +
        " && exiftool -q -overwrite_original -n -Orientation=6 " + path);
  auto photo = load_photo(path);
  ASSERT_TRUE(photo) << error::debug_text(photo.error());
  expect_upright(photo->image, 6);
  ASSERT_TRUE(photo->exif);
  // The block is kept, but its orientation now reads 1: a viewer that honoured the old 6 would
  // turn the upright pixels a second time.
  EXPECT_EQ(exif::find_orientation(*photo->exif)->value, 1);
}

TEST(LoadPhotoWithin, AJpegIsReducedInTheDctToTheSmallestScaleThatCoversTheBox) {
  // 256 x 128 quadrants, which at 1/8 are the 32 x 16 picture the other tests turn.
  render::RgbImage big(256, 128);
  for (std::uint32_t y = 0; y < 128; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::memcpy(big.row(y) + x * 3, kColours[(y >= 64) * 2 + (x >= 128)], 3);
    }
  }
  const std::string base = dir() + "big.jpg";
  write_file(base, *library::encode_jpeg(big, 100));
  struct Case {
    std::uint32_t box, width, height;
  };
  // The scales are eighths of 256. Box 200 needs 7/8 = 224, because 6/8 = 192 falls short; box 33
  // needs 2/8 = 64, because 1/8 is 32. Box 1 stops at the smallest scale, 1/8, and box 5000 at
  // full size. Box 0 also gives the full picture.
  for (const Case& c : {Case{1, 32, 16}, Case{32, 32, 16}, Case{33, 64, 32}, Case{100, 128, 64},
                        Case{200, 224, 112}, Case{256, 256, 128}, Case{5000, 256, 128},
                        Case{0, 256, 128}}) {
    auto photo = load_photo_within(base, c.box);
    ASSERT_TRUE(photo) << error::debug_text(photo.error());
    EXPECT_EQ(photo->image.width, c.width) << c.box;
    EXPECT_EQ(photo->image.height, c.height) << c.box;
    EXPECT_EQ(photo->width, 256u);
    EXPECT_EQ(photo->height, 128u);
  }
  // A mirror, a quarter turn and a mirrored turn. At box 32 the stored picture shrinks to 32 × 16,
  // the size expect_upright assumes, while the reported sides remain those of the full picture
  // after turning: 128 × 256 for 6 and 7.
  for (int o : {2, 6, 7}) {
    const std::string path = dir() + "big" + std::to_string(o) + ".jpg";
    shell("cp " + base + " " + path +
          " && exiftool -q -overwrite_original -n -Orientation=" + std::to_string(o) + " " + path);
    auto photo = load_photo_within(path, 32);
    ASSERT_TRUE(photo) << error::debug_text(photo.error());
    expect_upright(photo->image, o);
    EXPECT_EQ(photo->width, o >= 5 ? 128u : 256u) << o;
    EXPECT_EQ(photo->height, o >= 5 ? 256u : 128u) << o;
  }
  // Other formats come whole.
  const std::string png = dir() + "whole.png";
  shell("convert " + base + " PNG24:" + png);
  auto photo = load_photo_within(png, 16);
  ASSERT_TRUE(photo) << error::debug_text(photo.error());
  EXPECT_EQ(photo->image.width, 256u);
  EXPECT_EQ(photo->width, 256u);
}

TEST(LoadPhoto, BrokenFilesGiveImageOrIoErrors) {
  Bytes good = read_file(base_jpeg());
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes huge = good;
  // SOF0 sides patched to 65500 × 65500: far past the decode limit
  for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      // 0xFFDC is 65500. As RGB that claims 65500 * 65500 * 3, about 12.9 billion bytes, against a
      // limit of 536870912.
      huge[i + 5] = huge[i + 7] = 0xFF;
      huge[i + 6] = huge[i + 8] = 0xDC;
      break;
    }
  }
  // The first row ends inside the compressed data. libjpeg by itself only warns there and fills in
  // the rest, so the row demands that the loader report an error. The last row has a valid PNG
  // signature with almost nothing behind it.
  Case cases[] = {{"truncated.jpg", Bytes(good.begin(), good.begin() + good.size() * 3 / 4)},
                  {"header_only.jpg", Bytes(good.begin(), good.begin() + 40)},
                  {"huge.jpg", huge},
                  {"empty.png", {}},
                  {"garbage.png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}}};
  for (const Case& c : cases) {
    std::string path = dir() + c.name;
    write_file(path, c.bytes);
    auto photo = load_photo(path);
    ASSERT_FALSE(photo) << c.name;
    EXPECT_TRUE(photo.error().is<ImageError>())
        << c.name << " " << error::debug_text(photo.error());
    // A reduced decode refuses the same files, the oversized one included.
    auto reduced = load_photo_within(path, 16);
    ASSERT_FALSE(reduced) << c.name;
    // Both entry points must give an equal error, not merely one of the same kind.
    EXPECT_EQ(reduced.error(), photo.error()) << c.name;
  }
  // A file that does not exist is an IoError; the damaged files above, which can be opened, are
  // ImageErrors.
  auto missing = load_photo(dir() + "missing.jpeg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<IoError>());
}

// ---- HEIF ----

// Encodes with libheif: `orientation` becomes irot/imir boxes, `exif` an Exif item.
bool encode_heif(const std::string& path, int orientation, const std::optional<Bytes>& exif) {
  render::RgbImage src = quadrants();
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code !=
      heif_error_Ok) {
    return false;
  }
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* image = nullptr;
  heif_image_create(32, 16, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, 32, 16, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  // Copied row by row because libheif chooses the stride, which may be larger than the 96 bytes of
  // picture data in a row.
  for (std::uint32_t y = 0; y < 16; ++y) std::memcpy(plane + y * stride, src.row(y), 32 * 3);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // libheif numbers its orientations like EXIF, 1 to 8, so the cast needs no mapping.
  options->image_orientation = static_cast<heif_orientation>(orientation);
  heif_image_handle* handle = nullptr;
  if (heif_context_encode_image(ctx, image, encoder, options, &handle).code != heif_error_Ok) {
    return false;
  }
  if (exif) {
    Bytes item{0, 0, 0, 0};  // offset of the TIFF header after these four bytes
    item.insert(item.end(), exif->begin(), exif->end());
    // The metadata attaches to the handle that encoding returned, so this comes after the encode
    // and before the file is written.
    heif_context_add_exif_metadata(ctx, handle, item.data(), static_cast<int>(item.size()));
  }
  bool ok = heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
  heif_image_handle_release(handle);
  heif_encoding_options_free(options);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return ok;
}

// In a child process: the HEVC encoder keeps global allocations to the end.
void write_heif(const std::string& path, int orientation, const std::optional<Bytes>& exif) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit skips static destructors and exit handlers, so the child cannot tear down what it
  // inherited from the test process. The encoder's result travels back as the exit code.
  if (pid == 0) _exit(encode_heif(path, orientation, exif) ? 0 : 1);
  int status = 0;
  // Waiting also orders the work: when this helper returns without a failure, the file is complete
  // and can be loaded.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
}

TEST(LoadHeif, HeifEncWithExifOrientation) {
  std::string jpeg = dir() + "for_heif.jpg";
  // chroma=444 keeps colour at full resolution, so the small blocks do not bleed into each other.
  // The capital extension in the output name has to reach the HEIF decoder through lower-casing.
  shell("cp " + base_jpeg() + " " + jpeg +
        " && exiftool -q -overwrite_original -n -Orientation=6 " + jpeg +
        " && heif-enc -q 95 -p chroma=444 " + jpeg + " -o " + dir() + "exif6.HEIC > /dev/null");
  auto photo = load_photo(dir() + "exif6.HEIC");
  ASSERT_TRUE(photo) << error::debug_text(photo.error());
  EXPECT_EQ(photo->image.layout, PixelLayout::Rgb8);
  expect_upright(photo->image, 6);
  ASSERT_TRUE(photo->exif);
  EXPECT_EQ(exif::find_orientation(*photo->exif)->value, 1);
}

TEST(LoadHeif, ContainerTransformsAloneTurnThePicture) {
  Raster stored;  // as coded, from orientation 1
  for (int o = 1; o <= 8; ++o) {
    std::string path = dir() + "irot" + std::to_string(o) + ".heif";
    write_heif(path, o, std::nullopt);
    auto photo = load_photo(path);
    ASSERT_TRUE(photo) << error::debug_text(photo.error());
    expect_upright(photo->image, o);
    EXPECT_FALSE(photo->exif);
    // Turned as it is decoded, the picture holds the bytes of the stored one turned after.
    if (o == 1) stored = photo->image;
    Raster expected = stored;
    apply_orientation(expected, o);
    EXPECT_EQ(photo->image.data, expected.data) << o;
  }
}

TEST(LoadHeif, ExifWinsAndUnreadableExifFallsBackToTheContainer) {
  exif::Fields f;
  f.primary = {exif::Field{exif::kOrientation, 3, 1, Bytes{3, 0}}};
  std::string both = dir() + "exif3_irot6.heic";
  // The two sources disagree on purpose: EXIF 3 keeps 32 × 16, while the container's 6 would give
  // 16 × 32. Using the container, or applying both, already fails the size check.
  write_heif(both, 6, *exif::write_fields(f));
  auto photo = load_photo(both);
  ASSERT_TRUE(photo);
  expect_upright(photo->image, 3);

  std::string broken = dir() + "broken_exif.heic";
  // These bytes do not start with a TIFF byte order mark, so the block is unreadable. The load
  // must still succeed, turn by the container's 8 and return no block.
  write_heif(broken, 8, Bytes{'x', 'y', 'z', 1, 2, 3, 4, 5, 6});
  auto turned = load_photo(broken);
  ASSERT_TRUE(turned) << error::debug_text(turned.error());
  expect_upright(turned->image, 8);
  EXPECT_FALSE(turned->exif);

  // A lone 12-byte file type box: the brand looks right, but no picture follows.
  write_file(dir() + "junk.heic", Bytes{0, 0, 0, 12, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'});
  auto junk = load_photo(dir() + "junk.heic");
  ASSERT_FALSE(junk);
  EXPECT_EQ(error::core_error_text(junk.error()),
            "unsupported image format: " + dir() + "junk.heic (could not be read)");
}

// ---- camera RAW ----

// A little-endian linear DNG, 64 × 48, 16-bit RGB: the top-left quarter bright.
struct TiffEntry {
  std::uint16_t tag, type;
  std::uint32_t count;
  // The value's bytes in little-endian order. The count above is in units of the type, not bytes:
  // three SHORTs have count 3 and six bytes here.
  Bytes value;
};
Bytes le16(std::initializer_list<std::uint16_t> v) {
  Bytes b;
  for (auto x : v) b.push_back(std::uint8_t(x)), b.push_back(std::uint8_t(x >> 8));
  return b;
}
Bytes le32(std::initializer_list<std::uint32_t> v) {
  Bytes b;
  for (auto x : v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(x >> (8 * i)));
  }
  return b;
}
TiffEntry text(std::uint16_t tag, std::string s) {
  Bytes b(s.begin(), s.end());
  // TIFF strings are type 2 and count their closing zero, so "N" has count 2.
  b.push_back(0);
  return {tag, 2, std::uint32_t(b.size()), b};
}

// Lays out directories one after another; pointer entries hold the directory index
// (1-based) and the strip offset entry holds 0 until patched.
Bytes build_tiff(std::vector<std::vector<TiffEntry>> dirs, const Bytes& strip) {
  // The first pass fixes the start of each directory, since pointers must be known before anything
  // is written. It begins at 8, after the header.
  std::vector<std::size_t> at(dirs.size());
  std::size_t size = 8;
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    at[d] = size;
    // A directory takes a 2-byte entry count, 12 bytes per entry and a 4-byte link to the next.
    // Values longer than 4 bytes follow it, padded to an even length: 5 bytes occupy 6.
    size += 2 + 12 * dirs[d].size() + 4;
    for (auto& e : dirs[d]) size += e.value.size() > 4 ? (e.value.size() + 1) / 2 * 2 : 0;
  }
  std::size_t strip_at = size;
  for (auto& e : dirs[0]) {
    if (e.tag == 0x0111) e.value = le32({std::uint32_t(strip_at)});
    if (e.tag == 0x8769 || e.tag == 0x8825) {
      // Here 1 selects at[1], the directory after the first. Patched values are exactly 4 bytes
      // and were at most 4 before, so they stay inside their entries and the sizes already
      // computed hold.
      e.value = le32({std::uint32_t(at[e.value[0]])});
    }
  }
  Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
  // Resizing fills with zeros, which supplies the padding, the unused bytes of short values and
  // the links to a next directory: zero ends the chain, so the others are reached only through
  // pointer entries.
  out.resize(size);
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    std::size_t p = at[d];
    Bytes n = le16({std::uint16_t(dirs[d].size())});
    std::copy(n.begin(), n.end(), out.begin() + p);
    // Must follow the same arithmetic as the first pass, or long values would run into the next
    // directory.
    std::size_t data = p + 2 + 12 * dirs[d].size() + 4;
    for (std::size_t i = 0; i < dirs[d].size(); ++i) {
      const TiffEntry& e = dirs[d][i];
      Bytes head = le16({e.tag, e.type});
      Bytes count = le32({e.count});
      head.insert(head.end(), count.begin(), count.end());
      std::copy(head.begin(), head.end(), out.begin() + p + 2 + 12 * i);
      // TIFF keeps a value of up to 4 bytes in the entry itself, at byte 8 of its 12; a longer one
      // is stored elsewhere and the entry holds its offset.
      if (e.value.size() <= 4) {
        std::copy(e.value.begin(), e.value.end(), out.begin() + p + 2 + 12 * i + 8);
      } else {
        Bytes off = le32({std::uint32_t(data)});
        std::copy(off.begin(), off.end(), out.begin() + p + 2 + 12 * i + 8);
        std::copy(e.value.begin(), e.value.end(), out.begin() + data);
        data += (e.value.size() + 1) / 2 * 2;
      }
    }
  }
  // The buffer is exactly strip_at bytes long at this point, so the appended pixels start where
  // the patched strip offset says.
  out.insert(out.end(), strip.begin(), strip.end());
  return out;
}

Bytes tiny_dng(bool with_facts, std::uint16_t orientation = 6) {
  const std::uint32_t w = 64, h = 48;
  Bytes strip;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint16_t v = (x < w / 2 && y < h / 2) ? 60000 : 2000;
      Bytes px = le16({v, v, v});
      strip.insert(strip.end(), px.begin(), px.end());
    }
  }
  Bytes identity;
  for (int i = 0; i < 9; ++i) {
    // A 3 × 3 identity matrix as numerator and denominator pairs. Indices 0, 4 and 8 are the
    // diagonal and get 1/1, the rest 0/1.
    Bytes r = le32({i % 4 == 0 ? 1u : 0u, 1u});
    identity.insert(identity.end(), r.begin(), r.end());
  }
  // TIFF wants entries in ascending tag order, which is why the list is assembled in pieces: the
  // optional camera texts go between 0x0106 and 0x0111, and the GPS pointer between 0x8769 and
  // 0xC612.
  std::vector<TiffEntry> ifd0 = {
      {0x00FE, 4, 1, le32({0})},          {0x0100, 4, 1, le32({w})}, {0x0101, 4, 1, le32({h})},
      {0x0102, 3, 3, le16({16, 16, 16})}, {0x0103, 3, 1, le16({1})}, {0x0106, 3, 1, le16({34892})},
  };
  if (with_facts) ifd0.push_back(text(0x010F, "Fernwhistle")), ifd0.push_back(text(0x0110, "FW-1"));
  for (TiffEntry e : std::vector<TiffEntry>{
           {0x0111, 4, 1, le32({0})},
           {0x0112, 3, 1, le16({orientation})},
           {0x0115, 3, 1, le16({3})},
           {0x0116, 4, 1, le32({h})},
           {0x0117, 4, 1, le32({std::uint32_t(strip.size())})},
           {0x011C, 3, 1, le16({1})},
           {0x8769, 4, 1, Bytes{1}},
       }) {
    ifd0.push_back(e);
  }
  // Index 2 exists only together with the third directory, which is added under the same flag
  // below.
  if (with_facts) ifd0.push_back({0x8825, 4, 1, Bytes{2}});
  for (TiffEntry e : std::vector<TiffEntry>{
           {0xC612, 1, 4, Bytes{1, 4, 0, 0}},
           text(0xC614, "Fernwhistle FW-1"),
           {0xC621, 10, 9, identity},
           {0xC628, 5, 3, le32({1, 1, 1, 1, 1, 1})},
           {0xC65A, 3, 1, le16({21})},
       }) {
    ifd0.push_back(e);
  }
  std::vector<TiffEntry> exif_ifd;
  if (with_facts) exif_ifd.push_back({0x829A, 5, 1, le32({1, 250})});
  if (with_facts) exif_ifd.push_back(text(0x9003, "2024:05:01 12:34:56"));
  // Present with and without facts: the maker note must never show up in the block the loader
  // returns.
  exif_ifd.push_back({0x927C, 7, 6, Bytes{'m', 'a', 'k', 'e', 'r', 0}});
  std::vector<std::vector<TiffEntry>> dirs{ifd0, exif_ifd};
  if (with_facts) dirs.push_back({text(0x0001, "N")});
  return build_tiff(dirs, strip);
}

TEST(LoadRaw, LinearDngTurnsByTheFileAndRebuildsTheBlock) {
  std::string path = dir() + "tiny.DNG";
  write_file(path, tiny_dng(true));
  auto photo = load_photo(path);
  ASSERT_TRUE(photo) << error::debug_text(photo.error());
  const Raster& r = photo->image;
  EXPECT_EQ(r.layout, PixelLayout::Rgb8);
  ASSERT_EQ(r.width, 48u);  // orientation 6 from the file
  ASSERT_EQ(r.height, 64u);
  render::RgbImage rgb = to_rgb(r);
  // The stored bright quarter is top-left; orientation 6 moves it to the top right, sampled at x =
  // 45, y = 2. The other sample, at x = 2, must be dark.
  EXPECT_GT(rgb.row(2)[(r.width - 3) * 3], 200);  // bright quarter now top-right
  EXPECT_LT(rgb.row(2)[2 * 3], 100);

  ASSERT_TRUE(photo->exif);
  auto fields = exif::read_fields(*photo->exif);
  ASSERT_TRUE(fields);
  std::vector<std::uint16_t> primary, exif_tags;
  for (auto& f : fields->primary) primary.push_back(f.tag);
  for (auto& f : fields->exif) exif_tags.push_back(f.tag);
  // Exact lists, so they also prove what is left out: orientation, sizes and strip entries from
  // the first directory, and the maker note from the EXIF one.
  EXPECT_EQ(primary, (std::vector<std::uint16_t>{0x010F, 0x0110}));
  EXPECT_EQ(exif_tags, (std::vector<std::uint16_t>{0x829A, 0x9003}));
  ASSERT_EQ(fields->gps.size(), 1u);
  EXPECT_EQ(exif::first_string(fields->gps[0]), "N");

  // the same file under a camera extension in capitals takes the same route
  std::string nef = dir() + "tiny.NEF";
  write_file(nef, tiny_dng(true));
  EXPECT_TRUE(load_photo(nef));
}

TEST(LoadRaw, TurnedAsDecodedKeepsTheBytes) {
  // Orientation 1 gives the untouched reference. Turning it with apply_orientation must yield the
  // same bytes as loading a file that carries the orientation itself.
  write_file(dir() + "stored1.dng", tiny_dng(true, 1));
  const auto stored = load_photo(dir() + "stored1.dng");
  ASSERT_TRUE(stored) << error::debug_text(stored.error());
  for (int o = 1; o <= 8; ++o) {
    const std::string path = dir() + "turned" + std::to_string(o) + ".dng";
    write_file(path, tiny_dng(true, static_cast<std::uint16_t>(o)));
    const auto photo = load_photo(path);
    ASSERT_TRUE(photo) << error::debug_text(photo.error());
    Raster expected = stored->image;
    apply_orientation(expected, o);
    EXPECT_EQ(photo->image.width, expected.width) << o;
    EXPECT_EQ(photo->image.data, expected.data) << o;
  }
}

TEST(LoadRaw, OnlyMakerNoteAndStripsGiveNoBlock) {
  std::string path = dir() + "bare.dng";
  write_file(path, tiny_dng(false));
  auto photo = load_photo(path);
  ASSERT_TRUE(photo) << error::debug_text(photo.error());
  EXPECT_FALSE(photo->exif);
  // Even when no block is returned, the width of 48 shows that the file's orientation 6 was
  // applied.
  EXPECT_EQ(photo->image.width, 48u);

  write_file(dir() + "junk.cr2", Bytes(100, 7));
  auto junk = load_photo(dir() + "junk.cr2");
  ASSERT_FALSE(junk);
  EXPECT_EQ(error::core_error_text(junk.error()),
            "unsupported image format: " + dir() + "junk.cr2 (could not be read)");
}

TEST(Orientation, ToRgbSpreadsGrayAndRounds16Bit) {
  Raster gray{2, 1, PixelLayout::Gray16, Bytes(4)};
  // 257 is one 8-bit step at 16 bits, so the two samples become exactly 255 and 1, each repeated
  // for the three channels.
  std::uint16_t v[2] = {65535, 257};
  std::memcpy(gray.data.data(), v, 4);
  EXPECT_EQ(to_rgb(gray).pixels, (Bytes{255, 255, 255, 1, 1, 1}));
}

TEST(Orientation, ToRgbTakingTheRasterGivesTheSamePicture) {
  const std::vector<Raster> rasters = {
      {2, 1, PixelLayout::Rgb8, Bytes{1, 2, 3, 4, 5, 6}},
      {2, 1, PixelLayout::Gray8, Bytes{9, 200}},
      {1, 1, PixelLayout::Rgba8, Bytes{7, 8, 9, 10}},
  };
  for (const Raster& raster : rasters) {
    const render::RgbImage copied = to_rgb(raster);
    // The move works on a copy because the original is still needed for the size check. The Rgb8
    // row is the one whose bytes can be taken over; the other two still need converting.
    Raster taken = raster;
    EXPECT_EQ(to_rgb(std::move(taken)), copied) << int(raster.layout);
    EXPECT_EQ(copied.pixels.size(), 3u * raster.width * raster.height);
  }
}

// ---- hostile files ----

struct Bounded {
  bool answered = false;  // within the wait
  // Stays -1 when the child was killed or ended by a signal, so it cannot be mistaken for an exit
  // code.
  int status = -1;        // the child's exit code
  long peak_kib = 0;      // its peak resident memory
};

// Runs `work` in a child that exits with its result; kills it after `seconds`.
template <class Work>
Bounded run_bounded(Work work, int seconds) {
  pid_t pid = fork();
  // The child leaves at once with the result of work as its exit code. Only the low eight bits
  // survive, so work should return small non-negative numbers.
  if (pid == 0) _exit(work());
  Bounded out;
  if (pid < 0) return out;
  int status = 0;
  rusage usage{};
  for (int waited_ms = 0;; waited_ms += 10) {
    // wait4 reports the usage of this one child. getrusage for children would give the largest
    // peak among those reaped so far, and one big case would hide the later ones.
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    // Time is counted in 10 ms sleeps, so 20 seconds means about 2000 polls.
    if (waited_ms >= seconds * 1000) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie remains, and still obtains its peak memory.
      wait4(pid, &status, 0, &usage);
      out.peak_kib = usage.ru_maxrss;
      return out;
    }
    usleep(10000);
  }
  out.answered = WIFEXITED(status);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.peak_kib = usage.ru_maxrss;
  return out;
}

// Every hostile picture of the shared table fails at once, as an image, file or format
// error, without its memory growing towards what the file claims.
TEST(LoadPhoto, HostileFilesFailPromptlyInLittleMemory) {
  std::string folder = dir() + "hostile";
  shell("python3 " + lumetto::checkout::source_dir() + "/scripts/make_hostile_files.py " + folder);
  std::ifstream cases(folder + "/cases.txt");
  // A forked child starts with memory inherited from the test process. The peak of a child that
  // does nothing measures that share, and subtracting it leaves roughly what a load added.
  const long idle_kib = run_bounded([] { return 0; }, 20).peak_kib;
  int tried = 0;
  // Each case is a pair of words, a file name and its reader; only those meant for the photo
  // reader run here.
  for (std::string name, readers; cases >> name >> readers;) {
    if (readers != "photo") continue;
    ++tried;
    std::string path = folder + "/" + name;
    Bounded run = run_bounded(
        [&] {
          auto photo = load_photo(path);
          if (photo) return 1;
          const CoreError& e = photo.error();
          // Exit codes: 0 for an expected kind of error, 1 if the file loaded, 2 for another
          // error. The messages below tell them apart.
          return e.is<ImageError>() || e.is<IoError>() || e.is<error::Unsupported>() ? 0 : 2;
        },
        20);
    const long added_kib = run.peak_kib - idle_kib;
    std::printf("%-28s peak %7ld KiB above an idle child\n", name.c_str(), added_kib);
    EXPECT_TRUE(run.answered) << name << " gave no answer in 20 s";
    EXPECT_EQ(run.status, 0) << name << (run.status == 1 ? " loaded" : " failed oddly");
#ifndef LUMETTO_THREAD_SANITIZER
    // ThreadSanitizer's shadow of a reserved picture buffer alone passes this bound; the
    // other builds hold it.
    EXPECT_LT(added_kib, 128 << 10) << name;  // far below the 512 MiB decode limit
#endif
  }
  // Without this a missing or empty case list would run the loop zero times and pass.
  EXPECT_GE(tried, 10);
}

}  // namespace
}  // namespace lumetto::image_io
