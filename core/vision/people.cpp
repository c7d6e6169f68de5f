/*
 * Turns a picture file into an 8-bit mask of its people. The file is decoded to RGB, converted to
 * OpenCV's BGR order and segmented on a reduced copy, and the small mask is then stretched to the
 * size read from the file before decoding. A failed read or an exception from the OpenCV steps
 * ends in an empty optional, while a picture in which nobody is found ends in zeros, so callers
 * can tell the two apart.
 */
#include "core/vision/people.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "core/edit/render/composite.h"
#include "core/library/picture_file.h"
#include "helpers/vision/seeding/seeding.h"

namespace lumetto::vision {
namespace {

constexpr int kDetectSide = 1024;  // the copy the detectors start from
constexpr int kCutSide = 512;      // the copy GrabCut works on

// The people of a BGR picture as a 0..1 mask at the cut copy's size.
cv::Mat people_at_cut_size(const cv::Mat& picture) {
  const cv::Mat cut = vision_helper::reducedCopy(picture, kCutSide);
  cv::Mat people(cut.size(), CV_32F, cv::Scalar(0));
  // A very thin picture can shrink below the side refine needs; it then counts as having no people
  // rather than as a failure.
  if (std::min(cut.cols, cut.rows) < vision_helper::kLeastSide) return people;
  std::vector<vision_helper::Rect> boxes;
  const auto seeds =
      vision_helper::peopleSeeds(vision_helper::reducedCopy(picture, kDetectSide), boxes);
  // All people in one GrabCut: each is foreground evidence for the others.
  if (auto found = vision_helper::refine(cut, seeds)) people = found->mask;
  return people;
}

}  // namespace

std::optional<render::Mask> copy_pixel_rows(std::uint32_t width, std::uint32_t height,
                                            const std::uint8_t* base, std::size_t bytes_per_row) {
  // With a stride below width, a row's copy would run into the next row and the last one past the
  // buffer.
  if (!base || width == 0 || height == 0 || bytes_per_row < width) return std::nullopt;
  render::Mask mask(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(mask.row(y), base + std::size_t{y} * bytes_per_row, width);
  }
  return mask;
}

std::optional<render::Mask> people_mask(const std::filesystem::path& picture) {
  auto size = image_io::image_file_size(picture);
  if (!size) return std::nullopt;
  auto raster = image_io::decode_with_limits(picture);
  if (!raster) return std::nullopt;
  render::RgbImage rgb = image_io::to_rgb(*raster);
  raster->data = {};
  try {
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(static_cast<int>(rgb.height), static_cast<int>(rgb.width), CV_8UC3,
                         rgb.pixels.data()),
                 bgr, cv::COLOR_RGB2BGR);
    // cvtColor wrote into bgr's own storage and the Mat around rgb only borrowed its pixels, so
    // rgb can go before the segmentation starts.
    rgb = {};
    cv::Mat people;
    // Scales 0..1 to 0..255 with rounding, so 0.5 becomes 128.
    people_at_cut_size(bgr).convertTo(people, CV_8U, 255.0);
    // Passing step keeps this right even if OpenCV pads the rows, since the render mask is tightly
    // packed.
    auto mask = copy_pixel_rows(static_cast<std::uint32_t>(people.cols),
                                static_cast<std::uint32_t>(people.rows), people.data, people.step);
    if (!mask) return std::nullopt;
    return render::mask_at_size(*mask, size->width, size->height);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumetto::vision
