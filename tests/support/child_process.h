// Forking a child process to run part of a test and waiting for it (POSIX):
// for what must not touch the test process itself (signals, limits, the
// user, the current folder) or must be killed part way.
#ifndef QUORVEL_TESTS_SUPPORT_CHILD_PROCESS_H
#define QUORVEL_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace quorvel::test {

// How a child process ended and what it sent back.
struct ChildEnd {
  bool exited = false;  // false: killed by `signal`
  int exit_code = 0;    // when it exited
  int signal = 0;
  std::string message;
};

// Runs `body` in a child process, which ends with _exit(0) after it; what
// the body returns comes back as the message, after anything else the child
// wrote to `channel` (a body that points standard error there gets what the
// library showed first). An exception the body throws comes back as
// "exception: " and its text. Throws std::runtime_error when the process
// cannot be made.
ChildEnd RunInChild(const std::function<std::string(int channel)>& body);

// Starts `body` in a child process and returns its id once the body has
// written one byte to `ready` (the write end of a pipe): the child is then
// at the point the test wants to interrupt. The body starts with the
// default signal actions and none blocked (UseDefaultSignalActions). The body never returns (it
// waits, or ends with _exit); should it return, the child ends with
// _exit(0). Throws std::runtime_error when the process cannot be made or
// ends before it is ready.
pid_t StartWhenReady(const std::function<void(int ready)>& body);

// Gives the calling process the default action of every signal and blocks
// none, whatever the test program started with (a shell running it in the
// background ignores SIGINT and SIGQUIT, nohup SIGHUP, and an ignored
// action is inherited): for a child whose test sends it signals, before
// the child's own set-up.
void UseDefaultSignalActions();

// Waits for the child `pid` to end (going on after interruptions) and tells
// how; throws std::runtime_error when waitpid fails. The message is empty.
ChildEnd WaitForChild(pid_t pid);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_CHILD_PROCESS_H
