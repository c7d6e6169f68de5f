// decode_with_imageio: HEIF through libheif and lcms2, camera RAW through LibRaw.
#include <lcms2.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "core/library/codecs.h"
#include "core/library/exif.h"
#include "core/library/photo_loader.h"
#include "core/library/stdio_file.h"

namespace lumetto::image_io {
namespace {

// Peaks of a decode: libheif's picture (up to four bytes a pixel) beside the RGB one; LibRaw's
// sensor data and its 16-bit four-channel working image, then its 8-bit output.
constexpr std::uint64_t kHeifBytesPerPixel = 7;
constexpr std::uint64_t kRawBytesPerPixel = 13;

CoreError unreadable(const std::filesystem::path& path) {
  return error::Unsupported{error::lossy_utf8(path.native()) + " (could not be read)"};
}

// ---- HEIF: the primary item's irot and imir properties, as an EXIF orientation ----

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Box {
  char type[5] = {};
  std::span<const std::uint8_t> payload;
};

// The boxes of a payload; a box running past its parent ends the list.
std::vector<Box> boxes(std::span<const std::uint8_t> b) {
  std::vector<Box> out;
  for (std::size_t at = 0; at + 8 <= b.size();) {
    std::uint64_t size = be32(b, at), header = 8;
    if (size == 1) {
      if (at + 16 > b.size()) break;
      size = std::uint64_t{be32(b, at + 8)} << 32 | be32(b, at + 12);
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;
    }
    if (size < header || size > b.size() - at) break;
    Box box;
    std::memcpy(box.type, &b[at + 4], 4);
    box.payload = b.subspan(at + header, size - header);
    out.push_back(box);
    at += size;
  }
  return out;
}

// The orientation of `op` followed by `next`, found by trying both on a tiny raster.
int compose(int op, int next) {
  Raster probe{2, 3, PixelLayout::Gray8, {0, 1, 2, 3, 4, 5}};
  Raster turned = probe;
  apply_orientation(turned, op);
  apply_orientation(turned, next);
  for (int o = 1; o <= 8; ++o) {
    Raster candidate = probe;
    apply_orientation(candidate, o);
    if (candidate.data == turned.data && candidate.width == turned.width) return o;
  }
  return 1;
}

int heif_meta_orientation(std::span<const std::uint8_t> meta) {
  if (meta.size() < 4) return 0;
  std::uint32_t primary = 0;
  std::vector<Box> properties;
  std::vector<std::uint32_t> assigned;  // 1-based property indices of the primary item
  std::span<const std::uint8_t> ipma;
  bool ipma_wide = false;
  int ipma_version = 0;
  for (const Box& box : boxes(meta.subspan(4))) {
    auto p = box.payload;
    if (!std::strcmp(box.type, "pitm") && p.size() >= 6) {
      primary = p[0] == 0 ? (p[4] << 8 | p[5]) : (p.size() >= 8 ? be32(p, 4) : 0);
    }
    if (!std::strcmp(box.type, "iprp")) {
      for (const Box& inner : boxes(p)) {
        if (!std::strcmp(inner.type, "ipco")) properties = boxes(inner.payload);
        if (!std::strcmp(inner.type, "ipma") && inner.payload.size() >= 8) {
          ipma_version = inner.payload[0];
          ipma_wide = inner.payload[3] & 1;
          ipma = inner.payload.subspan(4);
        }
      }
    }
  }
  if (ipma.size() < 4) return 0;
  std::uint32_t entries = be32(ipma, 0);
  std::size_t at = 4;
  for (std::uint32_t e = 0; e < entries; ++e) {
    std::size_t id_size = ipma_version < 1 ? 2 : 4;
    if (at + id_size + 1 > ipma.size()) break;
    std::uint32_t id = id_size == 2 ? (ipma[at] << 8 | ipma[at + 1]) : be32(ipma, at);
    at += id_size;
    std::size_t count = ipma[at++];
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = ipma_wide ? 2 : 1;
      if (at + n > ipma.size()) return 0;
      std::uint32_t index = ipma_wide ? ((ipma[at] & 0x7F) << 8 | ipma[at + 1]) : (ipma[at] & 0x7F);
      at += n;
      if (id == primary) assigned.push_back(index);
    }
  }
  int orientation = 1;
  bool transformed = false;
  for (std::uint32_t index : assigned) {
    if (index == 0 || index > properties.size()) continue;
    const Box& prop = properties[index - 1];
    if (prop.payload.empty()) continue;
    if (!std::strcmp(prop.type, "irot")) {
      // counter-clockwise quarter turns
      static constexpr int kTurn[] = {1, 8, 3, 6};
      orientation = compose(orientation, kTurn[prop.payload[0] & 3]);
      transformed = true;
    } else if (!std::strcmp(prop.type, "imir")) {
      // axis 0 mirrors top and bottom, 1 left and right, as libheif writes them
      orientation = compose(orientation, (prop.payload[0] & 1) ? 2 : 4);
      transformed = true;
    }
  }
  return transformed ? orientation : 0;
}

using library::File;

// The payload of the file's top-level meta box; empty when there is none.
std::vector<std::uint8_t> heif_meta(std::FILE* f) {
  for (int guard = 0; guard < 64; ++guard) {
    std::uint8_t h[16];
    if (std::fread(h, 1, 8, f) != 8) return {};
    std::uint64_t size = be32(h, 0), header = 8;
    if (size == 1) {
      if (std::fread(h + 8, 1, 8, f) != 8) return {};
      size = std::uint64_t{be32(h, 8)} << 32 | be32(h, 12);
      header = 16;
    }
    if (size != 0 && size < header) return {};
    if (std::memcmp(h + 4, "meta", 4) == 0) {
      if (size == 0 || size - header > (16u << 20)) return {};
      std::vector<std::uint8_t> meta(size - header);
      if (std::fread(meta.data(), 1, meta.size(), f) != meta.size()) return {};
      return meta;
    }
    if (size == 0 || fseeko(f, static_cast<off_t>(size - header), SEEK_CUR) != 0) return {};
  }
  return {};
}

// ---- HEIF: the size the primary item decodes to ----

// Big-endian of `bytes` (0 to 8) bytes; 0 past the end.
std::uint64_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  if (at > b.size() || bytes > b.size() - at) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
  return v;
}

