// The modes of the files the command writes: the umask's, or the replaced
// file's.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

TEST_F(QuorvelCommand, FinishedFileHasTheUsualModeForTheUmask) {
  WriteFile(dir_ / "plain", "x");
  RunOptions options;
  options.umask_value = 027;
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "enc"), 0640u);
  options.umask_value = 077;
  ASSERT_EQ(Quorvel({"decrypt", "-k", key_, dir_ / "enc", dir_ / "dec"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "dec"), 0600u);
}

TEST_F(QuorvelCommand, ReplacedFileKeepsItsModeANewFileFollowsTheUmask) {
  WriteFile(dir_ / "plain", "x");
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}).exit_code, 0);
  RunOptions options;
  options.umask_value = 022;
  for (mode_t old_mode : {0600u, 0640u, 0604u, 0400u, 0755u}) {
    SCOPED_TRACE(old_mode);
    WriteFile(dir_ / "dec", "old");
    ASSERT_EQ(chmod((dir_ / "dec").c_str(), old_mode), 0);
    const RunResult result =
        Quorvel({"decrypt", "-f", "-k", key_, dir_ / "enc", dir_ / "dec"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadFile(dir_ / "dec"), "x");
    EXPECT_EQ(ModeOf(dir_ / "dec"), old_mode);
  }
  // A symbolic link that leads nowhere is replaced by a file of the usual
  // mode.
  std::remove((dir_ / "dec").c_str());
  ASSERT_EQ(symlink("nowhere", (dir_ / "dec").c_str()), 0);
  ASSERT_EQ(Quorvel({"decrypt", "-f", "-k", key_, dir_ / "enc", dir_ / "dec"}, options).exit_code,
            0);
  EXPECT_EQ(ModeOf(dir_ / "dec"), 0644u);
}

}  // namespace
}  // namespace quorvel::test
