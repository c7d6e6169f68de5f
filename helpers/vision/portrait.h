// Pieces of `portrait` that the tests check one by one.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace lumetto::vision_helper {

// The orientation tag (1..8) of a HEIF Exif block (offset word, then TIFF), 1 when missing.
int exifOrientation(const std::vector<uint8_t>& exif);

// A map turned from its stored grid to the way a photo with this orientation is shown.
cv::Mat oriented(const cv::Mat& map, int orientation);

}  // namespace lumetto::vision_helper
