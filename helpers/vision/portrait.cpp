// The disparity map and portrait matte a HEIF photo carries, written as gray pictures turned
// the way the photo is shown. Other photos have no depth data here.
#include <libheif/heif.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string_view>
#include <vector>

#include "helpers/vision/portrait.h"
#include "helpers/vision/subcommands.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {
namespace {

using Context = std::unique_ptr<heif_context, void (*)(heif_context*)>;
using Handle = std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)>;

// Works from the lowest byte up, whichever end it lies at: bytes 01 12 give 0x0112 big-endian and
// 0x1201 little-endian. At most four bytes fit the result, and callers check that they exist.
uint32_t readUnsigned(const uint8_t* at, int bytes, bool little) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint32_t>(at[little ? i : bytes - 1 - i]) << (8 * i);
  }
  return value;
}

// The orientation tag of the photo's Exif block, 1 when it has none.
int orientationOf(const heif_image_handle* photo) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(photo, "Exif", &id, 1) != 1) return 1;
  std::vector<uint8_t> exif(heif_image_handle_get_metadata_size(photo, id));
  if (exif.size() < 4 ||
      heif_image_handle_get_metadata(photo, id, exif.data()).code != heif_error_Ok) {
    return 1;
  }
  return exifOrientation(exif);
}

// One gray plane of an image item as floats; `inverse` turns depth (far is high) into
// disparity order (near is high).
cv::Mat grayOf(const heif_image_handle* item, bool inverse) {
  heif_image* raw = nullptr;
  if (heif_decode_image(item, &raw, heif_colorspace_monochrome, heif_chroma_monochrome, nullptr)
          .code != heif_error_Ok) {
    return {};
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw, heif_image_release);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_Y, &stride);
  int width = heif_image_get_width(image.get(), heif_channel_Y);
  int height = heif_image_get_height(image.get(), heif_channel_Y);
  int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_Y);
  if (plane == nullptr || width <= 0 || height <= 0) return {};
  cv::Mat values(height, width, CV_32F);
  // The highest value the bit depth holds: 255 for 8 bits, 1023 for 10.
  float top = static_cast<float>((1 << bits) - 1);
  for (int row = 0; row < height; ++row) {
    // Rows are `stride` bytes apart, which can be more than the pixels take.
    const uint8_t* line = plane + static_cast<std::ptrdiff_t>(row) * stride;
    for (int column = 0; column < width; ++column) {
      // Above 8 bits a sample takes two bytes, so the same row is read as 16-bit numbers.
      float value = bits > 8 ? reinterpret_cast<const uint16_t*>(line)[column] : line[column];
      // With `inverse`, 200 of 255 becomes 55 / 255, about 0.22.
      values.at<float>(row, column) = (inverse ? top - value : value) / top;
    }
  }
  return values;
}

// The disparity map of the photo, or nothing.
cv::Mat disparityOf(const heif_image_handle* photo) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_depth_image_IDs(photo, &id, 1) != 1) return {};
  heif_image_handle* raw = nullptr;
  if (heif_image_handle_get_depth_image_handle(photo, id, &raw).code != heif_error_Ok) return {};
  Handle depth(raw, heif_image_handle_release);
  const heif_depth_representation_info* info = nullptr;
  // Without representation info the map is taken as disparity, where near is high; only uniform Z,
  // a plain distance, gets turned round.
  bool distance = false;
  if (heif_image_handle_get_depth_image_representation_info(photo, id, &info) && info) {
    distance = info->depth_representation_type == heif_depth_representation_type_uniform_Z;
    heif_depth_representation_info_free(info);
  }
  return grayOf(depth.get(), distance);
}

// The portrait matte among the photo's auxiliary images, or nothing.
cv::Mat matteOf(const heif_image_handle* photo) {
  const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  int count = heif_image_handle_get_number_of_auxiliary_images(photo, filter);
  // Guards the vector's size against a negative count; the next call then sets `count` to the
  // number of IDs really written.
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
  count = heif_image_handle_get_list_of_auxiliary_image_IDs(photo, filter, ids.data(), count);
  for (int i = 0; i < count; ++i) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_auxiliary_image_handle(photo, ids[i], &raw).code != heif_error_Ok) {
      continue;
    }
    Handle aux(raw, heif_image_handle_release);
    const char* type = nullptr;
    if (heif_image_handle_get_auxiliary_type(aux.get(), &type).code != heif_error_Ok) continue;
    // Decided before `type` is freed below, since the string_view merely points at it.
    bool matte = type != nullptr &&
                 std::string_view(type).find("portraiteffectsmatte") != std::string_view::npos;
    heif_image_handle_free_auxiliary_types(aux.get(), &type);
    if (matte) return grayOf(aux.get(), false);
  }
  return {};
}

}  // namespace

