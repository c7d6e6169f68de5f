// Shared picture utilities of the subcommands. Rectangles and points are fractions of the
// picture, measured from its top-left corner.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <utility>

#include "helpers/vision/outcome.h"
#include "helpers/vision/seeding/seeding.h"

namespace lumetto::vision_helper {

// A decoded picture may take at most 512 MiB (three bytes a pixel).
inline constexpr std::size_t kMaxPixels = (std::size_t{512} << 20) / 3;

// A regular file opened without blocking (a FIFO named like a picture would wait for a
// writer forever); `name()` reads that same file.
class RegularFile {
 public:
  static Outcome<RegularFile> open(const std::string& path);
  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();
  std::string name() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_;
};

// Bounding rectangle and share of the pixels of a mask above 0.5.
struct Extent {
  Rect box;
  double area = 0;
};

// The first picture of the file as 8-bit BGR in its stored pixel grid (no orientation
// applied), or the "file" failure; pictures past kMaxPixels are refused from their header.
Outcome<cv::Mat> loadImage(const std::string& path);

// Encodes an 8-bit gray or BGR picture as PNG and writes it, telling which step failed.
enum class Written { kDone, kNotMade, kNotWritten };
Written writePng(const cv::Mat& picture, const std::string& path);

// Writes a one-channel float mask (0..1) as an 8-bit gray PNG and gives the gray picture.
Outcome<cv::Mat> writeMask(const cv::Mat& mask, const std::string& path);

// Writes a one-channel float picture (clamped to 0..1) as an 8-bit gray PNG.
bool writeGray(const cv::Mat& picture, const std::string& path);

Extent extent(const cv::Mat& mask);  // one-channel 32-bit float
bool mostlyInside(const Rect& rect, const Rect& region);
double rounded(double x);  // 4 decimals, halves away from zero

// Lowest and highest finite value of a one-channel 16- or 32-bit float buffer.
std::pair<float, float> range(const cv::Mat& buffer);
// The buffer stretched so its range becomes 0..1 (32-bit float).
cv::Mat normalized(const cv::Mat& buffer);

// [x, y, width, height], each rounded.
Answer roundedBox(const Rect& box);


}  // namespace lumetto::vision_helper
