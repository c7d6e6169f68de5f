#include "core/video/test_support.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/process/child_process.h"

namespace lumetto::video::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumetto-video-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void make_clip(const std::vector<std::string>& args) {
  std::vector<std::string> line{"-v", "error", "-y", "-nostdin"};
  line.insert(line.end(), args.begin(), args.end());
  auto done = process::run({.program = "/usr/bin/ffmpeg", .args = line});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->status.success()) << done->error_tail;
}

}  // namespace lumetto::video::test
