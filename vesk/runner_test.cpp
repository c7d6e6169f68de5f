/*
 * Runs real /bin/sh children through RunProgram and checks their input, environment, exit texts,
 * cancellation and output draining. The tests need a Linux /proc, and some rely on wall-clock
 * bounds.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "vesk/runner.h"

namespace lumetto::vesk {
namespace {

using namespace std::chrono_literals;

// Whether the process is gone (or only a zombie waiting for its reaper).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold ")", so the last one counts. In "12
  // (sh) Z 1" it is at 6 and the state at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Runner, ExactEnvironmentFolderAndInput) {
  auto result = RunProgram(Context(), {"/bin/sh", {"-c", "pwd; env | sort; cat"}, "/tmp", {"B=two", "A=1"}, "hello"});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->ExitError);
  // sh adds PWD of its own; nothing of ours leaks in.
  EXPECT_EQ(result->Stdout, "/tmp\nA=1\nB=two\nPWD=/tmp\nhello");
}

TEST(Runner, ExitTexts) {
  auto failed = RunProgram(Context(), {"/bin/sh", {"-c", "echo oops >&2; exit 3"}, "", {}, std::nullopt});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ExitError.text(), "exit status 3");
  EXPECT_EQ(failed->StderrTail, "oops\n");
  auto signalled = RunProgram(Context(), {"/bin/sh", {"-c", "kill -9 $$"}, "", {}, std::nullopt});
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->ExitError.text(), "signal: killed");
  // The child killed itself, so the same text as after a cancel must come without the context's
  // error.
  EXPECT_FALSE(signalled->ExitError.is(context_canceled()));
  EXPECT_FALSE(RunProgram(Context(), {"/nonexistent/program", {}, "", {}, std::nullopt}));
}

TEST(Runner, CancelKillsTheWholeGroup) {
  Context ctx = Context().with_cancel();
  pid_t grandchild = 0;
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  auto result = RunProgram(ctx, {"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, "", {}, std::nullopt},
                           [&](std::string_view chunk) {
                             out.append(chunk);
                             // A chunk may end inside the number, so the pid is read only after
                             // the line break; the zero test makes this happen once.
                             if (out.find('\n') != std::string::npos && grandchild == 0) {
                               grandchild = std::stoi(out);
                               ctx.cancel();
                             }
                           });
  ASSERT_TRUE(result) << result.error().text();
  // Far below the 30 s sleep, so passing means the run was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(result->ExitError.text(), "signal: killed");
  EXPECT_TRUE(result->ExitError.is(context_canceled()));
  ASSERT_GT(grandchild, 0);
  // The grandchild may die slightly later than the run returns; this waits about 2 s at most.
  for (int i = 0; i < 100 && !gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(grandchild));
}

TEST(Runner, DrainStopsWaitingForAGrandchildsPipe) {
  // The child leaves at once; a grandchild keeps its output open for 8 s.
  const auto start = std::chrono::steady_clock::now();
  auto result = RunProgram(Context(), {"/bin/sh", {"-c", "echo done; sleep 8 & exit 0"}, "", {}, std::nullopt});
  ASSERT_TRUE(result) << result.error().text();
  const auto took = std::chrono::steady_clock::now() - start;
  // The drain limit is 5 s: under 4 s the output was not waited for, and near 8 s the sleep was
  // waited out.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(result->Stdout, "done\n");
  EXPECT_FALSE(result->ExitError);
}

}  // namespace
}  // namespace lumetto::vesk