struct Sides {
  std::uint64_t width = 0, height = 0;
};

// Where an item's data starts (its first extent) and how it is stored.
struct ItemPlace {
  int method = 0;  // 0 in the file, 1 in the idat box
  std::uint64_t offset = 0;
};

std::optional<ItemPlace> iloc_place(std::span<const std::uint8_t> p, std::uint32_t item) {
  const int version = be(p, 0, 1);
  const std::size_t offset_size = be(p, 4, 1) >> 4, length_size = be(p, 4, 1) & 15;
  const std::size_t base_size = be(p, 5, 1) >> 4;
  const std::size_t index_size = version >= 1 ? be(p, 5, 1) & 15 : 0;
  const std::size_t id_size = version < 2 ? 2 : 4;
  std::size_t at = 6;
  const std::uint64_t count = be(p, at, id_size);
  at += id_size;
  for (std::uint64_t i = 0; i < count && at < p.size(); ++i) {
    const std::uint64_t id = be(p, at, id_size);
    at += id_size;
    ItemPlace place;
    if (version >= 1) place.method = be(p, at, 2) & 15, at += 2;
    at += 2;  // data reference index
    const std::uint64_t base = be(p, at, base_size);
    at += base_size;
    const std::uint64_t extents = be(p, at, 2);
    at += 2;
    if (id == item && extents > 0) {
      place.offset = base + be(p, at + index_size, offset_size);
      return place;
    }
    at += extents * (index_size + offset_size + length_size);
  }
  return std::nullopt;
}

