/*
 * Loads pictures from disk, measures and rescales float buffers, and writes results back as PNG.
 * Loading opens the path once, checks that descriptor, and hands its name first to OpenCV and then
 * to libheif if OpenCV gives nothing. Writing runs the other way: float values in 0..1 become gray
 * bytes, are encoded in memory and only then reach the file. The measuring functions work on the
 * float matrices directly and keep no state; the codec log level is the one process-wide setting
 * changed here.
 */
#include "helpers/vision/utilities.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace lumetto::vision_helper {
namespace {

void silenceCodecs() {
  // The initializer of a static local runs once, even with several threads, so repeated loads do
  // not set the log level again.
  static const bool silenced = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)silenced;
}

// HEIF and HEIC, which OpenCV's codecs do not read. The stored grid is kept: no rotation
// or mirroring from the file's transformation boxes.
cv::Mat decodeHeif(const std::string& path) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                 heif_context_free);
  if (!context ||
      heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok) {
    return {};
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) {
    return {};
  }
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(
      raw_handle, heif_image_handle_release);
  // Negative sizes become 0 before the conversion to an unsigned type, where they would turn into
  // huge values. The product of two int sizes then fits a 64-bit size_t.
  std::size_t width = std::max(0, heif_image_handle_get_ispe_width(handle.get()));
  std::size_t height = std::max(0, heif_image_handle_get_ispe_height(handle.get()));
  // This check comes before the decode, so an oversized picture costs no pixel memory: 20000 x
  // 10000 is 200 million pixels, over the limit of about 179 million.
  if (width == 0 || height == 0 || width * height > kMaxPixels) return {};
  // libheif then refuses any picture it meets with a longer side (a grid or a coded
  // picture larger than the size the file states); coded pictures may be padded by up to
  // one 64-pixel coding block.
  heif_context_set_maximum_image_size_limit(context.get(),
                                            static_cast<int>(std::max(width, height) + 64));

  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  // Matches the orientation flag given to OpenCV in `loadImage`, so both decoders return the
  // stored grid.
  options->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        options.get())
          .code != heif_error_Ok) {
    return {};
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw_image, heif_image_release);
  int stride = 0;
  const uint8_t* pixels =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || w <= 0 || h <= 0) return {};
  // Wraps libheif's pixels without copying. Rows may be padded, so the stride has to be passed
  // along; the cast only satisfies the constructor, as nothing writes through `rgb`.
  cv::Mat rgb(h, w, CV_8UC3, const_cast<uint8_t*>(pixels), static_cast<std::size_t>(stride));
  cv::Mat bgr;
  // The conversion also copies the pixels into memory owned by `bgr`, which must happen before
  // `image` is released on return.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// Float work is written back clamped to 0..1, times 255, halves rounded up.
cv::Mat grayBytes(const cv::Mat& picture) {
  cv::Mat bytes(picture.size(), CV_8UC1);
  for (int row = 0; row < picture.rows; ++row) {
    const float* in = picture.ptr<float>(row);
    uint8_t* out = bytes.ptr<uint8_t>(row);
    for (int column = 0; column < picture.cols; ++column) {
      // Clamping first keeps the result within a byte: 0.5 gives 127.5 + 0.5 = 128, while 2 gives
      // 255 and -1 gives 0.
      out[column] = static_cast<uint8_t>(std::floor(clamped(in[column]) * 255.0 + 0.5));
    }
  }
  return bytes;
}

// Accepts CV_16F and otherwise reads the row as 32-bit floats, so another depth would be misread.
float halfOrFloat(const cv::Mat& buffer, int row, int column) {
  if (buffer.depth() == CV_16F) return static_cast<float>(buffer.ptr<cv::float16_t>(row)[column]);
  return buffer.ptr<float>(row)[column];
}

}  // namespace

Outcome<RegularFile> RegularFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  // The type is checked on the open descriptor, not on the path, so a file swapped in afterwards
  // under the same name is not what gets read.
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return RegularFile(fd);
  if (fd >= 0) close(fd);
  return Failure{"file", "not a file"};
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

