/*
 * Runs real programs through the process library and checks what comes back: exit texts, drained
 * outputs, start failures, the descriptors and signals a child inherits, and each way of ending
 * it. Whole runs go through `run`; the last cases drive ChildProcess and ReaderThread by hand, so
 * that the test itself decides when to kill, wait or drop. The helpers read /proc, so the tests
 * need Linux. Time limits are far shorter than the sleeps they guard, which tells a child that was
 * cut off from one that finished.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetto::process {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

Command sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// The iterator's own descriptor is counted too; it is there in every count, so two counts can
// still be compared.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A process that is gone, or a zombie nobody reaps (an orphan in a container).
bool gone(pid_t pid) {
  // The line reads like "42 (sleep) S 1 ...". The name may itself hold spaces or parentheses, so
  // the state letter is found from the last ")": two characters on, past the space.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line((std::istreambuf_iterator<char>(stat)), {});
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// Polls because a SIGKILL takes effect some time after it is sent. The state is tested before the
// clock, so a process already gone passes even with a limit of zero.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// In each script $$ is the shell's own pid, so the shell ends itself by the signal and `run` sees
// that signal, not an exit code.
TEST(ExitStatus, Texts) {
  struct Case {
    std::string script;
    std::string text;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -SEGV $$", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    auto done = run(sh(c.script));
    ASSERT_TRUE(done) << c.script;
    EXPECT_EQ(done->status.text(), c.text) << c.script;
    EXPECT_EQ(done->status.success(), c.script == "exit 0");
  }
}

TEST(Run, DrainsBothOutputsTogetherAndKeepsTheLastOfStandardError) {
  // Either pipe alone fills long before the other ends: reading one after the
  // other would hang.
  auto done = run(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; printf END >&2;"
                     "head -c 3000000 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->status.success());
  EXPECT_EQ(done->output, std::string(3000000, 'o'));
  // 3,000,003 bytes were written to standard error; the 65,536 kept are 65,533 times "e" and then
  // "END", so the cut falls at the front.
  ASSERT_EQ(done->error_tail.size(), kStderrTail);
  EXPECT_EQ(done->error_tail, std::string(kStderrTail - 3, 'e') + "END");
}

TEST(Run, FeedsStandardInputAndStreamsOutput) {
  std::string input;
  // Makes 1,088,890 bytes, far more than a pipe holds by default. cat blocks on its output unless
  // it is read while the input is still being written.
  for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
  std::string streamed;
  // `input` is only a view in the options, so the string must stay alive and unchanged through
  // both runs below.
  RunOptions options{.input = input,
                     .on_output = [&](std::string_view chunk) { streamed.append(chunk); }};
  auto done = run({.program = "/bin/cat", .stdin_stream = Stream::Pipe}, options);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->status.success());
  EXPECT_EQ(streamed, input);
  EXPECT_TRUE(done->output.empty());

  // A child that reads nothing does not make the writer fail or hang.
  auto ignored = run({.program = "/bin/true", .stdin_stream = Stream::Pipe}, options);
  // /bin/true may exit before the input is written; the broken pipe must neither fail the run nor
  // raise a SIGPIPE that ends the test.
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->status.success());
}

TEST(Run, WorkingFolderAndExactEnvironment) {
  auto folder = std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  Command command{.program = "/usr/bin/env", .working_dir = folder,
                  .environment = std::vector<std::string>{"ONLY=this one", "EMPTY="}};
  auto env = run(command);
  ASSERT_TRUE(env);
  // env prints its environment in order, so an exact match shows that nothing of the caller's
  // environment was added and that an empty value survives.
  EXPECT_EQ(env->output, "ONLY=this one\nEMPTY=\n");

  auto pwd = run({.program = "/bin/pwd", .working_dir = folder});
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->output, folder.string() + "\n");
  std::filesystem::remove_all(folder);
}

TEST(Run, NotStartedIsAnIoFailure) {
  auto plain = std::filesystem::temp_directory_path() / ("not-a-program-" + std::to_string(getpid()));
  std::ofstream(plain) << "data";
  // Without any execute bit the file is refused with EACCES, even for root.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
  struct Case {
    Command command;
    int code;
  } cases[] = {
      {{.program = "/nonexistent/tool"}, ENOENT},
      {{.program = plain}, EACCES},
      {{.program = "/bin/true", .working_dir = "/nonexistent/folder"}, ENOENT},
      {{.program = "/nonexistent/tool", .die_with_parent = true}, ENOENT},
      {{.program = "/bin/true", .working_dir = "/nonexistent/folder", .die_with_parent = true},
       ENOENT},
  };
  for (const Case& c : cases) {
    // The last two cases take the fork and exec path, where the failure happens in the child after
    // the fork and must still come back as a start error with the same errno.
    auto done = run(c.command);
    ASSERT_FALSE(done) << c.command.program;
    EXPECT_EQ(done.error().code, c.code) << done.error().message;
  }
  std::filesystem::remove(plain);
}

TEST(Run, OnlyTheStandardDescriptorsReachTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be hidden among the standard descriptors, and the listing could not
  // show the leak.
  ASSERT_GE(leaked, 3);
  for (bool fork_path : {false, true}) {
    auto done = run({.program = "/bin/ls", .args = {"/proc/self/fd"}, .die_with_parent = fork_path});
    ASSERT_TRUE(done);
    // 0, 1, 2 and the folder ls itself opened.
    EXPECT_EQ(done->output, "0\n1\n2\n3\n") << "fork path " << fork_path;
  }
  ::close(leaked);
}

TEST(Run, ChildSignalsAreReset) {
  // SIGPIPE is ignored in this process; the child must get the default back.
  for (bool fork_path : {false, true}) {
    auto ignored = run({.program = "/bin/grep", .args = {"SigIgn", "/proc/self/status"},
                        .die_with_parent = fork_path});
    ASSERT_TRUE(ignored);
    ASSERT_THAT(ignored->output, ::testing::StartsWith("SigIgn:\t"));
    // "SigIgn:" and the tab are 8 characters; after them comes a hexadecimal mask in which signal
    // n is bit n - 1. SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
    unsigned long long mask = std::stoull(ignored->output.substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored->output;
  }
}

TEST(Run, AStopEndsTheRun) {
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto begin = std::chrono::steady_clock::now();
  auto done = run({.program = "/bin/sleep", .args = {"100"}}, {.stop = source.get_token()});
  stopper.join();
  ASSERT_TRUE(done);
  // A stopped run is still a successful result: the stop shows in `stopped` and in the status, not
  // as an error.
  EXPECT_TRUE(done->stopped);
  EXPECT_EQ(done->status.text(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // Already stopped before it starts.
  auto again = run({.program = "/bin/sleep", .args = {"100"}}, {.stop = source.get_token()});
  // The source stays stopped for good, so this token is already set when the run begins; without a
  // check for that, sleep would run for its 100 seconds.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stopped);
}

TEST(Run, GroupKillReachesAGrandchild) {
  std::stop_source source;
  pid_t grandchild = 0;
  RunOptions options{.on_output =
                         [&](std::string_view chunk) {
                           // The first chunk is the pid that `echo $!` printed. Stopping from
                           // inside the callback makes sure the grandchild exists before the kill
                           // is sent.
                           grandchild = std::stoi(std::string(chunk));
                           source.request_stop();
                         },
                     .stop = source.get_token()};
  // `wait` keeps the shell alive beside its background sleep, so the run ends by the stop and not
  // by the shell's own exit.
  Command command = sh("sleep 100 & echo $!; wait");
  command.own_group = true;
  auto done = run(command, options);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->stopped);
  ASSERT_GT(grandchild, 0);
  // Killing the shell alone would leave the sleep running for 100 seconds. The grandchild is not
  // ours to reap, hence the polling helper that also accepts a zombie.
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST(Run, AGrandchildHoldingThePipesIsCutOffAfterTheDrainLimit) {
  auto begin = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherited both pipes and keeps them open for
  // 30 seconds; only the drain limit can end the reading sooner.
  auto done = run(sh("sleep 30 & echo $!"), {.drain_limit = 200ms});
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_TRUE(done->status.success());
  // The pid had been read before the cut-off, so output gathered until then is kept. The sleep
  // outlives the run and is killed here.
  pid_t grandchild = std::stoi(done->output);
  ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, KillAndReapLeavesNoZombieAndNoDescriptor) {
  const std::size_t fds_before = open_fd_count();
  // With `exec` the sleep takes over the shell's process, so the kill hits it directly and leaves
  // no orphan behind.
  for (const char* script : {"exec sleep 100", "exit 7"}) {
    auto child = ChildProcess::start(sh(script));
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    // Waiting for the exit makes the later kill meet a zombie, which must keep its own status of 7
    // and not turn into "killed".
    if (std::string(script) == "exit 7") {
      while (!child->has_exited()) std::this_thread::sleep_for(5ms);
    }
    child->kill_and_reap();
    ASSERT_TRUE(child->status()) << script;
    EXPECT_EQ(child->status()->text(), std::string(script) == "exit 7" ? "exit status 7"
                                                                      : "signal: killed");
    // A zombie keeps its /proc entry until it is reaped, so a missing entry proves the reaping.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    child->kill_and_reap();  // a second time does nothing
  }
  {
    // Neither waited for nor killed: the destructor has to do both and close all pipe ends, which
    // the descriptor count after the block checks.
    auto dropped = ChildProcess::start({.program = "/bin/sleep", .args = {"100"},
                                        .stdin_stream = Stream::Pipe});
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread starter([&] {
    auto started = ChildProcess::start({.program = "/bin/sleep", .args = {"100"},
                                        .die_with_parent = true});
    // Moved out of the thread so that the object outlives it; otherwise its destructor, and not
    // the thread's end, would kill the child.
    if (started) child.emplace(std::move(*started));
  });
  starter.join();
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: killed");
}

TEST(ReaderThread, JoinsWithTheBytesAndDetachesWhenDropped) {
  auto child = ChildProcess::start(sh("printf 'one\\ntwo' >&2"));
  ASSERT_TRUE(child);
  // The reader now owns the pipe end. It reads to the end of the stream by itself, so the wait
  // below cannot block on a full pipe.
  ReaderThread reader = ReaderThread::start(std::move(child->stderr_pipe()));
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(reader.join(), "one\ntwo");

  auto slow = ChildProcess::start(sh("sleep 0.2; echo late >&2"));
  ASSERT_TRUE(slow);
  { ReaderThread dropped = ReaderThread::start(std::move(slow->stderr_pipe())); }
  // The reader is dropped before "late" is written; its detached thread must go on without the
  // object that started it.
  ASSERT_TRUE(slow->wait());
}

}  // namespace
}  // namespace lumetto::process
