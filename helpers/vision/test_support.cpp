/*
 * Starts child programs without a shell, collects what they print and how they end, and builds the
 * test helpers on top of that. The vision runner and the jq check both go through the one spawning
 * function, which feeds standard input, drains both outputs under a deadline and then reaps the
 * child. Fixture paths and temporary folders are separate helpers that share no state with it.
 */
#include "helpers/vision/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include "base/testing/checkout.h"

extern char** environ;

namespace lumetto::vision_helper::testing {

Run runProgram(const std::vector<std::string>& argv, const std::string& input, int seconds) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends. The copies made by dup2
  // below lack that flag, so just descriptors 0, 1 and 2 reach the program.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // The pointers refer into `argv`, which outlives the spawn call; the list must end with a null
  // pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept a write end of an output pipe open, reading that
  // pipe would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Run run;
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  // Small inputs only: written at once, then closed.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing the write end is what gives a program reading its standard input an end of file.
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Both outputs are drained together, so a child that fills one pipe is not stuck while the
  // parent waits on the other.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out anew each round, so steady output does not extend the
    // deadline. Once no time is left, 0 stands in for a poll timeout.
    int ready = left.count() > 0 ? poll(fds, 2, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      run.killed = true;
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without being
        // reported again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // wait4 reaps the child and also gives its resource usage, whose peak resident size Linux counts
  // in KiB.
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the deadline's SIGKILL, has no exit code and reports -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKib = usage.ru_maxrss;
  return run;
}

Run runVision(const std::vector<std::string>& args, int seconds) {
  std::vector<std::string> argv{lumetto::checkout::binary_dir() + "/helpers/vision/lumetto-vision"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, {}, seconds);
}

bool jqHolds(const std::string& json, const std::string& filter) {
  // With -e, jq exits with 0 only if its last output is neither false nor null, so a parse error
  // or a false filter both count as not holding.
  return runProgram({"jq", "-e", filter}, json).status == 0;
}

std::string testdata(const std::string& name) {
  return lumetto::checkout::source_dir() + "/helpers/vision/testdata/" + name;
}

TempFolder::TempFolder() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string. On
  // failure the path stays empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "vision-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace lumetto::vision_helper::testing