Outcome<cv::Mat> loadImage(const std::string& path) {
  const Failure unreadable{"file", "the image could not be read"};
  // `file` must live until both decoders are done, because the name they receive refers to its
  // open descriptor.
  Outcome<RegularFile> file = RegularFile::open(path);
  if (!file.ok()) return unreadable;
  silenceCodecs();
  cv::Mat picture;
  // An OpenCV exception is treated like an empty result, so the HEIF decoder still gets its turn.
  try {
    // OpenCV checks the header against OPENCV_IO_MAX_IMAGE_PIXELS, which main sets.
    picture = cv::imread(file.value().name(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    picture.release();
  }
  if (picture.empty()) picture = decodeHeif(file.value().name());
  if (picture.empty()) return unreadable;
  return picture;
}

Written writePng(const cv::Mat& picture, const std::string& path) {
  std::vector<uint8_t> png;
  try {
    // Encoding in memory comes first, so a picture that can't be encoded leaves an existing file
    // at `path` untouched.
    if (picture.empty() || !cv::imencode(".png", picture, png)) return Written::kNotMade;
  } catch (const cv::Exception&) {
    return Written::kNotMade;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closing flushes the buffered bytes and records a failure in the stream. The test below
  // therefore covers opening, writing and flushing alike.
  file.close();
  return file ? Written::kDone : Written::kNotWritten;
}

Outcome<cv::Mat> writeMask(const cv::Mat& mask, const std::string& path) {
  cv::Mat gray = grayBytes(mask);
  switch (writePng(gray, path)) {
    case Written::kDone:
      return gray;
    case Written::kNotMade:
      return Failure{"failed", "the mask could not be made"};
    case Written::kNotWritten:
      break;
  }
  return Failure{"failed", "the mask could not be written"};
}

bool writeGray(const cv::Mat& picture, const std::string& path) {
  return writePng(grayBytes(picture), path) == Written::kDone;
}

Extent extent(const cv::Mat& mask) {
  std::size_t count = 0;
  // The bounds start inside out, so the first counted pixel sets all four.
  int left = mask.cols, right = -1, top = mask.rows, bottom = -1;
  for (int row = 0; row < mask.rows; ++row) {
    const float* values = mask.ptr<float>(row);
    for (int column = 0; column < mask.cols; ++column) {
      // Written as a negation so that NaN is skipped as well; exactly 0.5 does not count.
      if (!(values[column] > 0.5f)) continue;
      ++count;
      left = std::min(left, column);
      right = std::max(right, column);
      top = std::min(top, row);
      bottom = std::max(bottom, row);
    }
  }
  // Without a counted pixel the bounds are still inside out and would give a negative size.
  if (count == 0) return {};
  double w = mask.cols, h = mask.rows;
  // Both end pixels belong to the box, hence the + 1: columns 11 to 29 of a mask 40 wide give x =
  // 11/40 and width 19/40.
  return {{left / w, top / h, (right - left + 1) / w, (bottom - top + 1) / h},
          static_cast<double>(count) / (w * h)};
}

bool mostlyInside(const Rect& rect, const Rect& region) {
  if (!(rect.width > 0) || !(rect.height > 0)) return false;
  double width =
      std::min(rect.x + rect.width, region.x + region.width) - std::max(rect.x, region.x);
  double height =
      std::min(rect.y + rect.height, region.y + region.height) - std::max(rect.y, region.y);
  // Each side is tested by itself, because two negative overlaps would multiply to a positive
  // area.
  if (!(width > 0) || !(height > 0)) return false;
  return width * height >= 0.5 * rect.width * rect.height;
}

// 0.03125 becomes 312.5, rounds to 313 and gives 0.0313.
double rounded(double x) { return std::round(x * 10000) / 10000; }

std::pair<float, float> range(const cv::Mat& buffer) {
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -lowest;
  for (int row = 0; row < buffer.rows; ++row) {
    for (int column = 0; column < buffer.cols; ++column) {
      float value = halfOrFloat(buffer, row, column);
      if (!std::isfinite(value)) continue;
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
    }
  }
  // No finite value at all: the default range.
  if (!std::isfinite(lowest)) return {0.0f, 1.0f};
  // The upper end is above the lower one in the result, so `normalized` does not divide by zero on
  // a flat buffer: all 3s give 3 to 4.
  if (lowest < highest) return {lowest, highest};
  return {lowest, lowest + 1.0f};
}

// Maps each value v to (v - lo) / (hi - lo), as one multiplication and one addition. For 2, 4, 6
// the scale is 0.25 and the bias -0.5, giving 0, 0.5, 1. Non-finite values do not shape the range
// and stay non-finite here. The work is done on a converted copy, so the input keeps its values.
cv::Mat normalized(const cv::Mat& buffer) {
  auto [lo, hi] = range(buffer);
  float scale = 1.0f / (hi - lo);
  float bias = -lo / (hi - lo);
  cv::Mat result;
  buffer.convertTo(result, CV_32F);
  for (int row = 0; row < result.rows; ++row) {
    float* values = result.ptr<float>(row);
    for (int column = 0; column < result.cols; ++column) {
      values[column] = scale * values[column] + bias;
    }
  }
  return result;
}

Answer roundedBox(const Rect& box) {
  return Answer::array({rounded(box.x), rounded(box.y), rounded(box.width), rounded(box.height)});
}

}  // namespace lumetto::vision_helper
