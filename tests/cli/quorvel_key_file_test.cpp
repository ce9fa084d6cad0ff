// The key file of the command: where it is named, keygen, a key open to
// others, a key file that is a FIFO.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

TEST_F(QuorvelCommand, KeyFileOptionWinsOverTheEnvironment) {
  WriteFile(dir_ / "other.key", "ffffffffffffffff0000000000000000\n");
  WriteFile(dir_ / "plain", "sixteen bytes!!!");
  RunOptions options;
  options.set_env = {"QUORVEL_KEY_FILE=" + (dir_ / "other.key")};
  std::vector<std::string> argv{kProgram, "encrypt", "-k", key_, dir_ / "plain", "-"};
  const RunResult result = RunProgram(argv, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out == LibraryEncryption("sixteen bytes!!!"));
}

TEST_F(QuorvelCommand, KeygenMakesAUsableOwnerOnlyKeyAndNeverReplacesAFile) {
  RunOptions open_umask;
  open_umask.umask_value = 0;
  const RunResult made = Quorvel({"keygen", dir_ / "fresh.key"}, open_umask);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "");
  const std::string text = ReadFile(dir_ / "fresh.key");
  ASSERT_EQ(text.size(), 33u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(text[32], '\n');
  EXPECT_EQ(ModeOf(dir_ / "fresh.key"), 0600u);

  // The new key works for a round trip and differs from another new key.
  WriteFile(dir_ / "plain", "round trip under a fresh key");
  ASSERT_EQ(Quorvel({"encrypt", "-k", dir_ / "fresh.key", dir_ / "plain", dir_ / "e"}).exit_code,
            0);
  ASSERT_EQ(Quorvel({"decrypt", "-k", dir_ / "fresh.key", dir_ / "e", dir_ / "d"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "d"), "round trip under a fresh key");
  ASSERT_EQ(Quorvel({"keygen", dir_ / "second.key"}).exit_code, 0);
  EXPECT_NE(ReadFile(dir_ / "second.key"), text);

  const RunResult again = Quorvel({"keygen", dir_ / "fresh.key"});
  EXPECT_EQ(again.exit_code, 1);
  ExpectOneMessage(again, "'" + (dir_ / "fresh.key") + "' already exists");
  EXPECT_EQ(ReadFile(dir_ / "fresh.key"), text);
  // Nor through a symbolic link to a file that is not there yet.
  ASSERT_EQ(symlink("target", (dir_ / "link.key").c_str()), 0);
  EXPECT_EQ(Quorvel({"keygen", dir_ / "link.key"}).exit_code, 1);
  EXPECT_FALSE(FileExists(dir_ / "target"));
}

// A key file that others may read or write is used, with one warning.
TEST_F(QuorvelCommand, KeyFileOpenToOthersIsUsedWithOneWarning) {
  WriteFile(dir_ / "plain", "under a shared key");
  const std::string expected_cipher = LibraryEncryption("under a shared key");
  const struct {
    mode_t mode;
    const char* warning;  // nullptr: none
  } cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0700, nullptr},
      {0644, "may be read by others (mode 0644)"},
      {0622, "may be changed by others (mode 0622)"},
      {0640, "may be read by others (mode 0640)"},
      {0604, "may be read by others (mode 0604)"},
      {0620, "may be changed by others (mode 0620)"},
      {0666, "may be read and changed by others (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(key_.c_str(), c.mode), 0);
    for (const bool from_environment : {false, true}) {
      RunResult result;
      if (from_environment) {
        RunOptions options;
        options.set_env = {"QUORVEL_KEY_FILE=" + key_};
        result = RunProgram({kProgram, "encrypt", dir_ / "plain", "-"}, options);
      } else {
        result = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "-"});
      }
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(result.out == expected_cipher);
      if (c.warning == nullptr) {
        EXPECT_EQ(result.err, "");
      } else {
        const std::string origin = from_environment ? " (named by QUORVEL_KEY_FILE)" : "";
        EXPECT_EQ(result.err, "quorvel: warning: key file '" + key_ + "'" + origin + " " +
                                  c.warning + "; make it private with 'chmod 600'\n");
      }
    }
  }
}

// A FIFO as the key file is refused at once: nothing writes to it, and the
// command must not wait for a writer. The child is killed after a bound, so
// a command that waits fails the test instead of hanging it.
TEST_F(QuorvelCommand, KeyFileThatIsAFifoIsRefusedWithoutWaiting) {
  WriteFile(dir_ / "plain", "plain words");
  const std::string fifo = dir_ / "fifo.key";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment);
    RunOptions options;
    std::vector<std::string> args = {kProgram, "encrypt", dir_ / "plain", dir_ / "enc"};
    if (from_environment) {
      options.set_env = {"QUORVEL_KEY_FILE=" + fifo};
    } else {
      options.unset_env = {"QUORVEL_KEY_FILE"};
      args.insert(args.begin() + 2, {"-k", fifo});
    }
    const Child child = Start(args, options);
    close(child.stdin_pipe);
    RunResult result;
    bool ended = false;
    for (int waited_ms = 0; waited_ms < 10000 && !ended; waited_ms += 10) {
      ended = TryWait(child, &result);
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(child.pid, SIGKILL);
      Wait(child, &result);
    }
    close(child.stdout_pipe);
    char chunk[4096];
    for (ssize_t got; (got = read(child.stderr_pipe, chunk, sizeof chunk)) > 0;) {
      result.err.append(chunk, static_cast<std::size_t>(got));
    }
    close(child.stderr_pipe);
    ASSERT_TRUE(ended) << "the command waited on a FIFO key file";
    EXPECT_EQ(result.exit_code, 1);
    ExpectOneMessage(result, "cannot read key file '" + fifo + "'");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "enc"));
  }
}

}  // namespace
}  // namespace quorvel::test
