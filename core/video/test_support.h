// Test helpers of the video module: private folders, environment variables, and
// small clips made by ffmpeg's lavfi sources.
#pragma once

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

}  // namespace lumetto::video::test
