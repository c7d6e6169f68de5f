/*
 * Checks the tool searches, the wording of failures and the running of child processes. The search
 * tables build small folder trees in a TempDir and call the detail functions with explicit inputs,
 * so neither the environment nor the place of the test program affects them. The later tests go
 * through the public functions and need a real ffmpeg, ffprobe and sh in /usr/bin. Shell scripts
 * stand in for ffmpeg where a run must die or hang on cue.
 */
#include "core/video/tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/video/test_support.h"
#include "core/video/tools_detail.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders and replaces a script already at the path. The temporary stream
// closes at the end of its statement, so the file is complete before it is made executable and
// run.
void write_program(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(FindHelper, Table) {
  test::TempDir dir;
  // Only the path matters: the search takes folders from it and never opens the program, so no
  // such file is created.
  const fs::path exe = dir.path() / "app" / "bin" / "lumetto";
  const fs::path beside = dir.path() / "app" / "bin" / "lumetto-vision";
  const fs::path parent_only = dir.path() / "app" / "lumetto-transcribe";
  const fs::path chosen = dir.path() / "chosen";
  write_program(beside, "");
  write_program(parent_only, "");
  write_program(chosen, "");
  // Three entries that exist by name but differ behind it: a link to nothing, a link to a real
  // file, and a folder. Only the linked file may be found, and under the link's own path, not its
  // target's.
  fs::create_symlink(dir.path() / "missing", dir.path() / "app" / "bin" / "broken");
  fs::create_symlink(chosen, dir.path() / "app" / "bin" / "linked");
  fs::create_directories(dir.path() / "app" / "bin" / "folder");

  const fs::path system = dir.path() / "usr" / "bin";
  write_program(system / "lumetto-vision", "");
  write_program(system / "lumetto-transcribe", "");
  // Neither this program's folder nor the one above it holds a helper, so a hit can come only from
  // the system folder.
  const fs::path elsewhere = dir.path() / "elsewhere" / "lumetto";

  struct Case {
    std::string name;
    std::optional<std::string> variable;
    std::optional<fs::path> executable;
    std::optional<fs::path> found;
    // Empty means that no system folder is searched, which is what the rows that leave it out rely
    // on.
    fs::path system_folder = {};
  } cases[] = {
      {"lumetto-vision", std::nullopt, exe, beside},
      {"lumetto-transcribe", std::nullopt, exe, parent_only},
      {"lumetto-vision", chosen.string(), exe, chosen},
      // A set variable is final, even when it names nothing usable.
      {"lumetto-vision", (dir.path() / "nothing").string(), exe, std::nullopt},
      {"lumetto-vision", "", exe, std::nullopt},
      {"lumetto-vision", (dir.path() / "app").string(), exe, std::nullopt},
      {"linked", std::nullopt, exe, dir.path() / "app" / "bin" / "linked"},
      {"broken", std::nullopt, exe, std::nullopt},
      {"folder", std::nullopt, exe, std::nullopt},
      {"lumetto-vision", std::nullopt, std::nullopt, std::nullopt},
      // The system's folder comes after the program's own places, and only without a variable.
      {"lumetto-vision", std::nullopt, exe, beside, system},
      {"lumetto-transcribe", std::nullopt, exe, parent_only, system},
      {"lumetto-vision", std::nullopt, elsewhere, system / "lumetto-vision", system},
      {"lumetto-transcribe", std::nullopt, std::nullopt, system / "lumetto-transcribe", system},
      {"lumetto-vision", (dir.path() / "nothing").string(), elsewhere, std::nullopt, system},
      {"lumetto-vision", "", elsewhere, std::nullopt, system},
      {"linked", std::nullopt, elsewhere, std::nullopt, system},
  };
  for (const Case& c : cases) {
    // An unset variable must arrive as null and an empty one as "", because the search treats the
    // two differently.
    EXPECT_EQ(detail::find_helper_from(c.name, c.variable ? c.variable->c_str() : nullptr,
                                       c.executable, c.system_folder),
              c.found)
        << c.name << " " << c.variable.value_or("(unset)") << " " << c.system_folder;
  }
}

TEST(FindFfmpeg, Table) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "app" / "bin" / "lumetto";
  const fs::path both = dir.path() / "both";
  const fs::path only_ffmpeg = dir.path() / "only-ffmpeg";
  // Both names exist in this folder, yet neither is a regular file, so it must be passed over like
  // a folder without the tools.
  const fs::path odd = dir.path() / "odd";
  write_program(both / "ffmpeg", "");
  write_program(both / "ffprobe", "");
  write_program(only_ffmpeg / "ffmpeg", "");
  fs::create_directories(odd / "ffmpeg");  // a folder named ffmpeg
  fs::create_symlink(dir.path() / "missing", odd / "ffprobe");
  // The program's own folder exists but stays empty, so a hit through exe proves that the parent
  // folder is searched too.
  fs::create_directories(exe.parent_path());
  const fs::path in_parent = dir.path() / "app";
  write_program(in_parent / "ffmpeg", "");
  write_program(in_parent / "ffprobe", "");

  const fs::path system = dir.path() / "usr" / "bin";
  write_program(system / "ffmpeg", "");
  write_program(system / "ffprobe", "");

  // Reduces a result to the folder it came from, after checking that both tools share it.
  auto found = [&](const char* variable, std::optional<fs::path> executable,
                   const fs::path& system_folder = {}) -> std::optional<fs::path> {
    auto tools = detail::find_ffmpeg_from(variable, executable, system_folder);
    if (!tools) return std::nullopt;
    EXPECT_EQ(tools->ffprobe.parent_path(), tools->ffmpeg.parent_path());
    return tools->ffmpeg.parent_path();
  };
  EXPECT_EQ(found(both.c_str(), exe), both);
  // A set folder lacking a tool does not end the search.
  EXPECT_EQ(found(only_ffmpeg.c_str(), exe), in_parent);
  EXPECT_EQ(found(odd.c_str(), exe), in_parent);
  EXPECT_EQ(found("", exe), in_parent);
  EXPECT_EQ(found(nullptr, exe), in_parent);
  EXPECT_EQ(found(only_ffmpeg.c_str(), std::nullopt), std::nullopt);
  // The parent of "elsewhere" is the temporary folder itself, which has no tools directly in it.
  EXPECT_EQ(found(nullptr, dir.path() / "elsewhere" / "lumetto"), std::nullopt);
  // The system's folder comes last, and only when the variable names no folder.
  EXPECT_EQ(found(nullptr, exe, system), in_parent);
  EXPECT_EQ(found(both.c_str(), exe, system), both);
  EXPECT_EQ(found(nullptr, dir.path() / "elsewhere" / "lumetto", system), system);
  EXPECT_EQ(found("", std::nullopt, system), system);
  // The system folder holds both tools here, but a variable that names a folder rules it out even
  // when that folder is incomplete.
  EXPECT_EQ(found(only_ffmpeg.c_str(), std::nullopt, system), std::nullopt);
  // The system folder, too, must hold both tools to count.
  EXPECT_EQ(found(nullptr, std::nullopt, only_ffmpeg), std::nullopt);
}

