// Synthetic pictures the tests write for themselves.
#pragma once

#include <string>

namespace lumetto::vision_helper::testing {

// A plain wall: one soft colour with a gentle light falloff and sensor noise.
void writePlainWall(const std::string& path, int width, int height);

// Sky over sea, the horizon through the centre, turned counter-clockwise (as seen) by
// `degrees`.
void writeHorizon(const std::string& path, double degrees);

}  // namespace lumetto::vision_helper::testing
