// Pieces of the model runs that the tests check one by one.
#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "helpers/vision/outcome.h"

namespace lumetto::vision_helper {

// Tile origins along a side of `length` pixels: steps of 448 for tiles of up to 512, the
// last tile moved back to end at the edge.
std::vector<int> origins(int length);

// Enlarges one tile (its place in the picture and its pixels) to any size; the result is
// stretched to scale × the tile's size.
using TileEnlarger = std::function<Outcome<cv::Mat>(const cv::Rect& place, const cv::Mat& tile)>;

// The picture (8-bit BGR) enlarged `scale` times tile by tile; each tile gives up 32 pixels
// on every side that borders another tile, and later tiles (right, below) win.
Outcome<cv::Mat> upscaleTiles(const cv::Mat& picture, int scale, const TileEnlarger& enlarge);

}  // namespace lumetto::vision_helper
