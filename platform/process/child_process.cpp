/*
 * Starts child processes, feeds and drains their pipes, and makes sure they are reaped.
 * ChildProcess::start makes the pipes and launches through posix_spawn, or through fork when the
 * child must die with its parent; the object then owns the pid and the parent's pipe ends. run()
 * builds on it with one poll loop for input, output, exit and stop requests. SharedInput lets
 * other threads write to the child's stdin, and ReaderThread drains a descriptor in the
 * background. A pid may be signalled only until it is reaped, which dictates the order of steps in
 * kill, wait and run.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace lumetto::process {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// With SIGPIPE ignored for the whole process, writing to a child that closed its stdin fails with
// EPIPE instead of ending the program.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A child that calls exit(3) leaves raw 768 and gives code 3, signal 0; one ended by SIGKILL
// leaves raw 9 and gives code -1, signal 9.
ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return {.code = -1, .signal = WTERMSIG(raw)};
  return {.code = WEXITSTATUS(raw), .signal = 0};
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe, IoError> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other children started at the same time; a stray copy of
  // a write end would hold back the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error::io_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's three standard descriptors: a pipe end, or -1 for the null device.
struct ChildEnds {
  int fd[3] = {-1, -1, -1};
};

// Everything the child needs, built before it exists: after fork only
// async-signal-safe calls are allowed.
struct Launch {
  std::string program;
  std::vector<char*> argv;
  char** envp = environ;
  std::vector<char*> env_storage;
};

// The pointers in the result borrow from program_text and from command's strings, so both must
// stay alive and unchanged until the launch is over.
Launch prepare(const Command& command, std::string& program_text) {
  Launch launch;
  program_text = command.program.string();
  launch.argv.push_back(program_text.data());
  for (const std::string& arg : command.args) launch.argv.push_back(const_cast<char*>(arg.c_str()));
  launch.argv.push_back(nullptr);
  // No environment means the parent's own; one that is present but empty gives the child no
  // variables at all.
  if (command.environment) {
    for (const std::string& entry : *command.environment) {
      launch.env_storage.push_back(const_cast<char*>(entry.c_str()));
    }
    launch.env_storage.push_back(nullptr);
    launch.envp = launch.env_storage.data();
  }
  return launch;
}

// Returns 0 or an error number; posix_spawn reports through its return value, not errno. The file
// actions run in the child in the order they are added here.
int spawn_with_posix_spawn(const Command& command, const Launch& launch, const ChildEnds& ends,
                           pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  static constexpr int kNullFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    if (ends.fd[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, ends.fd[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", kNullFlags[target], 0);
    }
  }
  if (!command.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());
  }
  // Has to come after the dup2 actions, whose source descriptors it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE is ignored here, not in the child
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets kill() address the group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  int rc = ::posix_spawn(&pid, launch.argv[0], &actions, &attr, launch.argv.data(), launch.envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

[[noreturn]] void child_fail(int report_fd) {
  // Saved first, because a failing write overwrites errno.
  int code = errno;
  while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// fork and exec, for the death signal, which posix_spawn cannot set. The exec error
// comes back over a close-on-exec pipe.
int spawn_with_fork(const Command& command, const Launch& launch, const ChildEnds& ends,
                    pid_t& pid) {
  auto report = make_pipe();
  if (!report) return report.error().code;
  // Taken before the fork, so the child can compare it with getppid().
  const pid_t parent = ::getpid();
  const int report_fd = report->write.get();
  const char* folder = command.working_dir.empty() ? nullptr : command.working_dir.c_str();
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    if (command.own_group && ::setpgid(0, 0) != 0) child_fail(report_fd);
    // Linux ties this signal to the thread that forked: the child is killed when that thread ends,
    // even if the process lives on.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    // A parent that died before the prctl call sends no signal any more; a changed parent pid is
    // how the child notices.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Ignored signals stay ignored across exec, so the SIGPIPE setting would otherwise reach the
    // new program. The blocked-signal mask is inherited too and is cleared next.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    static constexpr int kNullFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
      int fd = ends.fd[target];
      if (fd < 0) {
        fd = ::open("/dev/null", kNullFlags[target]);
        if (fd < 0) child_fail(report_fd);
      }
      // dup2 gives a copy without close-on-exec. A descriptor already in its place gets no copy,
      // so its flag is cleared by hand.
      if (fd != target) {
        if (::dup2(fd, target) < 0) child_fail(report_fd);
      } else {
        ::fcntl(fd, F_SETFD, 0);
      }
    }
    if (folder != nullptr && ::chdir(folder) != 0) child_fail(report_fd);
    // Close everything else but the report pipe, which closes itself on exec.
    if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
    ::execve(launch.argv[0], launch.argv.data(), launch.envp);
    // Reached only when execve failed.
    child_fail(report_fd);
  }
  // The parent's own write end has to go first, or the read below would never see the end of the
  // stream after a successful exec.
  report->write.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // A full int is the errno of the step that failed, and the dead child is reaped here because the
  // caller gets no handle to it. End of stream means the exec closed the pipe.
  if (n == sizeof code) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return code;
  }
  return 0;
}

// Affects only the parent's end: the two ends of a pipe have separate status flags, so the child
// still sees blocking streams.
void set_nonblocking(const UniqueFd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Code 3 gives "exit status 3", signal 9 gives "signal: killed", and a signal past the table, such
// as 31, gives "signal 31".
std::string ExitStatus::text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  static constexpr std::array<const char*, 16> kNames = {
      nullptr,         "hangup",        "interrupt",   "quit",
      "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
      "floating point exception", "killed", "user defined signal 1", "segmentation fault",
      "user defined signal 2", "broken pipe", "alarm clock", "terminated"};
  if (signal > 0 && signal < static_cast<int>(kNames.size())) {
    return std::string("signal: ") + kNames[signal];
  }
  return "signal " + std::to_string(signal);
}

Result<ChildProcess, IoError> ChildProcess::start(const Command& command) {
  ignore_sigpipe_once();
  if (command.program.empty()) return fail(error::io_error(ENOENT, command.program));
  Command absolute = command;
  std::error_code ec;
  // The child may change folder before the exec, so a relative program is resolved here against
  // the parent's folder. PATH is not searched: "tool" started from /work means /work/tool.
  absolute.program = std::filesystem::absolute(command.program, ec);
  if (ec) return fail(error::io_error(ec.value(), command.program));

  ChildProcess child;
  child.own_group_ = command.own_group;
  ChildEnds ends;
  // The parent's copies of the child's ends close when start returns. If they stayed open, reading
  // the child's output would never reach its end.
  UniqueFd child_side[3];
  const Stream streams[3] = {command.stdin_stream, command.stdout_stream, command.stderr_stream};
  UniqueFd* parent_side[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    // A stream that is not a pipe keeps -1 in ends and is connected to the null device.
    if (streams[target] != Stream::Pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return fail(std::move(pipe).error());
    if (target == 0) {
      child_side[0] = std::move(pipe->read);
      *parent_side[0] = std::move(pipe->write);
    } else {
      child_side[target] = std::move(pipe->write);
      *parent_side[target] = std::move(pipe->read);
    }
    ends.fd[target] = child_side[target].get();
  }

  std::string program_text;
  Launch launch = prepare(absolute, program_text);
  pid_t pid = -1;
  int rc = command.die_with_parent ? spawn_with_fork(absolute, launch, ends, pid)
                                   : spawn_with_posix_spawn(absolute, launch, ends, pid);
  if (rc != 0) return fail(error::io_error(rc, command.program));
  child.pid_ = pid;
  return child;
}

// The source is left with pid -1, so its destructor neither kills nor waits for the child that
// moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before the other one is taken over.
    release();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Blocks until the child is reaped, so dropping a ChildProcess whose child still runs kills it and
// leaves no zombie.
void ChildProcess::release() {
  if (pid_ > 0) kill_and_reap();
  pid_ = -1;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

// Only sends the signal; reaping is left to wait(). Once a status is stored the pid may belong to
// another process, so nothing is sent.
void ChildProcess::kill() const {
  if (pid_ <= 0 || status_) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

bool ChildProcess::has_exited() const {
  if (status_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid stays reserved and wait() can still fetch
  // the status. With WNOHANG a running child leaves si_pid at 0.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid != 0;
}

// Blocks until the child ends. The status is kept, since a pid can be reaped only once, and later
// calls return the stored value.
Result<ExitStatus, IoError> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return fail(error::io_error(errno));
  }
  status_ = decode_status(raw);
  return *status_;
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  if (!status_) {
    if (own_group_) {
      // The leader is not reaped yet, so its group id cannot have been reused; the
      // group's other members go with it even when the leader itself has ended.
      ::kill(-pid_, SIGKILL);
    } else {
      int raw = 0;
      // Reaps a child that has already ended; 0 means it still runs, and only then is it signalled
      // and collected by the blocking wait below.
      pid_t got = ::waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) {
        status_ = decode_status(raw);
      } else if (got == 0) {
        ::kill(pid_, SIGKILL);
      }
    }
  }
  stdin_.reset();
  if (!status_) {
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) status_ = decode_status(raw);
  }
}

// Trims only past twice the cap, so small appends do not shift the buffer each time. With a cap of
// 4, 7 bytes plus 2 make 9, and the last 4 stay; 8 bytes would be left alone until take().
void TailBuffer::append(std::string_view bytes) {
  bytes_.append(bytes);
  if (bytes_.size() > 2 * cap_) bytes_.erase(0, bytes_.size() - cap_);
}

std::string TailBuffer::take() {
  if (bytes_.size() > cap_) bytes_.erase(0, bytes_.size() - cap_);
  return std::exchange(bytes_, {});
}

Result<Finished, IoError> run(const Command& command, const RunOptions& options) {
  auto started = ChildProcess::start(command);
  if (!started) {
    // Wakes threads already waiting in SharedInput::write, which then get EBADF instead of waiting
    // for an attach that will not come.
    if (options.shared_input) options.shared_input->close();
    return fail(std::move(started).error());
  }
  ChildProcess& child = *started;
  Finished finished;
  TailBuffer tail(options.stderr_cap);
  std::string_view input = options.input;

  // Readable once the child has ended, so the loop wakes on exit and on a kill.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  // Moves stdin out of the child object, so the steps below find it empty: it stays blocking for
  // the writing threads and is never polled here.
  if (options.shared_input) options.shared_input->attach(std::move(child.stdin_pipe()));
  // A blocking write of a large input could deadlock with a child that is itself blocked on output
  // nobody reads.
  set_nonblocking(child.stdin_pipe());
  set_nonblocking(child.stdout_pipe());
  set_nonblocking(child.stderr_pipe());
  // Closing stdin at once lets a child that reads it see the end of input.
  if (input.empty()) child.stdin_pipe().reset();

  std::atomic<bool> stopped = false;
  {
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options.stop.stop_possible()) {
      // Runs on the thread that requests the stop, or right here if that has already happened.
      // Killing the child makes exit_fd readable, which wakes the poll.
      on_stop.emplace(options.stop, std::function<void()>([&] {
                        stopped = true;
                        child.kill();
                      }));
    }
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;  // set once the child has ended or was stopped
    std::string block(kReadBlock, '\0');
    // Output can outlast the child, since its own children may hold the pipes open. The deadline
    // bounds that wait to drain_limit after the exit or the stop.
    while (child.stdout_pipe() || child.stderr_pipe()) {
      if (!deadline && (stopped || (!exit_fd && child.has_exited()))) {
        deadline = Clock::now() + options.drain_limit;
      }
      int timeout = -1;
      if (deadline) {
        // Rounds up, so 0.4 ms left still polls for 1 ms instead of counting as over.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(std::min<long long>(left.count(), 1000 * 1000));
      } else if (!exit_fd) {
        timeout = 10;  // no process descriptor: look at the child now and then
      }
      pollfd fds[4];
      int count = 0;
      auto add = [&](UniqueFd& fd, short events) {
        if (fd) fds[count++] = {fd.get(), events, 0};
      };
      add(child.stdout_pipe(), POLLIN);
      add(child.stderr_pipe(), POLLIN);
      add(child.stdin_pipe(), POLLOUT);
      // An ended child's descriptor stays readable, so polling it after the deadline is set would
      // turn the loop into a busy one.
      if (!deadline) add(exit_fd, POLLIN);
      if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
        if (errno == EINTR) continue;
        return fail(error::io_error(errno));
      }
      for (int i = 0; i < count; ++i) {
        // Hang-ups and errors count as well: the read or write that follows turns them into end of
        // stream or an errno.
        if (fds[i].revents == 0) continue;
        int fd = fds[i].fd;
        if (fd == exit_fd.get()) {
          deadline = Clock::now() + options.drain_limit;
        } else if (fd == child.stdin_pipe().get()) {
          ssize_t n = ::write(fd, input.data(), input.size());
          if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
          if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
            child.stdin_pipe().reset();  // done, or the child stopped reading (EPIPE)
          }
        } else {
          UniqueFd& pipe = fd == child.stdout_pipe().get() ? child.stdout_pipe() : child.stderr_pipe();
          ssize_t n = ::read(fd, block.data(), block.size());
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n < 0) return fail(error::io_error(errno));
          if (n == 0) {
            pipe.reset();
            continue;
          }
          std::string_view bytes(block.data(), static_cast<std::size_t>(n));
          if (&pipe == &child.stderr_pipe()) {
            tail.append(bytes);
          } else if (options.on_output) {
            // The view points into block, which the next read overwrites, so the callback must
            // copy what it wants to keep.
            options.on_output(bytes);
          } else {
            finished.output.append(bytes);
          }
        }
      }
    }
    // The stop callback goes before the wait: it must never signal a reaped pid.
  }
  child.stdin_pipe().reset();
  if (options.shared_input) options.shared_input->close();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  // The child is not reaped yet, so its pid is still valid; with its own group this also reaches
  // members that are still running.
  if (stopped) child.kill();
  auto status = child.wait();
  if (!status) return fail(std::move(status).error());
  finished.status = *status;
  finished.error_tail = tail.take();
  finished.stopped = stopped;
  return finished;
}

// Returns 0 or an errno value. Waits for attach or close, then holds the lock for the whole text,
// so writes from several threads do not mix.
int SharedInput::write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  attached_.wait(lock, [this] { return ready_; });
  while (!bytes.empty()) {
    if (!fd_) return EBADF;
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void SharedInput::close() {
  {
    std::lock_guard lock(mutex_);
    fd_.reset();
    // Set even when nothing was attached yet: a later attach then drops its descriptor, which
    // closes the child's stdin.
    ready_ = true;
  }
  attached_.notify_all();
}

void SharedInput::attach(UniqueFd fd) {
  {
    std::lock_guard lock(mutex_);
    if (!ready_) fd_ = std::move(fd);
    ready_ = true;
  }
  attached_.notify_all();
}

// Shared by the thread and the ReaderThread, so a detached thread still has somewhere to write.
// There is no lock: join() reads it only after the thread has ended.
struct ReaderThread::Slot {
  std::string bytes;
  bool done = false;
};

ReaderThread ReaderThread::start(UniqueFd fd, std::size_t cap) {
  ReaderThread reader;
  reader.slot_ = std::make_shared<Slot>();
  try {
    reader.thread_ = std::thread([fd = std::move(fd), slot = reader.slot_, cap]() mutable {
      try {
        TailBuffer tail(cap);
        std::string block(kReadBlock, '\0');
        for (;;) {
          ssize_t n = ::read(fd.get(), block.data(), block.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // end of stream, or a read error: keep what came
          tail.append(std::string_view(block.data(), static_cast<std::size_t>(n)));
        }
        fd.reset();
        slot->bytes = tail.take();
        // Set last, so an exception on the way, such as running out of memory, leaves it false and
        // join() answers none.
        slot->done = true;
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // No thread: join() answers none.
  }
  return reader;
}

ReaderThread::ReaderThread(ReaderThread&& other) noexcept
    : thread_(std::move(other.thread_)), slot_(std::move(other.slot_)) {}

ReaderThread& ReaderThread::operator=(ReaderThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread ends the program, so the old one is let go first; it
    // runs on until its stream ends.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReaderThread::~ReaderThread() {
  if (thread_.joinable()) thread_.detach();
}

// Blocks until the stream ends or a read fails. The text can be taken once; a second call finds no
// joinable thread and gives none.
std::optional<std::string> ReaderThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  if (!slot_ || !slot_->done) return std::nullopt;
  return std::move(slot_->bytes);
}

}  // namespace lumetto::process
