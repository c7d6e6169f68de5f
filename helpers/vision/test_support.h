// Runs the real lumetto-vision (and jq) for the tests.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace lumetto::vision_helper::testing {

struct Run {
  std::string out;
  std::string err;
  int status = -1;
  bool killed = false;  // still running at the deadline
  long peakKib = 0;     // peak resident memory
};

// Runs a program with an argument vector (no shell), feeding `input` to its standard input;
// kills it after `seconds`.
Run runProgram(const std::vector<std::string>& argv, const std::string& input = {},
               int seconds = 600);

// Runs lumetto-vision with these arguments.
Run runVision(const std::vector<std::string>& args, int seconds = 600);

// Whether `jq -e <filter>` holds for the JSON text.
bool jqHolds(const std::string& json, const std::string& filter);

// Whether a number has at most four decimals, as the answers round them.
inline bool fourDecimals(double value) {
  return std::abs(value * 10000 - std::round(value * 10000)) < 1e-6;
}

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
