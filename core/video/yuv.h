// Frames as they cross the pipes to and from the ffmpeg children: planar 4:2:0, 8 bits,
// limited range. Half the bytes of RGB, and neither child converts them on its one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/edit/render/buffers.h"
#include "core/edit/render/picture.h"

namespace lumetto::video {

// Y rows at full size, then the U rows and the V rows at half width and height. Even sides.
struct YuvImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;

  YuvImage() = default;
  YuvImage(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), bytes(render::zeroed_buffer<std::uint8_t>(std::size_t{w} * h * 3 / 2)) {}
};

// The matrices decoded frames come in: BT.709, and BT.601, which ffmpeg also takes for
// untagged video.
enum class YuvMatrix { Bt601, Bt709 };

// The matrix the decoder is asked for, from the source's probed colour space: the source's own
// when it is BT.709 or BT.601, so the decoder only copies; any other becomes BT.709, which a
// frame without a look passes to the encoder as it is.
YuvMatrix decoded_matrix(std::string_view color_space);

// Every pixel's RGB, each 2×2 block sharing its chroma. `rgb` has the frame's size.
void yuv_to_rgb(const YuvImage& yuv, YuvMatrix matrix, render::RgbImage& rgb);
// BT.709 of every pixel, the chroma of each 2×2 block averaged. `yuv` has the picture's size.
void rgb_to_yuv709(const render::RgbImage& rgb, YuvImage& yuv);
// rgb_to_yuv709 of yuv_to_rgb, two rows at a time. `out` has the frame's size.
void yuv_to_yuv709(const YuvImage& in, YuvMatrix matrix, YuvImage& out);

}  // namespace lumetto::video
