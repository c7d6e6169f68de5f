// Pictures and masks as every stage of the core passes them around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumetto::render {

// A position as fractions (0..1) of a picture's sides, measured from the top-left corner.
struct Point {
  float x = 0;
  float y = 0;
};

// 8-bit RGB, three bytes per pixel (red, green, blue), rows top to bottom without gaps.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  RgbImage() = default;
  RgbImage(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), pixels(std::size_t{w} * h * 3) {}

  std::uint8_t* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * width * 3; }
  const std::uint8_t* row(std::uint32_t y) const {
    return pixels.data() + std::size_t{y} * width * 3;
  }
  bool empty() const { return width == 0 || height == 0; }
  friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

// One byte per pixel in the same layout: 0 outside, 255 inside, values between partial.
struct Mask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> values;

  Mask() = default;
  Mask(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0)
      : width(w), height(h), values(std::size_t{w} * h, fill) {}

  std::uint8_t* row(std::uint32_t y) { return values.data() + std::size_t{y} * width; }
  const std::uint8_t* row(std::uint32_t y) const { return values.data() + std::size_t{y} * width; }
  bool empty() const { return width == 0 || height == 0; }
  friend bool operator==(const Mask&, const Mask&) = default;
};

}  // namespace lumetto::render
