// Pieces of the model runs that the tests check one by one.
#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string_view>
#include <vector>

#include "helpers/vision/outcome.h"

namespace lumetto::vision_helper {

// The most hole pixels fsr-fast fills within erase's time budget (about 2 s on two cores; its
// time grows with the hole, Navier-Stokes takes under 1.5 s for a tenth of 2048 x 2048).
inline constexpr int kFsrFastBudget = 12000;

// The picture (8-bit BGR) with the hole (8-bit gray, non-zero where the picture is to be filled,
// the picture's size) filled by one of the built-in engines of `kFillEngines`; the pixels
// outside the hole are kept exactly.
cv::Mat fillHole(std::string_view engine, const cv::Mat& picture, const cv::Mat& hole);

// Tile origins along a side of `length` pixels: steps of 448 for tiles of up to 512, the
// last tile moved back to end at the edge.
std::vector<int> origins(int length);

// Enlarges one tile (its place in the picture and its pixels) to any size; the result is
// stretched to scale × the tile's size.
using TileEnlarger = std::function<Outcome<cv::Mat>(const cv::Rect& place, const cv::Mat& tile)>;

// The picture (8-bit BGR) enlarged `scale` times tile by tile; each tile gives up 32 pixels
// on every side that borders another tile, and later tiles (right, below) win.
Outcome<cv::Mat> upscaleTiles(const cv::Mat& picture, int scale, const TileEnlarger& enlarge);

// The built-in depth engine. The people and subject pieces of the cut-out, 32-bit float 0..1
// at the picture's size, feathered at their edge; and the depth map over such a matte, 0..1
// (near is 1): the matte nearest, the rest a scene prior that lies farther toward the top.
cv::Mat featheredMatte(const cv::Mat& picture);
cv::Mat matteDepth(const cv::Mat& matte);

}  // namespace lumetto::vision_helper
