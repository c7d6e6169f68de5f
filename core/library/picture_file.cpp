/*
 * Turns JPEG and PNG files or byte spans into rasters, reads a picture's size from its header
 * alone, and packs masks and RGB pictures into PNG. Reading goes from an opened stream, through a
 * format choice by name or by signature, to decode, which hands the stream to a codec. Writing
 * goes from start_png through libspng to png_buffer, and for files on to store_png; the image has
 * to be finalized before the buffer is fetched. No state is shared between calls, since a stream
 * or encoder belongs to the call that made it.
 */
#include "core/library/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <spng.h>
#include <zlib.h>

#include "core/library/codecs.h"
#include "core/library/stdio_file.h"
#include "core/library/stored_file.h"

namespace lumetto::image_io {
namespace fs = std::filesystem;

namespace {

enum class Format { jpeg, png, unknown };

using library::File;

std::string display(const fs::path& path) { return error::lossy_utf8(path.native()); }

// Keeps only the text of the I/O error, so callers see one error type whether opening or decoding
// failed.
ImageError io_image_error(int code, const fs::path& path) {
  return ImageError{error::io_error(code, path).message};
}

// Opens without blocking (a FIFO never hangs us) and takes regular files only.
CoreResult<File> open_regular(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO with no writer return at once, so that the check below can
  // refuse it; O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(io_image_error(errno, path));
  struct stat st;
  // fstat asks about the open descriptor, not the path, so the file checked is the file read even
  // if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int code = errno;
    ::close(fd);
    return fail(ImageError{code ? error::io_error(code, path).message
                                : display(path) + " is not a regular file"});
  }
  // Once fdopen succeeds the descriptor belongs to the stream; until then an early return has to
  // close it by hand.
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return fail(io_image_error(errno, path));
  }
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  return File(file);
}

Format format_of_name(const fs::path& path) {
  const std::string ext = file_extension(path);
  if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
  if (ext == "png") return Format::png;
  return Format::unknown;
}

// The file opened, its first bytes, and its format by signature; rewound to its start.
struct Sniffed {
  File file;
  Format format = Format::unknown;
  // 32 bytes cover the longest need, the 24 bytes up to the end of a PNG's height field.
  std::uint8_t head[32] = {};
  std::size_t got = 0;
};
CoreResult<Sniffed> open_by_content(const fs::path& path) {
  auto file = open_regular(path);
  if (!file) return fail(std::move(file).error());
  Sniffed s{std::move(*file)};
  s.got = std::fread(s.head, 1, sizeof s.head, s.file.get());
  // A short count may just mean a small file, so ferror tells a real failure apart. Without the
  // rewind the decoders and jpeg_size would start past the bytes read here.
  if (std::ferror(s.file.get()) || std::fseek(s.file.get(), 0, SEEK_SET) != 0) {
    return fail(io_image_error(errno, path));
  }
  if (s.got >= 3 && s.head[0] == 0xFF && s.head[1] == 0xD8 && s.head[2] == 0xFF) {
    s.format = Format::jpeg;
  } else if (s.got >= 8 && std::memcmp(s.head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    s.format = Format::png;
  }
  return s;
}

CoreResult<Raster> decode(std::FILE* file, Format format, const fs::path& path,
                          std::vector<std::uint8_t> storage = {}) {
  CoreResult<LoadedPhoto> photo = fail(ImageError{});
  switch (format) {
    case Format::jpeg:
      photo = decode_jpeg(file, std::move(storage));
      break;
    case Format::png:
      photo = decode_png(file);
      break;
    case Format::unknown:
      return fail(ImageError{"the picture format of " + display(path) + " is not known"});
  }
  if (!photo) return fail(std::move(photo).error());
  return std::move(photo->image);
}

// The first byte is the highest: 05 55 gives 5 * 256 + 85 = 1365 on a machine of either byte
// order. Up to four bytes fit.
std::uint32_t big_endian(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The frame header of a JPEG: markers are walked by their lengths up to the first SOFn.
CoreResult<PictureSize> jpeg_size(std::FILE* file) {
  auto bad = [] { return fail(ImageError{"the JPEG header could not be read"}); };
  std::uint8_t b[8];
  if (std::fread(b, 1, 2, file) != 2) return bad();
  for (;;) {
    int c = std::fgetc(file);
    while (c == 0xFF) c = std::fgetc(file);  // fill bytes
    if (c == EOF) return bad();
    const int marker = c;
    // Start of image, TEM and the restart markers carry no length field; reading one here would
    // swallow the bytes that follow.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return bad();  // end or scan before any frame
    if (std::fread(b, 1, 2, file) != 2) return bad();
    const std::uint32_t length = big_endian(b, 2);
    // The length counts its own two bytes, so 2 is an empty segment and anything less would wrap
    // round in the unsigned length - 2 below.
    if (length < 2) return bad();
    // C4, C8 and CC lie in the SOF range but are no frame headers: Huffman tables, a reserved code
    // and arithmetic conditioning.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      // Seven is the two length bytes plus the five read here: one of precision, two of height,
      // two of width. Height comes first, hence b + 1 for it and b + 3 for the width.
      if (length < 7 || std::fread(b, 1, 5, file) != 5) return bad();
      PictureSize size{big_endian(b + 3, 2), big_endian(b + 1, 2)};
      if (size.width == 0 || size.height == 0) return bad();
      return size;
    }
    if (std::fseek(file, static_cast<long>(length - 2), SEEK_CUR) != 0) return bad();
  }
}

// Scales a 16-bit sample, read in the machine's byte order, to 8 bits with rounding: 32768 gives
// (8355840 + 32767) / 65535 = 128, and 65535 gives 255. The memcpy allows for an unaligned sample.
std::uint8_t to8(const std::uint8_t* p, int bps) {
  if (bps == 1) return *p;
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

}  // namespace

CoreResult<Raster> read_picture(const fs::path& path, std::vector<std::uint8_t> storage) {
  const Format format = format_of_name(path);
  if (format == Format::unknown) {
    return fail(ImageError{"the picture format of " + display(path) + " is not known"});
  }
  auto file = open_regular(path);
  if (!file) return fail(std::move(file).error());
  return decode(file->get(), format, path, std::move(storage));
}

CoreResult<Raster> decode_with_limits(const fs::path& path) {
  auto sniffed = open_by_content(path);
  if (!sniffed) return fail(std::move(sniffed).error());
  return decode(sniffed->file.get(), sniffed->format, path);
}

CoreResult<Raster> decode_bytes(std::span<const std::uint8_t> bytes) {
  const fs::path name("the received picture");
  if (bytes.empty()) return fail(ImageError{"the received picture is empty"});
  Format format = Format::unknown;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    format = Format::jpeg;
  } else if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    format = Format::png;
  }
  // The decoders read a stream; the bytes are only read through it.
  File file(::fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb"));
  if (!file) return fail(io_image_error(errno, name));
  return decode(file.get(), format, name);
}

