// The fixture of the tests that run the built command as a user would: a
// scratch folder holding the test key, the command run with given
// arguments, the library's bytes for the same input, and the command's
// temporary files in a folder. Every test program of the built command
// derives its fixtures from it.
#ifndef QUORVEL_TESTS_CLI_COMMAND_FIXTURE_H
#define QUORVEL_TESTS_CLI_COMMAND_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "filecrypt/files.h"

namespace quorvel::test {

class CommandTest : public testing::Test {
 protected:
  // The built command (cli_test_support has its path from the build).
  static const std::string kProgram;

  // Writes the key file, kKeyHex and a newline, owner-only (a key open to
  // others draws a warning).
  void SetUp() override;

  // The command with `args`, QUORVEL_KEY_FILE unset.
  RunResult Quorvel(const std::vector<std::string>& args, RunOptions options = {});

  // What the library's file function `transform` writes for `input`, under
  // kKey.
  using FileTransform = Failure (*)(const char*, const char*, const std::uint8_t*);
  std::string Library(FileTransform transform, const std::string& input);

  // The names in `directory` that are temporary files of the command.
  static std::vector<std::string> Temporaries(const std::string& directory);

  ScratchDir dir_;
  const std::string key_ = dir_ / "test.key";
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_CLI_COMMAND_FIXTURE_H
