/*
 * Guards one process-wide Settings value with a mutex and hands out copies, so a replacement
 * cannot alter one already taken.
 */
#include "vesk/settings.h"

#include <mutex>

namespace lumetto::vesk {
namespace {
std::mutex mutex;
Settings& current() {
  static Settings value;
  return value;
}
}  // namespace

Settings settings() {
  std::lock_guard lock(mutex);
  return current();
}

void set_settings(Settings value) {
  std::lock_guard lock(mutex);
  current() = std::move(value);
}

}  // namespace lumetto::vesk