// The output size of a derived primary item ('grid' or 'iovl') from its own data: libheif
// allocates that, whatever the item's ispe claims. Nothing for a coded item; zero sides
// when a derived item cannot be read.
std::optional<Sides> derived_sides(std::span<const std::uint8_t> meta, std::FILE* file) {
  if (meta.size() < 4) return std::nullopt;
  std::uint32_t primary = 0;
  std::span<const std::uint8_t> iinf, iloc, idat;
  for (const Box& box : boxes(meta.subspan(4))) {
    auto p = box.payload;
    if (!std::strcmp(box.type, "pitm")) primary = be(p, 4, p[0] == 0 ? 2 : 4);
    if (!std::strcmp(box.type, "iinf")) iinf = p;
    if (!std::strcmp(box.type, "iloc")) iloc = p;
    if (!std::strcmp(box.type, "idat")) idat = p;
  }
  if (iinf.empty()) return std::nullopt;
  char type[5] = {};
  for (const Box& entry :
       boxes(iinf.subspan(std::min<std::size_t>(iinf.size(), iinf[0] == 0 ? 6 : 8)))) {
    auto q = entry.payload;
    const int version = be(q, 0, 1);
    const std::size_t id_size = version == 2 ? 2 : 4;
    if (std::strcmp(entry.type, "infe") || version < 2 || be(q, 4, id_size) != primary) continue;
    if (q.size() >= 4 + id_size + 6) std::memcpy(type, &q[4 + id_size + 2], 4);
  }
  const bool grid = !std::strcmp(type, "grid");
  if (!grid && std::strcmp(type, "iovl")) return std::nullopt;
  auto place = iloc_place(iloc, primary);
  if (!place) return Sides{};
  std::uint8_t data[20] = {};
  std::span<const std::uint8_t> bytes(data);
  if (place->method == 1) {
    if (place->offset >= idat.size()) return Sides{};
    bytes = idat.subspan(place->offset);
  } else if (place->method != 0 || fseeko(file, static_cast<off_t>(place->offset), SEEK_SET) != 0 ||
             std::fread(data, 1, sizeof data, file) < 12) {
    return Sides{};
  }
  // grid: version, flags, rows - 1, columns - 1; overlay: version, flags, four fill values
  const std::size_t at = grid ? 4 : 10, side = (be(bytes, 1, 1) & 1) ? 4 : 2;
  return Sides{be(bytes, at, side), be(bytes, at + side, side)};
}

// ---- HEIF pixels ----

using HeifContext = std::unique_ptr<heif_context, void (*)(heif_context*)>;
using HeifHandle = std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)>;
using HeifImage = std::unique_ptr<heif_image, void (*)(const heif_image*)>;

// lcms2 profile for nclx primaries other than sRGB's, with the sRGB tone curve.
cmsHPROFILE nclx_profile(const heif_color_profile_nclx& n) {
  if (n.color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
      n.color_primaries == heif_color_primaries_unspecified) {
    return nullptr;
  }
  cmsCIExyY white{n.color_primary_white_x, n.color_primary_white_y, 1.0};
  cmsCIExyYTRIPLE primaries{{n.color_primary_red_x, n.color_primary_red_y, 1.0},
                            {n.color_primary_green_x, n.color_primary_green_y, 1.0},
                            {n.color_primary_blue_x, n.color_primary_blue_y, 1.0}};
  const cmsFloat64Number srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

// The transform from the picture's colour profile to sRGB, row by row; none when the
// picture is sRGB already or its profile cannot be read.
class SrgbTransform {
 public:
  explicit SrgbTransform(heif_image_handle* handle) {
    cmsHPROFILE source = nullptr;
    auto type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
      std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
      std::vector<std::uint8_t> icc(size);
      if (size > 0 &&
          heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok) {
        source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(size));
      }
    } else if (type == heif_color_profile_type_nclx) {
      heif_color_profile_nclx* nclx = nullptr;
      if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
        source = nclx_profile(*nclx);
        heif_nclx_color_profile_free(nclx);
      }
    }
    if (!source) return;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    transform_ = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(source);
  }
  SrgbTransform(const SrgbTransform&) = delete;
  SrgbTransform& operator=(const SrgbTransform&) = delete;
  ~SrgbTransform() {
    if (transform_) cmsDeleteTransform(transform_);
  }

  void apply(std::uint8_t* rgb, std::uint32_t pixels) const {
    if (transform_) cmsDoTransform(transform_, rgb, rgb, pixels);
  }

 private:
  cmsHTRANSFORM transform_ = nullptr;
};

