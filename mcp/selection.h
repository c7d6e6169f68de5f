// The gallery selection the window writes and the tools read.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumetto::selection {

struct Picked {
  std::vector<std::string> picked;     // in gallery order
  std::optional<std::string> viewing;  // the asset open in the viewer
};

class Selection {
 public:
  void set(Picked picked);

 private:
  friend Picked snapshot(const Selection& selection);
  mutable std::mutex mutex_;
  Picked current_;
};

// A copy taken under the lock.
Picked snapshot(const Selection& selection);

}  // namespace lumetto::selection
