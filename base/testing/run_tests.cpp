#include "base/testing/run_tests.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumetto::testing {
namespace {

std::string thread_name(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The threads that our code or oneTBB started and that are not in `before` (the ones alive
// before the tests, such as ThreadSanitizer's own).
std::vector<std::string> our_threads_left(const std::set<std::string>& before, bool toolkit_threads) {
  std::vector<std::string> left;
  const std::filesystem::path tasks = "/proc/self/task";
  // A thread started without a name of its own carries the program's.
  const std::string unnamed = thread_name(tasks / std::to_string(::gettid()));
  for (const std::string& id : thread_ids()) {
    if (before.contains(id)) continue;
    const std::string name = thread_name(tasks / id);
    if ((name == unnamed && !toolkit_threads) || name.starts_with("lumetto-")) {
      left.push_back(name + " (" + id + ")");
    }
  }
  return left;
}

}  // namespace

int run_all_tests(Ending ending) {
  // Taken before any test starts oneTBB's pool, so that finalize can wait for its workers.
  tbb::task_scheduler_handle workers{tbb::attach{}};
#if defined(LUMETTO_THREAD_SANITIZER)
  // ThreadSanitizer starts a thread of its own with the program's first thread: made here,
  // it is among those alive before the tests.
  std::thread([] {}).join();
#endif
  const std::set<std::string> before = thread_ids();
  const int status = RUN_ALL_TESTS();
  if (ending.end_pool) ending.end_pool();
  if (!tbb::finalize(workers, std::nothrow)) {
    std::cerr << "oneTBB's worker threads could not be joined: a task arena is still alive\n";
    return 1;
  }
  // A thread whose owner has let it go may still be on its way out.
  std::vector<std::string> left = our_threads_left(before, ending.toolkit_threads);
  for (int wait = 0; !left.empty() && wait < 100; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = our_threads_left(before, ending.toolkit_threads);
  }
  if (left.empty()) return status;
  std::cerr << "threads still running after the tests:";
  for (const std::string& name : left) std::cerr << ' ' << name;
  std::cerr << "\n";
  return 1;
}

}  // namespace lumetto::testing
