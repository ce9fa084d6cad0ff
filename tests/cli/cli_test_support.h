// Helpers of the quorvel command's tests, on top of the shared test
// support: running a program with given input, and what the build is.
#ifndef QUORVEL_TESTS_CLI_CLI_TEST_SUPPORT_H
#define QUORVEL_TESTS_CLI_CLI_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace quorvel::test {

// True in a build with AddressSanitizer or ThreadSanitizer: their shadow
// memory alone is more than a test's limit on address space leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// True when this test program runs under valgrind (its preload library is
// in the environment). There a test that repeats a signal case many times,
// to meet a race at different moments, takes only a few of its rounds:
// memcheck needs each path once, the races are met by the default and
// thread-sanitizer builds, which keep every round, and under valgrind a
// round costs the test program tens of times its own time (the command the
// tests start runs outside valgrind).
bool UnderValgrind();

// The scratch folder, ReadFile, WriteFile and ModeOf come from
// support/scratch_dir.h, the key from support/test_keys.h, PatternBytes
// from support/test_support.h.

// What a finished program did.
struct RunResult {
  int exit_code = -1;     // when it exited
  int signal_number = 0;  // when a signal ended it
  std::string out;        // its standard output
  std::string err;        // its standard error
};

struct RunOptions {
  std::string input;                   // fed to standard input, then closed
  std::vector<std::string> set_env;    // "NAME=value" added to the environment
  std::vector<std::string> unset_env;  // names removed from it
  std::string directory;               // working directory, if not empty
  long file_size_limit = -1;           // RLIMIT_FSIZE in bytes, if >= 0 (SIGXFSZ
                                       // keeps its default action)
  int umask_value = -1;                // the child's umask, if >= 0
  int stdin_fd = -1;                   // given descriptors instead of pipes, if >= 0
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_process_group = false;  // the child leads a process group of its own
};

// A started program. The pipes the parent holds are -1 where RunOptions gave
// a descriptor of its own.
struct Child {
  int pid = -1;
  int stdin_pipe = -1;   // write end
  int stdout_pipe = -1;  // read end
  int stderr_pipe = -1;  // read end
};

// The state folder (XDG_STATE_HOME) of the programs a test process
// starts: a scratch folder of its own, removed when it ends, so that the
// rekey journals of one test never meet another's or the user's. Start sets
// it in every child before RunOptions' own environment.
const std::string& TestStateHome();

// Starts `argv` (argv[0] is the program's path) without waiting; `input` in
// the options is ignored. Throws std::runtime_error when it cannot start.
Child Start(const std::vector<std::string>& argv, const RunOptions& options = {});

// Waits for the child to end, filling exit_code or signal_number.
void Wait(const Child& child, RunResult* result);
// The same without waiting: false while the child still runs.
bool TryWait(const Child& child, RunResult* result);

// Waits up to 10 s for a child that has been sent `signal_number` to end,
// its pipes left as they are (the end of its input would let a run that
// has not yet taken the signal complete); false if it has not ended.
// Built with the thread sanitizer, the signal is sent again every 500 ms:
// that runtime defers a signal to the next call it intercepts and now and
// then drops it there (the kernel has delivered it, nothing is pending or
// blocked, and the program's handler never runs: seen in a child sitting in
// pause() under load). In every other build the signals sent must do.
bool AwaitEndBySignal(const Child& child, int signal_number, RunResult* result);
// True in the thread-sanitizer build, whose runtime may drop signals.
bool SignalsMayBeDropped();
// Sends `signal_number` to the child, then AwaitEndBySignal.
bool SignalAndWait(const Child& child, int signal_number, RunResult* result);
// SignalAndWait, then closes `end` (the pipe whose end lets the run finish:
// should the signal have failed, the run then ends, and the test fails on
// its result, instead of hanging) and waits for the child.
RunResult Interrupt(const Child& child, int signal_number, int end);

// Starts `argv`, feeds it the input, collects its output and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_CLI_CLI_TEST_SUPPORT_H