CoreResult<PictureSize> image_file_size(const fs::path& path) {
  auto sniffed = open_by_content(path);
  if (!sniffed) return fail(std::move(sniffed).error());
  const std::uint8_t* head = sniffed->head;
  switch (sniffed->format) {
    case Format::jpeg:
      return jpeg_size(sniffed->file.get());
    case Format::png:
      // The signature takes 8 bytes and the chunk length 4, so the type is at 12, the width at 16
      // and the height at 20, ending at 24.
      if (sniffed->got < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) {
        return fail(ImageError{"the PNG header could not be read"});
      }
      return PictureSize{big_endian(head + 16, 4), big_endian(head + 20, 4)};
    case Format::unknown:
      break;
  }
  return fail(ImageError{"the picture format of " + display(path) + " is not known"});
}

render::Mask to_gray(const Raster& raster) {
  render::Mask out(raster.width, raster.height);
  const int ch = channels(raster.layout), bps = bytes_per_sample(raster.layout);
  const std::size_t n = std::size_t{raster.width} * raster.height;
  const std::size_t stride = raster.pixel_bytes();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &raster.data[i * stride];
    // One or two channels mean gray with or without alpha, so the first sample is the value. With
    // more, the first three samples are read and the stride steps over any alpha.
    if (ch <= 2) {
      out.values[i] = to8(p, bps);
    } else {
      // The weights add up to 10000, so white stays 255; pure red gives (2126 * 255 + 5000) /
      // 10000 = 54.
      const std::uint32_t r = to8(p, bps), g = to8(p + bps, bps), b = to8(p + 2 * bps, bps);
      // Rec. 709 weights in 1/10000, rounded.
      out.values[i] = static_cast<std::uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
    }
  }
  return out;
}

namespace {

using PngEncoder = std::unique_ptr<spng_ctx, void (*)(spng_ctx*)>;

CoreResult<void> png_error(int rc) { return fail(ImageError{spng_strerror(rc)}); }

CoreResult<PngEncoder> start_png(std::uint32_t width, std::uint32_t height,
                                 std::uint8_t color_type, PngUse use = PngUse::kept) {
  PngEncoder ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return fail(ImageError{"cannot start the PNG encoder"});
  // png_buffer relies on this option, which makes libspng collect its output in memory.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (use == PngUse::working) {
    // One filter and zlib's fastest level: most of an erase's own time went into packing
    // the region the helper reads once.
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, Z_BEST_SPEED);
    // Z_RLE looks for repeats at distance one only, which gives up size for speed; the decoded
    // pixels are the same.
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
  }
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = color_type;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return fail(std::move(png_error(rc)).error());
  return ctx;
}