TEST(SystemToolFolder, ToolsAreFoundThereWithoutAVariable) {
  // Holds only for a build that keeps the default tool folder.
  EXPECT_EQ(detail::system_tool_folder(), fs::path("/usr/bin"));
  test::ScopedEnv unset("LUMETTO_FFMPEG_DIR", nullptr);
  // Gives /usr/bin only if the folder of the test program and its parent do not hold both tools
  // themselves.
  auto tools = find_ffmpeg();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->ffmpeg, fs::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(tools->ffprobe, fs::path("/usr/bin/ffprobe"));
  // Any program of that folder stands for the helpers, which are not installed here.
  test::ScopedEnv helper("LUMETTO_TEST_HELPER", nullptr);
  EXPECT_EQ(find_helper("sh", "LUMETTO_TEST_HELPER"), fs::path("/usr/bin/sh"));
  // Nested over the scope above; destructors run in reverse order, so the outer one puts back the
  // original value last. /usr/bin/sh still exists, but the set variable is final.
  test::ScopedEnv named("LUMETTO_TEST_HELPER", "/nowhere/sh");
  EXPECT_EQ(find_helper("sh", "LUMETTO_TEST_HELPER"), std::nullopt);
}

TEST(FfmpegOrError, UsesTheVariableAndSaysWhenNothingIsThere) {
  test::TempDir empty;
  {
    // Naming an empty folder keeps the system folder out of the search, so the error appears even
    // where ffmpeg is installed. The block ends this setting before the next one begins.
    test::ScopedEnv env("LUMETTO_FFMPEG_DIR", empty.path().c_str());
    auto tools = ffmpeg_or_error();
    ASSERT_FALSE(tools);
    EXPECT_EQ(error::core_error_text(tools.error()), kToolsMissing);
  }
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  auto tools = ffmpeg_or_error();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->ffmpeg, fs::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(tools->ffprobe, fs::path("/usr/bin/ffprobe"));
}

