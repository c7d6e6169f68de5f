// Internal: a stdio stream that is closed when its owner goes.
#pragma once

#include <cstdio>
#include <memory>

namespace lumetto::library {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace lumetto::library
