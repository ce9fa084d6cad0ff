/*
 * Runs programs as child processes for the command-line tests and records how they ended. Start
 * forks and execs, with a pipe for each standard stream the options give no descriptor for, and
 * returns the parent's ends in a Child. RunProgram takes such a child through its whole life,
 * feeding input and collecting output, while SignalAndWait and Interrupt send it a signal and wait
 * for the end. Wait and TryWait reap the process, so a child whose end was reported must not be
 * waited for again.
 */
#include "cli/cli_test_support.h"

#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

bool UnderValgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

namespace {

[[noreturn]] void ChildFail(const char* what) {
  const int error = errno;
  dprintf(2, "test child: %s: %s\n", what, std::strerror(error));
  // _exit rather than exit: the forked copy must not run the test runner's exit handlers or flush
  // its buffered output a second time.
  _exit(127);
}

}  // namespace

const std::string& TestStateHome() {
  static const ScratchDir state("state");
  return state.path();
}

Child Start(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec drops the child's spare copies of the pipe ends at execv. Otherwise it would
  // hold the write end of its own stdin and never read end of file.
  if ((options.stdin_fd < 0 && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.stdout_fd < 0 && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.stderr_fd < 0 && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Called before fork, so the static directory is made once in the parent; made in the child,
  // each run would get its own.
  const std::string& state_home = TestStateHome();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The program starts with the default signal actions, whatever the test
    // runner ignores, and with none blocked.
    UseDefaultSignalActions();
    if (options.new_process_group && setpgid(0, 0) != 0) ChildFail("setpgid");
    const int in = options.stdin_fd >= 0 ? options.stdin_fd : in_pipe[0];
    const int out = options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1];
    const int err = options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1];
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) ChildFail("dup2");
    // Set before the options are applied, so that a test can remove or replace it. A name in both
    // lists ends up set, as unsetting comes first.
    setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    for (const std::string& name : options.unset_env) unsetenv(name.c_str());
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string& assignment : options.set_env) putenv(strdup(assignment.c_str()));
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) ChildFail("chdir");
    if (options.umask_value >= 0) umask(static_cast<mode_t>(options.umask_value));
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFail("setrlimit");
    }
    execv(args[0], args.data());
    ChildFail("execv");
  }
  // Both sides set the group, so it is set before either goes on.
  if (options.new_process_group) setpgid(pid, pid);
  Child child;
  child.pid = pid;
  // The parent must drop its copies of the child's ends: while it held a write end, reading that
  // output would never reach end of file.
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  child.stdin_pipe = in_pipe[1];
  child.stdout_pipe = out_pipe[0];
  child.stderr_pipe = err_pipe[0];
  return child;
}

void Wait(const Child& child, RunResult* result) {
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal_number = WTERMSIG(status);
}

bool TryWait(const Child& child, RunResult* result) {
  int status = 0;
  pid_t done;
  while ((done = waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid gives 0 while the child runs and -1 on an error, so false covers both.
  if (done != child.pid) return false;
  if (WIFEXITED(status)) result->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal_number = WTERMSIG(status);
  return true;
}

namespace {
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsMayBeDropped = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Tested in a nested #if because a compiler without __has_feature could not parse the call.
constexpr bool kSignalsMayBeDropped = true;
#else
constexpr bool kSignalsMayBeDropped = false;
#endif
#else
constexpr bool kSignalsMayBeDropped = false;
#endif
}  // namespace

bool SignalsMayBeDropped() { return kSignalsMayBeDropped; }

bool SignalAndWait(const Child& child, int signal_number, RunResult* result) {
  kill(child.pid, signal_number);
  return AwaitEndBySignal(child, signal_number, result);
}

bool AwaitEndBySignal(const Child& child, int signal_number, RunResult* result) {
  // About 10 seconds in steps of 10 ms. Where signals may be dropped, the signal is repeated at
  // 500, 1000 and so on up to 9500 ms. On false the child is still not reaped.
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    if (TryWait(child, result)) return true;
    if (kSignalsMayBeDropped && waited_ms > 0 && waited_ms % 500 == 0) {
      kill(child.pid, signal_number);
    }
    usleep(10000);
  }
  return TryWait(child, result);
}

RunResult Interrupt(const Child& child, int signal_number, int end) {
  RunResult result;
  const bool ended = SignalAndWait(child, signal_number, &result);
  // Kept open until the signal has had its time, and closed before the unbounded Wait.
  close(end);
  if (!ended) Wait(child, &result);
  return result;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  const Child child = Start(argv, options);
  // Feed the input and collect both outputs without deadlocking.
  RunResult result;
  std::size_t fed = 0;
  int in_fd = child.stdin_pipe;
  if (in_fd >= 0 && options.input.empty()) {
    // With no input, the child reads end of file at once.
    close(in_fd);
    in_fd = -1;
  }
  // Never block on a full pipe while the child waits for us to read.
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  int out_fd = child.stdout_pipe, err_fd = child.stderr_pipe;
  // A child that stops reading early then makes write fail with EPIPE, which closes the input
  // below, instead of killing the test runner.
  const auto old_pipe_handler = signal(SIGPIPE, SIG_IGN);
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    // poll skips negative descriptors, so a closed stream keeps its slot with revents 0.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up can come without POLLIN and only read tells the
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      // Of 100000 bytes, a first write may take 65536; the next round offers the other 34464, and
      // then the pipe is closed.
      const ssize_t put = write(in_fd, options.input.data() + fed, options.input.size() - fed);
      if (put > 0) fed += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || fed == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  signal(SIGPIPE, old_pipe_handler);
  Wait(child, &result);
  return result;
}

}  // namespace quorvel::test