// Looks through the first directory of the TIFF data for the orientation tag. A short, malformed
// or tagless block gives 1, the upright orientation, so bad metadata does not fail the photo.
int exifOrientation(const std::vector<uint8_t>& exif) {
  // The block starts with the offset of the TIFF header.
  if (exif.size() < 4) return 1;
  // The offset is big-endian whatever the TIFF data uses. It counts from behind itself: 6, for a
  // block with an Exif marker, puts the header at byte 10.
  std::size_t tiff = 4 + readUnsigned(exif.data(), 4, false);
  if (tiff + 8 > exif.size()) return 1;
  const uint8_t* header = exif.data() + tiff;
  bool little = header[0] == 'I' && header[1] == 'I';
  if (!little && !(header[0] == 'M' && header[1] == 'M')) return 1;
  std::size_t size = exif.size() - tiff;
  std::size_t ifd = readUnsigned(header + 4, 4, little);
  if (ifd + 2 > size) return 1;
  uint32_t entries = readUnsigned(header + ifd, 2, little);
  // Stops at the declared count or at the last entry that fits whole: 12 bytes each, for tag,
  // type, count and value.
  for (uint32_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= size; ++i) {
    const uint8_t* entry = header + ifd + 2 + 12 * i;
    if (readUnsigned(entry, 2, little) != 0x0112) continue;
    // A two-byte value sits at the front of the four-byte value slot in either byte order.
    uint32_t value = readUnsigned(entry + 8, 2, little);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// Applies the Exif codes 2 to 8; codes 5 to 8 swap width and height. Code 1 returns `map` itself,
// sharing its pixels.
cv::Mat oriented(const cv::Mat& map, int orientation) {
  cv::Mat turned;
  switch (orientation) {
    case 2:
      cv::flip(map, turned, 1);
      return turned;
    case 3:
      cv::rotate(map, turned, cv::ROTATE_180);
      return turned;
    case 4:
      cv::flip(map, turned, 0);
      return turned;
    case 5:
      cv::transpose(map, turned);
      return turned;
    case 6:
      cv::rotate(map, turned, cv::ROTATE_90_CLOCKWISE);
      return turned;
    case 7:
      // Mirrors along the other diagonal: rows 1 2 / 3 4 turn into 3 1 / 4 2, then 4 2 / 3 1.
      cv::rotate(map, turned, cv::ROTATE_90_CLOCKWISE);
      cv::flip(turned, turned, 0);
      return turned;
    case 8:
      cv::rotate(map, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      return turned;
    default:
      return map;
  }
}

// Depth decides the answer: without it the run succeeds with false and no matte is sought, while a
// matte that is missing or cannot be written only sets its own flag to false.
Reply portrait(Arguments args) {
  const Failure unreadable{"file", "the photo could not be read"};
  Outcome<RegularFile> file = RegularFile::open(args[0]);
  if (!file.ok()) return unreadable;
  const std::string name = file.value().name();
  const Answer noDepth{{"depth", false}};
  // A photo other codecs read has no depth data here; anything else is no photo.
  auto notHeif = [&]() -> Reply {
    if (cv::haveImageReader(name)) return noDepth;
    return unreadable;
  };
  // Declared ahead of `photo`, so the handle is released before its context.
  Context context(heif_context_alloc(), heif_context_free);
  if (!context ||
      heif_context_read_from_file(context.get(), name.c_str(), nullptr).code != heif_error_Ok) {
    return notHeif();
  }
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok) {
    return notHeif();
  }
  Handle photo(raw, heif_image_handle_release);
  // Depth and matte are no larger than the photo.
  const int longest = std::max(heif_image_handle_get_ispe_width(photo.get()),
                               heif_image_handle_get_ispe_height(photo.get()));
  // The cast comes before the multiplication, which could overflow an int.
  if (longest <= 0 || static_cast<std::size_t>(heif_image_handle_get_ispe_width(photo.get())) *
                              heif_image_handle_get_ispe_height(photo.get()) >
                          kMaxPixels) {
    return unreadable;
  }
  // Must come before `disparityOf` and `matteOf` decode anything. A photo 4032 pixels long sets
  // 4096.
  heif_context_set_maximum_image_size_limit(context.get(), longest + 64);
  int orientation = orientationOf(photo.get());

  std::filesystem::path folder(args[1]);
  std::error_code ignored;
  // An error here is left to show up when depth.png is written. The folder is made even when the
  // photo turns out to have no depth.
  std::filesystem::create_directories(folder, ignored);

  cv::Mat disparity = disparityOf(photo.get());
  if (disparity.empty()) return noDepth;
  // The map is normalized first, while the matte below keeps the 0..1 values `grayOf` gave it.
  if (!writeGray(oriented(normalized(disparity), orientation), (folder / "depth.png").string())) {
    return Failure{"failed", "the depth could not be written"};
  }
  cv::Mat matte = matteOf(photo.get());
  bool matteWritten =
      !matte.empty() && writeGray(oriented(matte, orientation), (folder / "matte.png").string());
  Answer answer;
  answer["depth"] = true;
  answer["matte"] = matteWritten;
  return answer;
}

}  // namespace lumetto::vision_helper
