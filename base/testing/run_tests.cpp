#include "base/testing/run_tests.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// This process's threads, other than the calling one, that our code or oneTBB started.
std::vector<std::string> our_threads_left(bool toolkit_threads) {
  std::vector<std::string> left;
  const std::filesystem::path tasks = "/proc/self/task";
  const std::string self = std::to_string(::gettid());
  // A thread started without a name of its own carries the program's.
  const std::string unnamed = thread_name(tasks / self);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    const std::string id = entry.path().filename().string();
    if (id == self) continue;
    const std::string name = thread_name(entry.path());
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
  const int status = RUN_ALL_TESTS();
  if (ending.end_pool) ending.end_pool();
  if (!tbb::finalize(workers, std::nothrow)) {
    std::cerr << "oneTBB's worker threads could not be joined: a task arena is still alive\n";
    return 1;
  }
  // A thread whose owner has let it go may still be on its way out.
  std::vector<std::string> left = our_threads_left(ending.toolkit_threads);
  for (int wait = 0; !left.empty() && wait < 100; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = our_threads_left(ending.toolkit_threads);
  }
  if (left.empty()) return status;
  std::cerr << "threads still running after the tests:";
  for (const std::string& name : left) std::cerr << ' ' << name;
  std::cerr << "\n";
  return 1;
}

}  // namespace lumetto::testing
