/*
 * Compresses RGB rows into an in-memory JPEG with libjpeg, then reorders its header segments. Both
 * public functions end in encode, which checks the sides, builds the APP1 payload and owns the
 * buffer libjpeg allocates. run_encoder makes the codec calls in the order libjpeg demands and
 * turns a fatal codec error into a false return through longjmp. A finished buffer goes through
 * frame_before_tables, whose copy is what the caller receives.
 */
#include "core/library/jpeg_encode.h"

#include <algorithm>
#include <cassert>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace lumetto::library {
namespace {

constexpr std::uint32_t kMaxSide = JPEG_MAX_DIMENSION;  // 65500 in libjpeg-turbo
constexpr std::size_t kExifPrefix = 6;                  // "Exif" 00 00
// The segment's 16-bit length counts its own two bytes and the prefix, which leaves 65535 - 2 - 6
// = 65527 bytes for the block.
constexpr std::size_t kMaxExifBlock = 65535 - 2 - kExifPrefix;

struct ErrorManager {
  // Has to stay the first member: libjpeg holds a pointer to pub alone, and on_error casts that
  // pointer back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires error_exit not to return, so control goes back to the setjmp in run_encoder.
  std::longjmp(err->jump, 1);
}

// Runs libjpeg. Only plain C objects live in this frame, so the error jump skips
// no destructor.
// `rows_at_once` rows are asked for before each write; the ones given must stay valid until it.
bool run_encoder(std::uint32_t width, std::uint32_t height, const JpegRows& row,
                 JDIMENSION rows_at_once, int quality, const std::uint8_t* app1,
                 std::size_t app1_size, unsigned char** out, unsigned long* out_size,
                 char* message) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  // Armed before jpeg_create_compress, because that call can itself report an error.
  if (setjmp(err.jump)) {
    std::strcpy(message, err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int c = 0; c < 3; ++c) {
    // Comes after jpeg_set_defaults, which would otherwise leave luminance at 2x2 sampling and
    // halve the chrominance resolution.
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes extra markers only between jpeg_start_compress and the first scanline; here APP1
  // lands right behind the JFIF header.
  if (app1_size > 0) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1, app1_size);
  // Bounds rows_at_once: a caller asking for more than 16 would write past this array.
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    JDIMENSION n = std::min<JDIMENSION>(rows_at_once, cinfo.image_height - cinfo.next_scanline);
    for (JDIMENSION i = 0; i < n; ++i) {
      rows[i] = const_cast<JSAMPROW>(row(cinfo.next_scanline + i));
    }
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// libjpeg writes the quantisation tables before the frame header; the file puts
// SOF0 first, so the frame header moves in front of the first DQT.
std::vector<std::uint8_t> frame_before_tables(const std::uint8_t* data, std::size_t size) {
  // Zero means "not found", since SOI occupies the first two bytes and no segment can start there.
  std::size_t first_dqt = 0, sof = 0, sof_size = 0;
  for (std::size_t at = 2; at + 4 <= size && data[at] == 0xFF;) {
    std::uint8_t marker = data[at + 1];
    // Entropy-coded data without a length follows SOS, so hopping by lengths has to end here.
    if (marker == 0xDA) break;
    std::size_t length = 2 + (data[at + 2] << 8 | data[at + 3]);
    if (marker == 0xDB && first_dqt == 0) first_dqt = at;
    if (marker == 0xC0) sof = at, sof_size = length;
    at += length;
  }
  std::vector<std::uint8_t> out(data, data + size);
  // Without EXIF the first DQT is at 20 and SOF0 at 158, 19 bytes long: the frame goes to 20 and
  // the 138 table bytes to 39. Both copies read the untouched input, so their overlap in the
  // output does no harm.
  if (first_dqt != 0 && sof > first_dqt) {
    std::copy(data + sof, data + sof + sof_size, out.begin() + first_dqt);
    std::copy(data + first_dqt, data + sof, out.begin() + first_dqt + sof_size);
  }
  return out;
}

CoreResult<std::vector<std::uint8_t>> encode(std::uint32_t width, std::uint32_t height,
                                             const JpegRows& row, JDIMENSION rows_at_once,
                                             int quality,
                                             std::optional<std::vector<std::uint8_t>> exif) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return fail(ImageError{"unsupported dimensions"});
  }
  std::vector<std::uint8_t> app1;
  if (exif && !exif->empty()) {
    if (exif->size() > kMaxExifBlock) {
      return fail(ImageError{"EXIF block too large for one APP1 segment"});
    }
    app1.reserve(kExifPrefix + exif->size());
    app1.insert(app1.end(), {'E', 'x', 'i', 'f', 0, 0});
    app1.insert(app1.end(), exif->begin(), exif->end());
    exif.reset();
  }
  // A null pointer makes jpeg_mem_dest allocate with malloc, hence std::free rather than delete.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  bool ok = run_encoder(width, height, row, rows_at_once, std::clamp(quality, 1, 100),
                        app1.data(), app1.size(), &out, &out_size, message);
  if (!ok) {
    std::free(out);
    return fail(ImageError{message});
  }
  std::vector<std::uint8_t> bytes = frame_before_tables(out, out_size);
  std::free(out);
  return bytes;
}

}  // namespace

CoreResult<std::vector<std::uint8_t>> encode_jpeg(const render::RgbImage& picture, int quality,
                                                  std::optional<std::vector<std::uint8_t>> exif) {
  assert(picture.pixels.size() == std::size_t{picture.width} * picture.height * 3);
  return encode(picture.width, picture.height,
                [&picture](std::uint32_t y) { return picture.row(y); }, 16, quality,
                std::move(exif));
}

CoreResult<std::vector<std::uint8_t>> encode_jpeg_rows(std::uint32_t width, std::uint32_t height,
                                                       const JpegRows& row, int quality) {
  // One row per write, because a row's pointer expires when the next is requested; encode_jpeg can
  // batch 16 since its picture stays in memory.
  return encode(width, height, row, 1, quality, std::nullopt);
}

}  // namespace lumetto::library