using PngBuffer = std::unique_ptr<std::uint8_t, decltype(&std::free)>;
struct EncodedPng {
  PngBuffer bytes{nullptr, std::free};
  std::size_t length = 0;
};

CoreResult<EncodedPng> png_buffer(spng_ctx* ctx) {
  EncodedPng png;
  int rc = 0;
  // Fetching the buffer passes its ownership to the caller, to be released with free, so it
  // outlives the encoder. On a null result the reason is in rc.
  png.bytes.reset(static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &png.length, &rc)));
  if (!png.bytes) return fail(std::move(png_error(rc)).error());
  return png;
}

CoreResult<void> store_png(spng_ctx* ctx, const fs::path& path) {
  auto png = png_buffer(ctx);
  if (!png) return fail(std::move(png).error());
  auto written = library::write_file_replacing(path, std::span(png->bytes.get(), png->length));
  if (!written) return fail(ImageError{error::source(written.error()).value_or("")});
  return {};
}

// Colour and alpha interleaved row by row, so a full-size picture never has a second,
// four-channel copy.
CoreResult<PngEncoder> encode_rgba(const render::RgbImage& color, const render::Mask& alpha) {
  // With a smaller mask the loop below would read outside its rows, and a larger one would pair
  // alpha with the wrong picture.
  if (alpha.width != color.width || alpha.height != color.height) {
    return fail(ImageError{"the alpha mask does not match the picture's size"});
  }
  auto ctx = start_png(color.width, color.height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  if (!ctx) return fail(std::move(ctx).error());
  // No pixels are passed here: this only starts a row-by-row encode, and the finalize flag makes
  // the last row also complete the PNG.
  if (int rc = spng_encode_image(ctx->get(), nullptr, 0, SPNG_FMT_PNG,
                                 SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE)) {
    return fail(std::move(png_error(rc)).error());
  }
  std::vector<std::uint8_t> row(std::size_t{color.width} * 4);
  for (std::uint32_t y = 0; y < color.height; ++y) {
    const std::uint8_t* rgb = color.row(y);
    const std::uint8_t* a = alpha.row(y);
    for (std::uint32_t x = 0; x < color.width; ++x) {
      std::copy_n(rgb + std::size_t{x} * 3, 3, &row[std::size_t{x} * 4]);
      row[std::size_t{x} * 4 + 3] = a[x];
    }
    const int rc = spng_encode_row(ctx->get(), row.data(), row.size());
    // SPNG_EOI is the answer to the last row and means the image is complete.
    if (rc != 0 && rc != SPNG_EOI) return fail(std::move(png_error(rc)).error());
  }
  return ctx;
}

}  // namespace

CoreResult<void> save_png(const fs::path& path, const render::Mask& mask, PngUse use) {
  auto ctx = start_png(mask.width, mask.height, SPNG_COLOR_TYPE_GRAYSCALE, use);
  if (!ctx) return fail(std::move(ctx).error());
  if (int rc = spng_encode_image(ctx->get(), mask.values.data(), mask.values.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE)) {
    return png_error(rc);
  }
  return store_png(ctx->get(), path);
}

CoreResult<void> save_png(const fs::path& path, const render::RgbImage& color, PngUse use) {
  auto ctx = start_png(color.width, color.height, SPNG_COLOR_TYPE_TRUECOLOR, use);
  if (!ctx) return fail(std::move(ctx).error());
  if (int rc = spng_encode_image(ctx->get(), color.pixels.data(), color.pixels.size(),
                                 SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return png_error(rc);
  }
  return store_png(ctx->get(), path);
}

CoreResult<void> save_png(const fs::path& path, const render::RgbImage& color,
                          const render::Mask& alpha) {
  auto ctx = encode_rgba(color, alpha);
  if (!ctx) return fail(std::move(ctx).error());
  return store_png(ctx->get(), path);
}

CoreResult<std::vector<std::uint8_t>> png_bytes(const render::RgbImage& color,
                                                const render::Mask& alpha) {
  auto ctx = encode_rgba(color, alpha);
  if (!ctx) return fail(std::move(ctx).error());
  auto png = png_buffer(ctx->get());
  if (!png) return fail(std::move(png).error());
  // A vector cannot take over malloc memory, so the bytes are copied and the buffer is freed on
  // return.
  return std::vector<std::uint8_t>(png->bytes.get(), png->bytes.get() + png->length);
}

CoreResult<LoadedPhoto> load_original(const fs::path& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as missing too, as does any other stat failure.
  // What goes wrong after this check is reported by load_photo with its own error.
  if (::stat(path.c_str(), &st) != 0) return fail(error::OriginalMissing{path});
  return load_photo(path);
}

CoreResult<PhotoWithin> load_original_within(const fs::path& path, std::uint32_t box) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(error::OriginalMissing{path});
  return load_photo_within(path, box);
}

}  // namespace lumetto::image_io
