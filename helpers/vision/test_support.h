// Runs the real lumetto-vision (and jq) for the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumetto::vision_helper::testing {

struct Run {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs a program with an argument vector (no shell), feeding `input` to its standard input.
Run runProgram(const std::vector<std::string>& argv, const std::string& input = {});

// Runs lumetto-vision with these arguments.
Run runVision(const std::vector<std::string>& args);

// Whether `jq -e <filter>` holds for the JSON text.
bool jqHolds(const std::string& json, const std::string& filter);

// A fixture of testdata/.
std::string testdata(const std::string& name);

// A fresh folder for one test, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumetto::vision_helper::testing
