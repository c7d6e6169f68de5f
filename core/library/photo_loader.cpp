/*
 * Turns a photo file into pixels, its EXIF block and a lease on the memory they take. The
 * extension picks the route: JPEG and PNG are decoded here, where the leading bytes outrank the
 * name, while HEIF and RAW go to decode_with_imageio through the descriptor already opened and
 * checked. Each decoder here works out its size first, refuses what is over the limit, takes the
 * lease and only then allocates. An orientation applied to the pixels is reset in the EXIF block,
 * so that nobody turns the picture twice. Both public loaders share one internal path and differ
 * in whether a JPEG may be decoded reduced.
 */
#include "core/library/photo_loader.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <jerror.h>
#include <jpeglib.h>
#include <spng.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/library/codecs.h"
#include "core/library/exif.h"
#include "core/library/stdio_file.h"

namespace lumetto::image_io {
namespace {

// Compared exactly, so entries must be lower case and without a dot, as file_extension returns
// them.
constexpr std::array<std::string_view, 26> kRawExtensions = {
    "3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "fff", "iiq", "kdc", "mef", "mos",
    "mrw", "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f"};


std::string display(const std::filesystem::path& path) { return error::lossy_utf8(path.native()); }

ImageError too_large() { return ImageError{"image exceeds the 512 MiB decode limit"}; }

// Byte counts: 8 MiB for a single PNG chunk, 16 MiB for the chunks libspng keeps together.
constexpr std::size_t kMaxChunkBytes = 8 << 20;
constexpr std::size_t kMaxChunkCacheBytes = 16 << 20;

// Fresh memory arrives one 4 KiB page at a time, each first touch a fault; on a virtual machine
// the faults of a 24 MP picture cost three times its decode. Large pages take 512 times fewer.
void prefer_large_pages(const std::vector<std::uint8_t>& buffer) {
  // Call this between reserve and the first write, since pages already touched have had their
  // faults. It therefore measures capacity, not size.
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  // The start is rounded up and the end down, so only whole 2 MiB pages inside the buffer are
  // advised. A buffer from 3 to 75 MiB gets advice for 4 to 74 MiB; a small one may hold no whole
  // page and gets none.
  const std::uintptr_t begin = (start + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(kLarge - 1);
  // Only advice: where the system has no large pages the picture simply takes small ones.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The numerator over 8 of the smallest DCT scale whose picture, fitted inside box x box, needs
// no enlarging: m / 8 >= box / longest side.
unsigned dct_scale(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  const std::uint64_t longest = std::max(width, height);
  // A box of 0 asks for full size, which is 8/8.
  if (box == 0 || longest == 0) return 8;
  // Rounds up. A longest side of 6000 and a box of 1000 give 13999 / 6000 = 2, so the picture is
  // decoded at 1500; 1/8 would give 750 and need enlarging.
  const std::uint64_t m = (std::uint64_t{box} * 8 + longest - 1) / longest;
  // A box larger than the photo gives more than 8, which is held at 8 so the decode never
  // enlarges.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(m, 1, 8));
}

// ---- JPEG through libjpeg ----

struct JpegErrors {
  // Must stay the first member: libjpeg only knows this part, and jpeg_fail casts its address back
  // to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error_exit does not return, so this jumps back to the setjmp in
// run_jpeg_decoder, leaving the text in the JpegErrors there.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// A file that ends early or holds damaged data is an error, not a picture padded with
// grey. Extraneous bytes before a marker lose nothing and are common, so they pass.
void jpeg_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings about the data; 0 and above are trace messages. Warnings not
  // listed below are dropped and decoding goes on.
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      jpeg_fail(cinfo);
  }
}

// Carries the request into run_jpeg_decoder and the results out. The vectors are held by pointer
// and the message as a plain array, so the decoder's frame owns nothing that an error jump could
// leak.
struct JpegOut {
  std::vector<std::uint8_t>* pixels;
  std::vector<std::uint8_t>* exif;
  std::uint32_t box = 0;  // with a box, decoded at dct_scale
  std::uint32_t stored_width = 0, stored_height = 0;  // of the photo itself
  bool has_exif = false;
  bool cmyk = false;
  bool inverted = false;                // Adobe CMYK stores the inks inverted
  std::uint32_t width = 0, height = 0;  // as decoded, before turning
  int components = 0;
  int orientation = 1;  // already applied to `pixels`
  render::PixelLease* lease;  // taken for the pixels before they are allocated
  char message[JMSG_LENGTH_MAX] = {};
};

// Only plain C objects live in this frame, so the error jump skips no destructor.
bool run_jpeg_decoder(std::FILE* file, JpegOut& out) {
  jpeg_decompress_struct cinfo;
  JpegErrors err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_message;
  // Set before the first libjpeg call that can fail. Every later libjpeg error lands here, where
  // the message is copied out because err dies with this frame.
  if (setjmp(err.jump)) {
    std::strcpy(out.message, err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Asks libjpeg to keep its own working arrays, such as the coefficients of a progressive photo,
  // within this many bytes.
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
  jpeg_stdio_src(&cinfo, file);
  // Must come before jpeg_read_header, which otherwise skips these markers. 0xFFFF is enough for
  // the longest marker, so the EXIF block is not cut.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  out.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  out.inverted = cinfo.saw_Adobe_marker;
  out.stored_width = cinfo.image_width;
  out.stored_height = cinfo.image_height;
  cinfo.scale_num = dct_scale(cinfo.image_width, cinfo.image_height, out.box);
  cinfo.scale_denom = 8;
  // libjpeg does not turn CMYK or YCCK into RGB, so those come out as four inks and
  // decode_jpeg_within converts them.
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                          : out.cmyk                              ? JCS_CMYK
                                                                  : JCS_RGB;
  // Gives the output size before decoding starts, so that the limit and the lease can come first.
  // It depends on the scale and colour space set above.
  jpeg_calc_output_dimensions(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.components = cinfo.output_components;
  std::size_t row = std::size_t{out.width} * out.components;
  // Measured at full size even for a reduced decode, so a photo that could not be opened
  // whole is refused the same way everywhere.
  if (std::uint64_t{out.stored_width} * out.stored_height * out.components > kMaxDecodedBytes) {
    std::strcpy(out.message, too_large().message.c_str());
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    // APP1 also carries other data such as XMP, hence the signature. It is "Exif" and two zero
    // bytes, the second being the literal's own terminator; the block is stored without these six
    // bytes. The first match wins.
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0", 6) == 0) {
      out.exif->assign(m->data + 6, m->data + m->data_length);
      out.has_exif = true;
      break;
    }
  }
  if (out.has_exif && !out.cmyk) {
    // Only 2 to 8 move pixels. A missing or invalid value leaves 1, which selects the path that
    // grows the picture row by row.
    if (auto entry = exif::find_orientation(*out.exif);
        entry && entry->value >= 2 && entry->value <= 8) {
      out.orientation = entry->value;
    }
  }
  *out.lease = render::take_pixels(std::uint64_t{row} * out.height);
  // Reserved, then grown row by row: a header claiming more than its data holds fails
  // before the untouched rest of the picture takes memory. A turned picture has each
  // row put in its upright place, so it never needs a second copy.
  try {
    out.pixels->reserve(row * out.height);
    prefer_large_pages(*out.pixels);
    // A turned row can land anywhere, with orientation 3 the first one goes last, so the full size
    // must exist before the first row.
    if (out.orientation != 1) out.pixels->resize(row * out.height);
  } catch (const std::bad_alloc&) {
    // Caught here so that cinfo is destroyed before the failure is reported.
    std::strcpy(out.message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  JSAMPROW line = nullptr;
  if (out.orientation != 1) {
    // Taken from libjpeg's image pool, which jpeg_destroy_decompress frees even after an error
    // jump; a vector here would have its destructor skipped.
    line = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                      static_cast<JDIMENSION>(row), 1)[0];
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t y = cinfo.output_scanline;
    if (out.orientation == 1) {
      // Stays within the reserved capacity, so the buffer neither moves nor allocates in this
      // loop.
      out.pixels->resize(row * (y + 1));
      JSAMPROW p = out.pixels->data() + row * y;
      jpeg_read_scanlines(&cinfo, &p, 1);
    } else {
      jpeg_read_scanlines(&cinfo, &line, 1);
      place_row(out.pixels->data(), out.width, out.height, out.components, out.orientation, y,
                line);
    }
  }
  // Reads on to the end-of-image marker, so a file cut off after its last row can still fail here.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

// Writes stored row `sy` of a w x h picture where it belongs in the upright one. `w` and `h` are
// the stored sides, `out` must hold all w x h pixels of `px` bytes, and `row` must not overlap it.
// Calling it once for each row fills the whole output.
void place_row(std::uint8_t* out, std::size_t w, std::size_t h, std::size_t px, int orientation,
               std::size_t sy, const std::uint8_t* row) {
  // From 5 up the sides change places, so an output row is `h` pixels long. With w = 4, h = 3 and
  // orientation 6, the pixel at sx 1, sy 0 goes to ox 2, oy 1, which is pixel 1 x 3 + 2 = 5.
  const std::size_t ow = orientation >= 5 ? h : w;
  for (std::size_t sx = 0; sx < w; ++sx) {
    std::size_t ox = sx, oy = sy;
    // 2 mirrors left and right, 3 is a half turn, 4 mirrors top and bottom; 5 and 7 mirror across
    // the diagonals, 6 turns clockwise and 8 counter-clockwise. Other values copy the row
    // straight.
    switch (orientation) {
      case 2:
        ox = w - 1 - sx;
        break;
      case 3:
        ox = w - 1 - sx, oy = h - 1 - sy;
        break;
      case 4:
        oy = h - 1 - sy;
        break;
      case 5:
        ox = sy, oy = sx;
        break;
      case 6:
        ox = h - 1 - sy, oy = sx;
        break;
      case 7:
        ox = h - 1 - sy, oy = w - 1 - sx;
        break;
      case 8:
        ox = sy, oy = w - 1 - sx;
        break;
    }
    std::memcpy(out + (oy * ow + ox) * px, row + sx * px, px);
  }
}

namespace {

// A photo and its own upright size, which is the picture's unless it was decoded reduced.
struct Loaded {
  LoadedPhoto photo;
  std::uint32_t width = 0, height = 0;
};

// At dct_scale for the box.
CoreResult<Loaded> decode_jpeg_within(std::FILE* file, std::vector<std::uint8_t> storage,
                                      std::uint32_t box) {
  Loaded decoded;
  LoadedPhoto& photo = decoded.photo;
  photo.image.data = std::move(storage);
  // Keeps the capacity, so a buffer handed over from an earlier decode is allocated again only
  // when it is too small.
  photo.image.data.clear();
  std::vector<std::uint8_t> exif;
  JpegOut out{&photo.image.data, &exif, box};
  out.lease = &photo.lease;
  if (!run_jpeg_decoder(file, out)) return fail(ImageError{out.message});
  Raster& r = photo.image;
  const bool swapped = out.orientation >= 5;
  r.width = swapped ? out.height : out.width;
  r.height = swapped ? out.width : out.height;
  decoded.width = swapped ? out.stored_height : out.stored_width;
  decoded.height = swapped ? out.stored_width : out.stored_height;
  // Four-component pictures are labelled Rgb8 too, which becomes true once the loop below has
  // packed them.
  r.layout = out.components == 1 ? PixelLayout::Gray8 : PixelLayout::Rgb8;
  if (out.cmyk) {
    std::size_t n = std::size_t{r.width} * r.height;
    for (std::size_t i = 0; i < n; ++i) {
      // Packed in place from front to back: pixel i is read at 4i and written at 3i, so no unread
      // pixel is overwritten. The black value is read first because pixel 0 overlaps itself.
      const std::uint8_t* s = &r.data[i * 4];
      int k = out.inverted ? s[3] : 255 - s[3];
      for (int c = 0; c < 3; ++c) {
        int ink = out.inverted ? s[c] : 255 - s[c];
        // Scales the colour by the black, rounding to nearest: 200 with 128 gives (25600 + 127) /
        // 255 = 100. Without the inversion, inks of 55 and 127 give the same result.
        r.data[i * 3 + c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
      }
    }
    r.data.resize(n * 3);
  }
  if (out.has_exif) {
    photo.exif = std::move(exif);
    // Reset only when the pixels were really turned, so the block still describes the picture.
    if (out.orientation != 1) exif::reset_orientation(*photo.exif);
  }
  return decoded;
}

}  // namespace

CoreResult<LoadedPhoto> decode_jpeg(std::FILE* file, std::vector<std::uint8_t> storage) {
  auto decoded = decode_jpeg_within(file, std::move(storage), 0);
  if (!decoded) return fail(std::move(decoded).error());
  return std::move(decoded->photo);
}

// ---- PNG through libspng ----

CoreResult<LoadedPhoto> decode_png(std::FILE* file) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  auto png_error = [](int rc) { return fail(ImageError{spng_strerror(rc)}); };
  if (!ctx) return fail(ImageError{"cannot start the PNG decoder"});
  // Ancillary chunks are inflated whole by libspng: a kilobyte of deflated zeros can
  // claim a gigabyte. A colour profile or text beyond these is refused.
  if (int rc = spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCacheBytes)) {
    return png_error(rc);
  }
  if (int rc = spng_set_png_file(ctx.get(), file)) return png_error(rc);
  spng_ihdr ihdr;
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return png_error(rc);
  spng_trns trns;
  // libspng returns 0 when the chunk exists. Its transparent colour then becomes an alpha channel,
  // which is why it widens the formats below.
  const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
  const bool deep = ihdr.bit_depth == 16;
  // `fmt` is what libspng writes and `layout` is how the Raster is read later, so each branch must
  // set them as a matching pair.
  int fmt = SPNG_FMT_RGB8;
  PixelLayout layout = PixelLayout::Rgb8;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (has_trns) {
        fmt = deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        layout = deep ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
      } else {
        // SPNG_FMT_G8 widens 1, 2 and 4 bit grey to a byte. SPNG_FMT_PNG keeps 16-bit samples, in
        // the machine's byte order, as to_rgb expects.
        fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_G8;
        layout = deep ? PixelLayout::Gray16 : PixelLayout::Gray8;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:  // as stored: libspng converts only plain gray
      fmt = SPNG_FMT_PNG;
      layout = deep ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
      layout = deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) {
        fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        layout = deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
      } else {
        // libspng has no 16-bit RGB output format, so deep colour without transparency is taken as
        // stored.
        fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
        layout = deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
      }
      break;
    // Palette entries have 8 bits a channel, so there is no deep case.
    default:  // indexed
      fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      layout = has_trns ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  }
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size)) return png_error(rc);
  if (size > kMaxDecodedBytes) return fail(too_large());

  LoadedPhoto photo;
  photo.lease = render::take_pixels(size);
  // Called before and after the pixels are decoded, since the chunk may stand on either side of
  // them; the first block found is kept. The bytes are copied because they belong to the context.
  auto take_exif = [&] {
    spng_exif exif;
    if (!photo.exif && spng_get_exif(ctx.get(), &exif) == 0) {
      photo.exif.emplace(exif.data, exif.data + exif.length);
    }
  };
  take_exif();
  Raster& r = photo.image;
  r.width = ihdr.width;
  r.height = ihdr.height;
  r.layout = layout;
  // The order matters: resize writes zeros to the whole buffer, so the advice has to be given
  // before it.
  r.data.reserve(size);
  prefer_large_pages(r.data);
  r.data.resize(size);
  // Without SPNG_DECODE_TRNS the added alpha channel would come out opaque.
  if (int rc =
          spng_decode_image(ctx.get(), r.data.data(), size, fmt, has_trns ? SPNG_DECODE_TRNS : 0)) {
    return png_error(rc);
  }
  take_exif();  // an eXIf chunk after the image data
  return photo;
}

namespace {

// ---- the codec route ----

using library::File;

// Opened without blocking, since a FIFO named like a photo would wait for a writer
// forever; anything but a regular file is refused.
CoreResult<File> open_regular(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error::io_error(errno, path));
  struct stat info;
  // A directory opens without error for reading, so it is given its own code here and reported as
  // an I/O error.
  const int code = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
  if (code || !S_ISREG(info.st_mode)) {
    ::close(fd);
    if (code) return fail(error::io_error(code, path));
    return fail(ImageError{display(path) + " is not a regular file"});
  }
  // On success the stream owns the descriptor; on failure it still has to be closed by hand.
  File file(fdopen(fd, "rb"));
  if (!file) {
    // Saved first, because close may overwrite errno.
    int code = errno;
    ::close(fd);
    return fail(error::io_error(code, path));
  }
  return file;
}

// For routes that never reduce, where the picture's size is also the photo's.
Loaded at_full_size(LoadedPhoto photo) {
  const std::uint32_t width = photo.image.width, height = photo.image.height;
  return Loaded{std::move(photo), width, height};
}

// `box` as for load_photo_within.
CoreResult<Loaded> load_with_codecs(const std::filesystem::path& path, std::FILE* file,
                                    bool png_by_name, std::uint32_t box) {
  // Must come before the first read of the stream.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  std::uint8_t head[16] = {};
  std::size_t got = std::fread(head, 1, sizeof head, file);
  // Rewinds after the look at the signature, since the decoders need the file from its first byte.
  if (std::ferror(file) || std::fseek(file, 0, SEEK_SET) != 0) {
    return fail(error::io_error(errno, path));
  }
  // The name is only the first guess: a JPEG called .png is still decoded as JPEG. When neither
  // signature matches, the decoder chosen by name reports the error.
  bool png = png_by_name;
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) png = false;
  if (got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) png = true;

  if (!png) return decode_jpeg_within(file, {}, box);  // turned upright as it is decoded
  auto photo = decode_png(file);
  if (!photo) return fail(std::move(photo).error());
  // A PNG ignores `box` and is turned after decoding, which briefly needs a second copy of the
  // pixels.
  if (photo->exif) {
    if (auto orientation = exif::reset_orientation(*photo->exif)) {
      apply_orientation(photo->image, *orientation);
    }
  }
  return at_full_size(std::move(*photo));
}

// The block a RAW file keeps: main-image facts only, no orientation, no maker note.
std::optional<std::vector<std::uint8_t>> rebuilt_raw_block(const std::filesystem::path& path) {
  auto block = exif::read_file_block(path);
  if (!block) return std::nullopt;
  auto fields = exif::read_fields(*block);
  if (!fields) return std::nullopt;
  constexpr std::uint16_t kPrimaryKept[] = {0x010E, 0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};
  // With no orientation left in the block, decode_with_imageio falls back to the flip LibRaw
  // reports.
  std::erase_if(fields->primary, [&](const exif::Field& f) {
    return std::find(std::begin(kPrimaryKept), std::end(kPrimaryKept), f.tag) ==
           std::end(kPrimaryKept);
  });
  std::erase_if(fields->exif, [](const exif::Field& f) { return f.tag == 0x927C; });
  fields->interop.clear();
  return exif::write_fields(*fields);
}

// Relies on lossy_utf8 returning valid text unchanged and altering anything else.
bool is_valid_utf8(const std::string& s) { return error::lossy_utf8(s) == s; }

}  // namespace

int channels(PixelLayout layout) {
  // There is no default case, so a compiler can warn when a new layout is not handled.
  switch (layout) {
    case PixelLayout::Gray8:
    case PixelLayout::Gray16:
      return 1;
    case PixelLayout::GrayAlpha8:
    case PixelLayout::GrayAlpha16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
      return 4;
  }
  return 3;
}

int bytes_per_sample(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray16:
    case PixelLayout::GrayAlpha16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16:
      return 2;
    // A new 16-bit layout must be listed above, or its samples would be read as single bytes.
    default:
      return 1;
  }
}

