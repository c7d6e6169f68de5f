/*
 * Starts a program again under a private D-Bus session and keyring, and waits for it with a
 * deadline. A test program passes through run_tests_in_private_keyring twice: the outer pass finds
 * no marker in its environment and runs itself through run_in_private_keyring, the inner pass
 * finds the marker and runs the tests. Every start goes through spawn_and_wait with an edited copy
 * of the environment, so this process's own environment is never changed.
 */
#include "platform/secrets/testing/private_keyring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/run_tests.h"

extern char** environ;

namespace lumetto::secrets::testing {
namespace {

// Marks the inner pass. Without it in the child's environment the program would start itself over
// and over.
constexpr const char* kInside = "LUMETTO_TEST_KEYRING";

// The kernel's link gives the full path even when argv[0] was relative or only a name.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void apply(std::vector<std::string>& env, const std::string& change) {
  const auto eq = change.find('=');
  const std::string name = change.substr(0, eq);
  // The "=" is part of the comparison, so setting LUMETTO_TEST_KEYRING does not drop
  // LUMETTO_TEST_KEYRING_PASSWORD. Old entries go first, which leaves one per name.
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
  if (eq != std::string::npos) env.push_back(change);
}

// The pointers borrow from `texts`, which must stay alive and unchanged while they are used; the
// null at the end is what the spawn call stops at.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with env and waits; -1 after killing it once `limit` ran out.
int spawn_and_wait(std::vector<std::string> argv, std::vector<std::string> env,
                   std::chrono::milliseconds limit) {
  auto args = pointers(argv);
  auto envp = pointers(env);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: a kill reaches the daemons too
  // Group 0 means a new group whose id is the child's pid, which is why the kill below can aim at
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 127;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      // Reaps the killed child, so no zombie stays behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Follows the shell's habit for signals: a child ended by SIGSEGV (11) gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int run_self(const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::chrono::milliseconds limit) {
  std::vector<std::string> argv{self_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = current_environment();
  for (const auto& change : env) apply(environment, change);
  return spawn_and_wait(std::move(argv), std::move(environment), limit);
}

int run_in_private_keyring(const std::vector<std::string>& program_and_args) {
  std::string base = std::filesystem::temp_directory_path() / "lumetto-keyring-XXXXXX";
  // mkdtemp writes the unique name over the X's in `base`, so `home` may be taken from it only
  // afterwards.
  if (!mkdtemp(base.data())) return 125;
  const std::filesystem::path home = base;

  std::vector<std::string> command{
      "dbus-run-session", "--", "sh", "-c",
      // The password comes on standard input; the daemon's start-up lines are not ours.
      "printf %s \"$LUMETTO_TEST_KEYRING_PASSWORD\" | "
      "gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 125; "
      "exec \"$@\"",
      "private-keyring"};
  // "private-keyring" before these becomes the shell's $0, so "$@" is exactly the program and its
  // arguments.
  command.insert(command.end(), program_and_args.begin(), program_and_args.end());

  auto env = current_environment();
  for (const std::string& change :
       {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(), std::string("DISPLAY"),
        std::string("DBUS_SESSION_BUS_ADDRESS"), std::string(kInside) + "=1",
        std::string("LUMETTO_TEST_KEYRING_PASSWORD=") + kPassword}) {
    // The two bare names are removals: the child must not find the user's display or session bus.
    apply(env, change);
  }
  const int status = spawn_and_wait(std::move(command), std::move(env), std::chrono::minutes(10));
  std::error_code ignored;
  // The error_code form does not throw, so a failed clean-up cannot replace the program's status.
  std::filesystem::remove_all(home, ignored);
  return status;
}

int run_tests_in_private_keyring(int argc, char** argv) {
  if (std::getenv(kInside)) {
    ::testing::InitGoogleTest(&argc, argv);
    return lumetto::testing::run_all_tests();
  }
  std::vector<std::string> self{self_path()};
  for (int i = 1; i < argc; ++i) self.emplace_back(argv[i]);
  return run_in_private_keyring(self);
}

}  // namespace lumetto::secrets::testing
