/*
 * Checks the folder lookups under exactly known environments. in_child forks, replaces the whole
 * environment, runs one lookup and sends the path back as text through a pipe, so the test process
 * keeps its own environment. The data folder is checked against a table of environments, the
 * export and pictures folders against a temporary user-dirs.dirs.
 */
#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace lumetto {
namespace {

using Lookup = std::function<std::optional<std::filesystem::path>()>;

// Each lookup runs in a child with exactly the given environment: GLib keeps what it
// read on first use, so one process cannot show two answers.
std::string in_child(const std::map<std::string, std::string>& env, const Lookup& lookup) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    clearenv();
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    auto path = lookup();
    // The marker tells no path from an empty path, which one of the cases expects.
    std::string text = path ? path->string() : "<none>";
    ssize_t written = write(fds[1], text.data(), text.size());
    // _exit skips the exit handlers and stream buffers copied from the test process; a short write
    // shows up as status 1.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // While the parent held this write end open, the read loop below would never see the end of the
  // stream.
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

std::string account_home() {
  passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(DataDir, FollowsTheVariableThenXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // With HOME empty or missing the lookup uses the account's entry, so the expected path is built
  // from that entry too.
  const std::string fallback = account_home() + "/.local/share/com.fernwhistle.lumetto";
  const Case cases[] = {
      {{{"LUMETTO_DATA_DIR", "relative/dir"}, {"HOME", "/h"}}, "relative/dir"},
      {{{"LUMETTO_DATA_DIR", ""}, {"HOME", "/h"}}, ""},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/com.fernwhistle.lumetto"},
      {{{"XDG_DATA_HOME", "not/absolute"}, {"HOME", "/h"}},
       "/h/.local/share/com.fernwhistle.lumetto"},
      {{{"HOME", "/h"}}, "/h/.local/share/com.fernwhistle.lumetto"},
      {{{"HOME", ""}}, fallback},
      {{}, fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_child(c.env, app::data_dir), c.expected) << c.expected;
  }
}

TEST(ExportDir, IsThePicturesFolderOfUserDirsPlusLumetto) {
  char tmpl[] = "/tmp/lumetto-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/config");
  // GLib puts the child's HOME in place of $HOME, so this names a folder directly under root.
  std::ofstream(root + "/config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/사진\"\n";

  EXPECT_EQ(in_child({{"HOME", root}, {"XDG_CONFIG_HOME", root + "/config"}}, paths::export_dir),
            root + "/사진/Lumetto");
  // There is no user-dirs.dirs under this config folder, so GLib has no answer and the lookup
  // falls back on Pictures under HOME.
  EXPECT_EQ(in_child({{"HOME", root}, {"XDG_CONFIG_HOME", root + "/none"}}, paths::export_dir),
            root + "/Pictures/Lumetto");
  EXPECT_EQ(in_child({{"HOME", root}, {"XDG_CONFIG_HOME", root + "/none"}}, paths::pictures_dir),
            root + "/Pictures");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace lumetto