// The orientation that turns the picture: the block's when it holds one that turns, else the
// container's (libheif writers keep 1 in the block and put the turn in irot).
int chosen_orientation(int block, int container) { return block >= 2 ? block : container; }

// Both take the decode's peak into `lease` once the size is known.
CoreResult<Raster> decode_heif(const std::filesystem::path& path,
                               const std::filesystem::path& contents, int block_orientation,
                               render::PixelLease& lease) {
  File file(std::fopen(contents.c_str(), "rb"));
  if (!file) return fail(unreadable(path));
  const std::vector<std::uint8_t> meta = heif_meta(file.get());
  if (meta.empty()) return fail(unreadable(path));
  HeifContext ctx(heif_context_alloc(), heif_context_free);
  if (!ctx ||
      heif_context_read_from_file(ctx.get(), contents.c_str(), nullptr).code != heif_error_Ok) {
    return fail(unreadable(path));
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
    return fail(unreadable(path));
  }
  HeifHandle handle(raw_handle, heif_image_handle_release);
  Sides sides{
      static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_ispe_width(handle.get()))),
      static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_ispe_height(handle.get())))};
  if (auto derived = derived_sides(meta, file.get())) sides = *derived;
  if (sides.width == 0 || sides.height == 0) return fail(unreadable(path));
  if (sides.width * sides.height * 4 > kMaxDecodedBytes) {
    return fail(ImageError{"image exceeds the 512 MiB decode limit"});
  }
  lease = render::take_pixels(sides.width * sides.height * kHeifBytesPerPixel);
  // libheif then refuses any picture it meets with a longer side, tiles included; coded
  // pictures may be padded by up to one 64-pixel coding block.
  heif_context_set_maximum_image_size_limit(
      ctx.get(), static_cast<int>(std::max(sides.width, sides.height) + 64));
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  options->ignore_transformations = 1;  // the orientation is applied once, by the caller
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        options.get())
          .code != heif_error_Ok) {
    return fail(unreadable(path));
  }
  HeifImage image(raw_image, heif_image_release);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
  int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!plane || iw <= 0 || ih <= 0) return fail(unreadable(path));
  const int orientation = chosen_orientation(block_orientation, heif_meta_orientation(meta));
  const bool swapped = orientation >= 5;
  Raster r;
  r.width = static_cast<std::uint32_t>(swapped ? ih : iw);
  r.height = static_cast<std::uint32_t>(swapped ? iw : ih);
  r.layout = PixelLayout::Rgb8;
  r.data.resize(std::size_t{r.width} * r.height * 3);
  // Each row is made sRGB in a line of its own and put straight where it shows upright, so
  // the picture is held once beside libheif's.
  const SrgbTransform to_srgb(handle.get());
  std::vector<std::uint8_t> line(std::size_t(iw) * 3);
  const int in_px = alpha ? 4 : 3;
  for (int y = 0; y < ih; ++y) {
    const std::uint8_t* s = plane + std::size_t(stride) * y;
    std::uint8_t* d = line.data();
    for (int x = 0; x < iw; ++x, s += in_px, d += 3) {
      for (int c = 0; c < 3; ++c) {
        d[c] = alpha ? static_cast<std::uint8_t>((s[c] * s[3] + 127) / 255) : s[c];  // over black
      }
    }
    to_srgb.apply(line.data(), static_cast<std::uint32_t>(iw));
    place_row(r.data.data(), iw, ih, 3, orientation, y, line.data());
  }
  return r;
}

