// Child processes without a shell: posix_spawn with an argument vector, only the
// descriptors we hand over reach the child, and every way out of the owner kills
// and reaps what it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/core_error.h"
#include "base/error/result.h"

namespace lumetto::process {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

enum class Stream { Null, Pipe };

struct Command {
  std::filesystem::path program;  // run as given (made absolute), never looked up on PATH
  std::vector<std::string> args;  // the arguments after argv[0], which is the program path
  std::filesystem::path working_dir;  // empty: the caller's folder
  // "NAME=value" entries, exactly these; none: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  Stream stdin_stream = Stream::Null;
  Stream stdout_stream = Stream::Pipe;
  Stream stderr_stream = Stream::Pipe;
  // The child leads a process group of its own, and kills reach the whole group.
  bool own_group = false;
  // SIGKILL reaches the child when the thread that started it ends (Linux ties the
  // death signal to the thread, not the process); started by fork and exec.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code when `signal` is 0
  int signal = 0;  // the signal that ended it, or 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status N", or "signal: killed" (the signal's name: "signal: terminated", ...).
  std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
 public:
  // Not started (no such program, not executable, no such folder): the system error.
  static Result<ChildProcess, IoError> start(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Kills and reaps the child if it was not waited for, then closes the pipe ends.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::optional<ExitStatus>& status() const { return status_; }

  // The parent's pipe ends; empty when not piped or already taken.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // SIGKILL to the child (its group with own_group) while it is not reaped; a
  // failure to send is ignored. Safe to call from another thread (a stop callback)
  // as long as the owner has not reaped the child yet.
  void kill() const;
  // Whether the child has ended, without reaping it.
  bool has_exited() const;
  // Reaps the child, blocking; EINTR is repeated. The status stays recorded.
  Result<ExitStatus, IoError> wait();
  // Kills the child if it still runs (never once reaped), closes standard input,
  // then reaps it. Any failure of the wait ends it silently.
  void kill_and_reap();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

inline constexpr std::size_t kStderrTail = 64 * 1024;

// The last `cap` bytes of a stream.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t cap = kStderrTail) : cap_(cap) {}
  void append(std::string_view bytes);
  // The kept bytes; the buffer is left empty.
  std::string take();

 private:
  std::size_t cap_;
  std::string bytes_;
};

// Standard input written from any thread while `run` reads the outputs (a
// conversation with the child); `run` closes it once the outputs have ended.
class SharedInput {
 public:
  // The whole text, blocking (until the child has started, too); 0, or the errno
  // of the failed write (EBADF once closed or when the child did not start).
  int write(std::string_view bytes);
  void close();
  void attach(UniqueFd fd);

 private:
  std::mutex mutex_;
  std::condition_variable attached_;
  UniqueFd fd_;
  bool ready_ = false;  // attached or closed
};

struct RunOptions {
  // Written to standard input (which must then be a pipe), which is closed after it.
  std::string_view input;
  // Instead of `input`: standard input (a pipe) handed to the caller's writers.
  std::shared_ptr<SharedInput> shared_input;
  // Standard output as it comes, in chunks; when set, `Finished::output` stays empty.
  std::function<void(std::string_view chunk)> on_output;
  // A stop kills the child (its group with own_group).
  std::stop_token stop;
  // Once the child has ended or was stopped, its pipes are read for at most this long
  // (a grandchild may hold them open), then closed.
  std::chrono::milliseconds drain_limit = std::chrono::seconds(5);
  std::size_t stderr_cap = kStderrTail;
};

struct Finished {
  ExitStatus status;
  std::string output;       // all of standard output, unless `on_output` took it
  std::string error_tail;   // the last `stderr_cap` bytes of standard error
  bool stopped = false;     // the stop token ended the run
};

// Starts the command and reads its outputs together (poll) until both end, then
// reaps it. Fails only when the child cannot be started, a pipe cannot be read or
// the child cannot be waited for; a failed child is a `Finished` with its status.
Result<Finished, IoError> run(const Command& command, const RunOptions& options = {});

// Reads a pipe to its end on a thread of its own, keeping the last `cap` bytes.
// Dropped without join, the thread is detached and what it reads is lost.
class ReaderThread {
 public:
  static ReaderThread start(UniqueFd fd, std::size_t cap = kStderrTail);
  ReaderThread(ReaderThread&&) noexcept;
  ReaderThread& operator=(ReaderThread&&) noexcept;
  ~ReaderThread();

  // The bytes read; none when the thread could not start or ended abnormally.
  std::optional<std::string> join();

 private:
  struct Slot;
  ReaderThread() = default;
  std::thread thread_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace lumetto::process