// "photo.JPG" gives "jpg" and "a.b.png" gives "png". A name without a dot, or with its only dot in
// front such as ".jpg", gives an empty string.
std::string file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  // An empty result matches no known extension, so load refuses such a name as unsupported.
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_raw_extension(std::string_view extension) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), extension) != kRawExtensions.end();
}

namespace {

CoreResult<Loaded> load(const std::filesystem::path& path, std::uint32_t box) {
  const std::string ext = file_extension(path);
  const bool codecs = ext == "jpg" || ext == "jpeg" || ext == "png";
  const bool heif = ext == "heic" || ext == "heif";
  const bool raw = is_raw_extension(ext);
  // Decided by name alone, before the file is opened. `box` is passed on only to the codec route,
  // and there only JPEG uses it.
  if (!codecs && !heif && !raw) return fail(error::Unsupported{display(path)});
  auto file = open_regular(path);
  if (!file) return fail(std::move(file).error());
  if (codecs) return load_with_codecs(path, file->get(), ext == "png", box);
  // Readers that take a name read the file already checked, through its descriptor.
  const std::filesystem::path contents = "/proc/self/fd/" + std::to_string(fileno(file->get()));
  // `file` has to stay open until this returns, because `contents` names its descriptor. `path`
  // goes along for error messages.
  auto photo = decode_with_imageio(
      path, contents, heif ? exif::read_file_block(contents) : rebuilt_raw_block(contents));
  if (!photo) return fail(std::move(photo).error());
  return at_full_size(std::move(*photo));
}

}  // namespace

