// The command interrupted: every fatal signal, once or twice, leaves neither
// a temporary file nor a destination.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

TEST_F(QuorvelCommand, InterruptionLeavesNeitherTemporaryFileNorDestination) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::to_string(signal_number) + (replacing ? " replacing" : ""));
      if (replacing) WriteFile(dir_ / "out", "old destination");
      std::vector<std::string> argv{kProgram, "encrypt", "-q", "-f", "-k", key_, "-", dir_ / "out"};
      RunOptions options;
      options.unset_env = {"QUORVEL_KEY_FILE"};
      const Child child = Start(argv, options);
      close(child.stdout_pipe);
      // Part of the source, then the source stays open and silent.
      const std::string part = PatternBytes(200000, 4);
      ASSERT_EQ(write(child.stdin_pipe, part.data(), part.size()),
                static_cast<ssize_t>(part.size()));
      const std::size_t expected_names = replacing ? 2 : 1;  // test.key, out
      ASSERT_TRUE(WaitFor([&] { return dir_.Names().size() == expected_names + 1; }))
          << "no temporary file appeared";
      const RunResult result = Interrupt(child, signal_number, child.stdin_pipe);
      close(child.stderr_pipe);
      EXPECT_EQ(result.signal_number, signal_number);
      if (replacing) {
        EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"out", "test.key"}));
        EXPECT_EQ(ReadFile(dir_ / "out"), "old destination");
        std::remove((dir_ / "out").c_str());
      } else {
        EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
      }
    }
  }
}

// No core files from the signals whose default action dumps one.
void NoCoreFiles() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Every signal whose default action ends the process removes the temporary
// file, and the process still ends by that signal. (SIGRTMAX itself is left
// out: valgrind keeps it for its own use.)
TEST_F(QuorvelCommand, EveryFatalSignalRemovesTheTemporaryFile) {
  NoCoreFiles();
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGRTMIN, SIGRTMAX - 1}) {
    // SIGPIPE, which every thread of the command takes, is left to the
    // other builds in the thread-sanitizer build: there the signal, sent
    // again as it may be dropped, now and then ended the command by SIGSEGV
    // with its temporary file left (once in about 400 signals under load;
    // never in 200 rounds of the other builds). That runtime defers a
    // signal on each thread that got it; once a handler has restored the
    // default action, the deferred one on another thread finds no handler.
    if (signal_number == SIGPIPE && SignalsMayBeDropped()) continue;
    SCOPED_TRACE(strsignal(signal_number));
    SlowRun run({kProgram, "encrypt", "-q", "-k", key_, "-", dir_ / "out"}, dir_.path(), 1);
    ASSERT_TRUE(run.temporary_file_appeared());
    const RunResult result = run.Interrupt(signal_number);
    EXPECT_EQ(result.signal_number, signal_number);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
    for (const std::string& left : dir_.Names()) {
      if (left != "test.key") std::remove((dir_ / left).c_str());
    }
  }
}

// A second signal while the first one's clean-up runs: sent to the process
// twice, or to the process and then its group as timeout(1) does. The
// source keeps coming, so the command is busy when the signals arrive.
TEST_F(QuorvelCommand, SignalsSentTwiceStillRemoveTheTemporaryFile) {
  NoCoreFiles();
  const auto saved_pipe = signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    int first;
    int second;
    bool second_to_group;
  } cases[] = {
      {"SIGTERM twice", SIGTERM, SIGTERM, false},
      {"SIGINT twice", SIGINT, SIGINT, false},
      {"SIGTERM then SIGINT", SIGTERM, SIGINT, false},
      {"SIGTERM to the process, then its group", SIGTERM, SIGTERM, true},
  };
  // Under valgrind the first, middle and last rounds only (see
  // UnderValgrind): the second signal at once, midway and late.
  const int round_step = UnderValgrind() ? 12 : 1;
  for (const auto& c : cases) {
    for (int round = 0; round < 25; round += round_step) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      SlowRun run({kProgram, "decrypt", "-q", "-k", key_, "-", dir_ / "out"}, dir_.path(), 1);
      ASSERT_TRUE(run.temporary_file_appeared());
      std::atomic<bool> stop{false};
      const int input = run.child().stdin_pipe;
      std::thread feeder([&] {
        const std::string chunk = PatternBytes(65536, 12);
        while (!stop && write(input, chunk.data(), chunk.size()) > 0) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 5));
      const pid_t pid = run.child().pid;
      kill(pid, c.first);
      // The second one a little later each round: from at once to about
      // when the first one's handler runs.
      const auto second_at =
          std::chrono::steady_clock::now() + std::chrono::microseconds(round * 4);
      while (std::chrono::steady_clock::now() < second_at) {
      }
      kill(c.second_to_group ? -pid : pid, c.second);
      RunResult result;
      const bool ended = run.EndedBy(c.second, &result);  // the feeder's writes fail then
      stop = true;
      if (!ended) kill(pid, SIGKILL);
      feeder.join();
      EXPECT_TRUE(ended) << "the signals did not end it";
      // One of the two ends it (two pending at once go lowest first).
      EXPECT_TRUE(result.signal_number == c.first || result.signal_number == c.second)
          << result.signal_number;
      EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
      if (dir_.Names().size() != 1) {
        for (const std::string& left : dir_.Names()) {
          if (left != "test.key") std::remove((dir_ / left).c_str());
        }
        break;
      }
    }
  }
  signal(SIGPIPE, saved_pipe);
}

}  // namespace
}  // namespace quorvel::test