// Covers empty and blank-only diagnostics, trailing blank lines, carriage returns, and a byte that
// is not UTF-8, which comes out as U+FFFD.
TEST(ToolFailed, Table) {
  struct Case {
    std::string tool, diagnostics, text;
  } cases[] = {
      {"ffmpeg", "", "ffmpeg failed: no reason given"},
      {"ffprobe", "\n  \n\t\n", "ffprobe failed: no reason given"},
      {"ffmpeg", "first\nlast one\n", "ffmpeg failed: last one"},
      {"ffmpeg", "  the reason  \n\n   \n", "ffmpeg failed: the reason"},
      {"ffmpeg", "a\r\nb\r\n", "ffmpeg failed: b"},
      {"ffmpeg", "bad \xff byte", "ffmpeg failed: bad \xEF\xBF\xBD byte"},
      {"avconvert", "only line", "avconvert failed: only line"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_failed(c.tool, c.diagnostics), c.text);
}

TEST(RunFfmpeg, OutputFailuresAndStops) {
  auto frame = run_ffmpeg("/usr/bin/ffmpeg",
                          {"-v", "error", "-f", "lavfi", "-i", "color=red:size=4x2", "-frames:v",
                           "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  ASSERT_TRUE(frame) << error::debug_text(frame.error());
  // Two rows of four pixels at three bytes each make 24 bytes, with no header around them.
  ASSERT_EQ(frame->size(), 4u * 2u * 3u);
  EXPECT_GT(static_cast<unsigned char>((*frame)[0]), 0xF0);  // red
  EXPECT_EQ((*frame)[1], 0);

  auto failed = run_ffmpeg("/usr/bin/ffmpeg", {"-v", "error", "-i", "/nonexistent.mp4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(error::core_error_text(failed.error()),
            "ffmpeg failed: /nonexistent.mp4: No such file or directory");

  test::TempDir dir;
  const fs::path fake = dir.path() / "ffmpeg";
  // The script writes to both streams and then kills itself, so a death by signal must still take
  // its reason from standard error, and the partial output is not returned.
  write_program(fake, "echo partial; echo dying words >&2; kill -KILL $$");
  auto signalled = run_ffmpeg(fake, {});
  ASSERT_FALSE(signalled);
  EXPECT_EQ(error::core_error_text(signalled.error()), "ffmpeg failed: dying words");

  // A program that cannot be started is an IoError, unlike one that ran and failed.
  auto missing = run_ffmpeg(dir.path() / "none", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<IoError>());

  // exec puts sleep in the shell's place, so the kill reaches sleep itself and no grandchild is
  // left holding the pipes open.
  write_program(fake, "exec sleep 100");
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
  auto stopped = run_ffmpeg(fake, {}, source.get_token());
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), CoreError(error::Video{"cancelled"}));
}

TEST(StreamedChild, ReaderAndKillOnEveryWayOut) {
  auto child = ChildProcess::start({.program = "/bin/sh",
                                    .args = {"-c", "echo starting >&2; echo ready; exec sleep 100"},
                                    .stdin_stream = process::Stream::Pipe});
  ASSERT_TRUE(child);
  process::ReaderThread reader = spawn_stderr_reader(*child);
  // Exactly "ready\n". The shell writes it after "starting", so once it is read the standard error
  // text is already in its pipe.
  char ready[6];
  ASSERT_EQ(::read(child->stdout_pipe().get(), ready, sizeof ready), 6);  // stderr written by now
  // The reader has taken the pipe over.
  EXPECT_FALSE(child->stderr_pipe());
  kill_and_reap(*child);
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal, SIGKILL);
  // Joined after the kill, because standard error ends only when the child does; joining first
  // would wait out the sleep.
  EXPECT_EQ(output_or_empty(reader.join()), "starting\n");
  EXPECT_EQ(output_or_empty(std::nullopt), "");

  std::vector<std::string> line{"ffmpeg"};
  push_args(line, "-ss", std::string("1.500"));
  push_args(line, "-i", "a", "-f", "b");
  EXPECT_EQ(line, (std::vector<std::string>{"ffmpeg", "-ss", "1.500", "-i", "a", "-f", "b"}));
}

}  // namespace
}  // namespace lumetto::video
