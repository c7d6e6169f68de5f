// Test helpers of the video module: private folders, environment variables, and
// small clips made by ffmpeg's lavfi sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumetto::video::test {

// A private folder (0700), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with null unsets) a variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs /usr/bin/ffmpeg with "-v error -y" and the arguments; fails the test on error.
void make_clip(const std::vector<std::string>& args);

// Small clips made once per test program, in a folder removed at exit.
struct Clips {
  std::filesystem::path folder;
  std::filesystem::path colors;     // 64×48, 10 fps: red, green, blue for a second each; sound
  std::filesystem::path rotated;    // stored 1920×1080 (left red, right blue), shown turned by 90
  std::filesystem::path tagged;     // colors with a recording time, make and model
  std::filesystem::path hlg, pq;    // 320×180 10-bit HEVC testsrc2 with HLG / PQ transfer; sound
  std::filesystem::path sdr;        // the same testsrc2 as plain 8-bit H.264
  std::filesystem::path audio_only; // sine as AAC, named .mp4
  std::filesystem::path truncated;  // the first 40 % of a clip
  std::filesystem::path garbage;    // a clip with noise written over its middle
  std::filesystem::path playlist;   // an HLS playlist naming another file, named .mp4
};
const Clips& clips();

// Mean luma (BT.601 weights) of an RGB picture.
double mean_luma(const std::vector<std::uint8_t>& rgb);

}  // namespace lumetto::video::test
