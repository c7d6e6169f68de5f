/*
 * Replaces or copies the whole selection under its mutex, so a reader gets one consistent state.
 */
#include "mcp/selection.h"

#include <utility>

namespace lumetto::selection {

void Selection::set(Picked picked) {
  std::lock_guard lock(mutex_);
  current_ = std::move(picked);
}

Picked snapshot(const Selection& selection) {
  std::lock_guard lock(selection.mutex_);
  return selection.current_;
}

}  // namespace lumetto::selection
