// The fixture of the tests that run the built command as a user would: a
// scratch folder holding the test key, the command run with given
// arguments, the library's bytes for the same input, and the command's
// temporary files in a folder. A test program that includes it defines
// QUORVEL_CLI_PATH, the built command.
#ifndef QUORVEL_TESTS_CLI_COMMAND_FIXTURE_H
#define QUORVEL_TESTS_CLI_COMMAND_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/cli_test_support.h"
#include "filecrypt/files.h"

namespace quorvel::test {

class CommandTest : public testing::Test {
 protected:
  static inline const std::string kProgram = QUORVEL_CLI_PATH;

  void SetUp() override {
    WriteFile(key_, std::string(kKeyHex) + "\n");
    chmod(key_.c_str(), 0600);
  }

  // The command with `args`, QUORVEL_KEY_FILE unset.
  RunResult Quorvel(const std::vector<std::string>& args, RunOptions options = {}) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    options.unset_env.push_back("QUORVEL_KEY_FILE");
    return RunProgram(argv, options);
  }

  // What the library's file function `transform` writes for `input`.
  using FileTransform = Failure (*)(const char*, const char*, const std::uint8_t*);
  std::string Library(FileTransform transform, const std::string& input) {
    WriteFile(dir_ / "lib.in", input);
    EXPECT_TRUE(transform((dir_ / "lib.in").c_str(), (dir_ / "lib.out").c_str(), kKey).ok());
    const std::string output = ReadFile(dir_ / "lib.out");
    std::remove((dir_ / "lib.in").c_str());
    std::remove((dir_ / "lib.out").c_str());
    return output;
  }

  // The names in `directory` that are temporary files of the command.
  static std::vector<std::string> Temporaries(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : ScratchDir::NamesIn(directory)) {
      if (name.rfind(".quorvel-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  ScratchDir dir_;
  const std::string key_ = dir_ / "test.key";
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_CLI_COMMAND_FIXTURE_H
