/*
 * Checks the answers about the application as exact JSON text, driving the registered handlers
 * through a Harness. The tests steer the handlers by what these read from the process: environment
 * variables set through ScopedEnv, the updates flag, and files beside an executable path. Because
 * that state is shared by the whole process, each test has to put back what it changed.
 */
#include "app/commands/app_info.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/testing.h"

namespace lumetto::commands {
namespace {

using testing::Harness;

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv returns may not
    // survive the change.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppInfo, CapabilitiesOfferGooglePhotosWithAClientAndUpdatesWithAFeed) {
  struct Row {
    std::optional<std::string> client_id, client_secret;
    bool updates;
    std::string google_photos, updates_flag;
  };
  // In the third row the secret is a single blank, which counts as no client, so google_photos is
  // false although both variables are set.
  const Row rows[] = {
      {std::nullopt, std::nullopt, false, "false", "false"},
      {"123.apps.googleusercontent.com", "secret", true, "true", "true"},
      {"123.apps.googleusercontent.com", " ", false, "false", "false"},
  };
  for (const Row& row : rows) {
    // Both guards end with the loop body, so each row starts from the environment the test was
    // given.
    ScopedEnv id("LUMETTO_GOOGLE_CLIENT_ID", row.client_id);
    ScopedEnv secret("LUMETTO_GOOGLE_CLIENT_SECRET", row.client_secret);
    set_updates_offered(row.updates);
    Harness harness;
    auto answer = harness.run(&register_app_info, "capabilities");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::get<std::string>(answer->body),
              R"({"external_ai":true,"folder_import":true,"apple_photos":true,)"
              R"("google_photos":)" + row.google_photos + R"(,"video":true,"speech":true,"vision":true,)"
              R"("on_device_models":true,"share_sheet":true,"reveal_files":true,"updates":)" +
                  row.updates_flag + "}");
  }
  // The flag outlives the test, so it goes back to its starting value for whatever runs next.
  set_updates_offered(false);
}

TEST(AppInfo, LibraryFolderIsReadAtEachCall) {
  // One Harness serves every row, so a folder remembered from an earlier call would show up as a
  // wrong answer in the next.
  Harness harness;
  struct Row {
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    std::string answer;  // JSON text, or the failure
    bool ok;
  };
  // The folder comes back as it was written: the double slash stays and a relative name is not
  // resolved. With no variable set the answer is built from HOME, and a byte that is not UTF-8
  // turns the call into a failure.
  const Row rows[] = {
      {"/srv/photos//lib/", "/home/a", R"("/srv/photos//lib/")", true},
      {"relative dir", "/home/a", R"("relative dir")", true},
      {std::nullopt, "/home/a", R"("/home/a/.local/share/com.fernwhistle.lumetto")", true},
      {"/srv/\xff", "/home/a", "path contains invalid UTF-8 characters", false},
  };
  for (const Row& row : rows) {
    ScopedEnv data("LUMETTO_DATA_DIR", row.data_dir);
    ScopedEnv home("HOME", row.home);
    // XDG_DATA_HOME is cleared so that a value from the developer's own session can't replace the
    // folder expected under HOME.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    auto answer = harness.run(&register_app_info, "library_folder");
    ASSERT_EQ(bool(answer), row.ok) << row.answer;
    EXPECT_EQ(answer ? std::get<std::string>(answer->body) : answer.error(), row.answer);
  }
}

TEST(AppInfo, BridgePathOnlyWhenTheProgramIsBesideTheExecutable) {
  library::testing::TempDir dir;
  // This file is never created; bridge_beside uses only the folder part of the path.
  const auto executable = dir.path() / "lumetto";
  EXPECT_EQ(bridge_beside(executable), std::nullopt);
  std::ofstream(dir.path() / "lumetto-mcp") << "#!/bin/sh\n";
  EXPECT_EQ(bridge_beside(executable), dir.path() / "lumetto-mcp");
  std::filesystem::remove(dir.path() / "lumetto-mcp");
  EXPECT_EQ(bridge_beside(executable), std::nullopt);

  // The test program has no bridge beside it.
  Harness harness;
  auto answer = harness.run(&register_app_info, "mcp_connection_info");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<std::string>(answer->body), R"({"bridge_path":null,"development":false})");
}

}  // namespace
}  // namespace lumetto::commands