CoreResult<LoadedPhoto> load_photo(const std::filesystem::path& path) {
  auto loaded = load(path, 0);
  if (!loaded) return fail(std::move(loaded).error());
  return std::move(loaded->photo);
}

// The sides returned are those of the whole upright photo, not of the picture: a 6000 x 4000 JPEG
// with a box of 1000 gives a 1500 x 1000 picture beside 6000 and 4000. The EXIF block is dropped,
// while the lease travels with the pixels it covers.
CoreResult<PhotoWithin> load_photo_within(const std::filesystem::path& path, std::uint32_t box) {
  auto loaded = load(path, box);
  if (!loaded) return fail(std::move(loaded).error());
  return PhotoWithin{std::move(loaded->photo.image), loaded->width, loaded->height,
                     std::move(loaded->photo.lease)};
}

void apply_orientation(Raster& raster, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const std::size_t w = raster.width, h = raster.height, px = raster.pixel_bytes();
  // Turned into a second buffer, because place_row would otherwise overwrite rows not yet read.
  std::vector<std::uint8_t> out(raster.data.size());
  for (std::size_t y = 0; y < h; ++y) {
    place_row(out.data(), w, h, px, orientation, y, raster.data.data() + y * w * px);
  }
  raster.data = std::move(out);
  if (orientation >= 5) std::swap(raster.width, raster.height);
}

