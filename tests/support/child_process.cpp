/*
 * Forks children for tests and reports how they ended. RunInChild carries the body's text back
 * through a pipe and reaps the child with WaitForChild before returning. StartWhenReady waits for
 * a single byte instead and returns while the child may still be running, so reaping it is left to
 * the caller.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <stdexcept>

namespace quorvel::test {
namespace {

void WriteAll(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(fd, at, left);
    // Gives up quietly on an error, so the reader gets a shorter text.
    if (written <= 0) return;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

ChildEnd RunInChild(const std::function<std::string(int channel)>& body) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(channel[0]);
    std::string message;
    try {
      message = body(channel[1]);
    } catch (const std::exception& error) {
      message = std::string("exception: ") + error.what();
    }
    WriteAll(channel[1], message);
    // _exit skips the exit handlers and stdio buffers copied by fork, so output the parent had
    // pending is not written twice.
    _exit(0);
  }
  // While the parent holds a write end, ReadAll would never see the end of the pipe.
  close(channel[1]);
  // Reading comes before waiting: a child with more text than the pipe holds would block in write
  // and never exit.
  const std::string message = ReadAll(channel[0]);
  close(channel[0]);
  ChildEnd end = WaitForChild(child);
  end.message = message;
  return end;
}

void UseDefaultSignalActions() {
  for (int s = 1; s < NSIG; ++s) {
    // The system does not let these two actions be changed.
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t StartWhenReady(const std::function<void(int ready)>& body) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(ready[0]);
    UseDefaultSignalActions();
    body(ready[1]);
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got;
  while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  // A result of 0 means that every write end was closed with no byte sent; the child is reaped
  // before the throw so that no zombie stays.
  if (got != 1) {
    WaitForChild(child);
    throw std::runtime_error("the child ended before it was ready");
  }
  return child;
}

ChildEnd WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ChildEnd end;
  end.exited = WIFEXITED(status);
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace quorvel::test
