// The fixture and helpers of cli_command_tests, the built quorvel program
// run in scratch folders (one file for each concern: quorvel_*_test.cpp).
#ifndef QUORVEL_TESTS_CLI_QUORVEL_COMMAND_TEST_H
#define QUORVEL_TESTS_CLI_QUORVEL_COMMAND_TEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "des/des.h"
#include "filecrypt/files.h"
#include "quorvel.h"
#include "cli/cli_test_support.h"
#include "cli/command_fixture.h"
#include "support/terminal.h"

namespace quorvel::test {

// Only "quorvel: " lines, exactly one of them, naming what failed.
inline void ExpectOneMessage(const RunResult& result, const std::string& expected_part) {
  EXPECT_EQ(result.err.rfind("quorvel: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  EXPECT_NE(result.err.find(expected_part), std::string::npos) << result.err;
}

// `pattern` with its "%s" replaced by `name`.
inline std::string Filled(const std::string& pattern, const std::string& name) {
  const std::size_t at = pattern.find("%s");
  return at == std::string::npos ? pattern : pattern.substr(0, at) + name + pattern.substr(at + 2);
}

// The command's fixture (CommandTest) with the key file written as a user
// may leave it, and the library's bytes and the refusals to compare with.
class QuorvelCommand : public CommandTest {
 protected:
  void SetUp() override {
    // The key's digits between blanks and a CRLF: the command reads them so.
    WriteFile(key_, std::string("  ") + kKeyHex + "\r\n");
    chmod(key_.c_str(), 0600);  // a key open to others draws a warning
  }

  // The library's own encryption of `plain` (EncryptFile, same key).
  std::string LibraryEncryption(const std::string& plain) { return Library(&EncryptFile, plain); }

  // The library's own decryption of `cipher` (DecryptFile), whatever its
  // length.
  std::string LibraryDecryption(const std::string& cipher) { return Library(&DecryptFile, cipher); }

  // Encrypts `plain_source` and decrypts `cipher_source` to each of
  // `destinations`, with and without --force: every run fails with the
  // message `refusal` ("%s" in it: the destination) and `kept` keeps its
  // content.
  void ExpectEveryDestinationRefused(const std::string& plain_source,
                                     const std::string& cipher_source,
                                     const std::vector<std::string>& destinations,
                                     const std::string& refusal, const std::string& kept) {
    const std::string content = ReadFile(kept);
    for (const char* mode : {"encrypt", "decrypt"}) {
      const std::string source = std::string(mode) == "encrypt" ? plain_source : cipher_source;
      for (const std::string& destination : destinations) {
        for (bool force : {false, true}) {
          SCOPED_TRACE(std::string(mode) + " -> " + destination + (force ? " --force" : ""));
          std::vector<std::string> args{mode, "-k", key_, source, destination};
          if (force) args.push_back("--force");
          const RunResult result = Quorvel(args);
          EXPECT_EQ(result.exit_code, 1);
          ExpectOneMessage(result, Filled(refusal, destination));
          EXPECT_TRUE(ReadFile(kept) == content);
        }
      }
    }
  }
};

// Waits until `predicate` holds, for up to 10 s.
template <typename Predicate>
inline bool WaitFor(Predicate predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// A run writing `dir_/out` (or `destination`) from a pipe the test holds,
// stopped where the temporary file exists. The child's group is its own.
class SlowRun {
 public:
  SlowRun(const std::vector<std::string>& argv, const std::string& directory,
          std::size_t names_before) {
    RunOptions options;
    options.unset_env = {"QUORVEL_KEY_FILE"};
    options.new_process_group = true;
    child_ = Start(argv, options);
    close(child_.stdout_pipe);
    Feed(PatternBytes(100000, 11));
    appeared_ = WaitFor([&] { return ScratchDir::NamesIn(directory).size() == names_before + 1; });
  }
  ~SlowRun() {
    EndInput();
    if (child_.pid > 0) {
      RunResult ignored;
      if (!TryWait(child_, &ignored)) {
        kill(child_.pid, SIGKILL);
        Wait(child_, &ignored);
      }
    }
    close(child_.stderr_pipe);
  }
  bool temporary_file_appeared() const { return appeared_; }
  const Child& child() const { return child_; }
  void Feed(const std::string& data) {
    fed_ += data;
    ASSERT_EQ(write(child_.stdin_pipe, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  const std::string& fed() const { return fed_; }
  void EndInput() {
    if (child_.stdin_pipe >= 0) close(child_.stdin_pipe);
    child_.stdin_pipe = -1;
  }
  RunResult Finish() {
    EndInput();
    RunResult result;
    Wait(child_, &result);
    child_.pid = -1;
    return result;
  }
  // Sends the signal; the input stays open until the run has ended (up to
  // 10 s), then as Finish().
  RunResult Interrupt(int signal_number) {
    const RunResult result = test::Interrupt(child_, signal_number, child_.stdin_pipe);
    child_.stdin_pipe = -1;
    child_.pid = -1;
    return result;
  }
  // Waits up to 10 s for the end after `signal_number` was sent (as
  // AwaitEndBySignal: sent again in the thread-sanitizer build), the input
  // left open (another thread may be writing it); false if it has not ended.
  bool EndedBy(int signal_number, RunResult* result) {
    if (!AwaitEndBySignal(child_, signal_number, result)) return false;
    child_.pid = -1;
    return true;
  }

 private:
  Child child_;
  bool appeared_ = false;
  std::string fed_;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_CLI_QUORVEL_COMMAND_TEST_H