render::RgbImage to_rgb(const Raster& raster) {
  if (raster.layout == PixelLayout::Rgb8) {
    render::RgbImage out;
    out.width = raster.width, out.height = raster.height, out.pixels = raster.data;
    return out;
  }
  render::RgbImage out(raster.width, raster.height);
  const int ch = channels(raster.layout), bps = bytes_per_sample(raster.layout);
  const std::size_t n = std::size_t{raster.width} * raster.height;
  auto sample = [&](std::size_t i, int c) -> std::uint8_t {
    const std::uint8_t* p = &raster.data[(i * ch + c) * bps];
    if (bps == 1) return *p;
    // Copied out bytewise, since the buffer is a plain byte array and the sample is in the
    // machine's byte order.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    // Rounds to the nearest of 256 levels: 128 gives 0, 129 gives 1 and 65535 gives 255. The
    // largest product stays well within 32 bits.
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Grey is repeated into all three channels. Alpha is dropped, not blended.
    for (int c = 0; c < 3; ++c) out.pixels[i * 3 + c] = sample(i, ch >= 3 ? c : 0);
  }
  return out;
}

render::RgbImage to_rgb(Raster&& raster) {
  // as_const picks the copying overload; without it the call could come back here without end.
  if (raster.layout != PixelLayout::Rgb8) return to_rgb(std::as_const(raster));
  render::RgbImage out;
  // Takes over the pixel buffer, so an 8-bit RGB picture is never held twice.
  out.width = raster.width, out.height = raster.height, out.pixels = std::move(raster.data);
  return out;
}

}  // namespace lumetto::image_io
