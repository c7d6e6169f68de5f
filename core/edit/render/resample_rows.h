// Internal: the two passes of `resize` on their own, so a caller can enlarge only the rows or
// pixels it needs and still get exactly the bytes `resize` gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/edit/render/resample.h"

namespace lumetto::render {

// For each output position along one axis: the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position, zero past `count`
  std::uint32_t stride = 0;
};

// Resampling of in_width x in_height interleaved bytes of `channels` (1 or 3) channels to
// out_width x out_height: first along columns into a float line, then along that line.
class Resampler {
 public:
  // `in_step`: bytes from one source row to the next; 0 for rows of exactly in_width pixels.
  Resampler(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
            std::uint32_t out_height, int channels, Filter filter, std::size_t in_step = 0);

  // Floats a line buffer for `column_pass` must hold.
  std::size_t line_size() const { return line_size_; }

  // Output row y along columns: its weighted source rows summed into in_width x channels floats.
  void column_pass(const std::uint8_t* src, std::uint32_t y, float* line) const;

  // Output pixels x0..x1-1 of that row along the line; x0's bytes go to out[0].
  void line_pass(const float* line, std::uint32_t x0, std::uint32_t x1, std::uint8_t* out) const;

  // Output rows y0..y1-1, one after another into out.
  void rows(const std::uint8_t* src, std::uint32_t y0, std::uint32_t y1, std::uint8_t* out,
            float* line) const;

 private:
  std::uint32_t in_width_, out_width_;
  int channels_;
  std::size_t in_step_;
  std::size_t line_size_;
  Taps along_x_, along_y_;
};

}  // namespace lumetto::render
