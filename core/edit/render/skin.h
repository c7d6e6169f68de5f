// Face masks and the building blocks of the retouch stage.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/edit/render/picture.h"

namespace lumetto::skin {

// What the face tools read of a found face; every value a fraction of the photo.
struct Face {
  float x = 0, y = 0, width = 0, height = 0;  // bounding box
  std::vector<render::Point> face_contour;
  std::vector<render::Point> left_eyebrow;
  std::vector<render::Point> right_eyebrow;
};

// Even-odd fill at pixel centres of one closed polygon; fewer than three points draw nothing.
void fill_polygon(render::Mask& mask, std::span<const render::Point> points, std::uint8_t value);

// Jaw line and forehead (brows raised by a quarter of the box height), or an ellipse around
// the box when the landmarks are too few.
std::vector<render::Point> face_skin_outline(const Face& face);

// Every face filled whole, then softened by a radius of 2 % of the widest face (at least 1).
render::Mask face_skin_mask(std::span<const Face> faces, std::uint32_t width, std::uint32_t height);

// Mean over the square window of radius r around each value, the window clipped at the edges.
std::vector<float> box_mean(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius);

// Clears red eyes and adds contrast and lift where the eye mask is set; s is eyes / 100.
void brighten_eyes(render::RgbImage& picture, const render::Mask& eyes, float strength);

}  // namespace lumetto::skin
