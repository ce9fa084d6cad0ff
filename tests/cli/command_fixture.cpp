/*
 * Backs the tests that set the built command beside the library's own file functions. SetUp writes
 * the key file that tests name through key_, and the other methods work in the scratch folder or
 * on a folder given to them.
 */
#include "cli/command_fixture.h"

#include <cstdio>
#include <sys/stat.h>

namespace quorvel::test {

const std::string CommandTest::kProgram = QUORVEL_CLI_PATH;

void CommandTest::SetUp() {
  WriteFile(key_, std::string(kKeyHex) + "\n");
  chmod(key_.c_str(), 0600);
}

RunResult CommandTest::Quorvel(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  // Removed whatever options the caller gives, so a key file named in the developer's environment
  // cannot replace a missing -k.
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  return RunProgram(argv, options);
}

std::string CommandTest::Library(FileTransform transform, const std::string& input) {
  WriteFile(dir_ / "lib.in", input);
  EXPECT_TRUE(transform((dir_ / "lib.in").c_str(), (dir_ / "lib.out").c_str(), kKey).ok());
  const std::string output = ReadFile(dir_ / "lib.out");
  std::remove((dir_ / "lib.in").c_str());
  std::remove((dir_ / "lib.out").c_str());
  return output;
}

std::vector<std::string> CommandTest::Temporaries(const std::string& directory) {
  std::vector<std::string> found;
  for (const std::string& name : ScratchDir::NamesIn(directory)) {
    if (name.rfind(".quorvel-", 0) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace quorvel::test