// ---- camera RAW ----

CoreResult<Raster> decode_raw(const std::filesystem::path& path,
                              const std::filesystem::path& contents, int block_orientation,
                              render::PixelLease& lease) {
  try {
    auto raw = std::make_unique<LibRaw>(0);
    auto& params = raw->imgdata.params;
    params.output_color = 1;  // sRGB
    params.output_bps = 8;
    params.use_camera_wb = 1;
    params.user_flip = 0;  // the orientation is applied once, by the caller
    if (raw->open_file(contents.c_str()) != LIBRAW_SUCCESS) return fail(unreadable(path));
    // dcraw's flip code as an EXIF orientation
    static constexpr int kFlipToExif[8] = {1, 2, 4, 3, 5, 8, 6, 7};
    int flip = raw->imgdata.sizes.flip;
    const int orientation =
        chosen_orientation(block_orientation, flip >= 0 && flip < 8 ? kFlipToExif[flip] : 0);
    std::uint64_t pixels = std::uint64_t{raw->imgdata.sizes.width} * raw->imgdata.sizes.height;
    if (pixels * 3 > kMaxDecodedBytes)
      return fail(ImageError{"image exceeds the 512 MiB decode limit"});
    lease = render::take_pixels(pixels * kRawBytesPerPixel);
    if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) {
      return fail(unreadable(path));
    }
    int rc = 0;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> img(
        raw->dcraw_make_mem_image(&rc), LibRaw::dcraw_clear_mem);
    if (!img || img->type != LIBRAW_IMAGE_BITMAP || img->colors != 3 || img->bits != 8 ||
        img->width == 0 || img->height == 0) {
      return fail(unreadable(path));
    }
    const std::size_t w = img->width, h = img->height, size = w * h * 3;
    if (img->data_size < size) return fail(error::Unsupported{error::lossy_utf8(path.native())});
    raw->recycle();  // LibRaw's own planes go before the picture is laid out
    const bool swapped = orientation >= 5;
    Raster r{static_cast<std::uint32_t>(swapped ? h : w),
             static_cast<std::uint32_t>(swapped ? w : h), PixelLayout::Rgb8,
             std::vector<std::uint8_t>(size)};
    for (std::size_t y = 0; y < h; ++y) {
      place_row(r.data.data(), w, h, 3, orientation, y, img->data + y * w * 3);
    }
    return r;
  } catch (const std::bad_alloc&) {
    return fail(ImageError{"out of memory"});
  }
}

}  // namespace

CoreResult<LoadedPhoto> decode_with_imageio(const std::filesystem::path& path,
                                            const std::filesystem::path& contents,
                                            std::optional<std::vector<std::uint8_t>> exif) {
  std::uint8_t head[12] = {};
  {
    File f(std::fopen(contents.c_str(), "rb"));
    if (!f || std::fread(head, 1, sizeof head, f.get()) < 8) return fail(unreadable(path));
  }
  // The block's orientation decides, and is reset since the pixels come upright.
  int block_orientation = 0;
  if (exif) {
    if (auto entry = exif::find_orientation(*exif);
        entry && entry->value >= 1 && entry->value <= 8) {
      exif::reset_orientation(*exif);
      block_orientation = entry->value;
    }
  }
  render::PixelLease lease;
  auto image = std::memcmp(head + 4, "ftyp", 4) == 0
                   ? decode_heif(path, contents, block_orientation, lease)
                   : decode_raw(path, contents, block_orientation, lease);
  if (!image) return fail(std::move(image).error());
  return LoadedPhoto{std::move(*image), std::move(exif), std::move(lease)};
}

}  // namespace lumetto::image_io
