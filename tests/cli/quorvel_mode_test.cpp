// The modes and times of the files the command writes: a file source's,
// else the umask's or the replaced file's.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

// A file made from a stream (standard input, a pipe), which has no mode to
// give, gets the usual mode for the umask.
TEST_F(QuorvelCommand, FinishedFileFromAStreamHasTheUsualModeForTheUmask) {
  RunOptions options;
  options.umask_value = 027;
  options.input = "x";
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, "-", dir_ / "enc"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "enc"), 0640u);
  options.umask_value = 077;
  options.input = ReadFile(dir_ / "enc");
  ASSERT_EQ(Quorvel({"decrypt", "-k", key_, "-", dir_ / "dec"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "dec"), 0600u);
}

// From a stream, a replaced file keeps its own permission bits; a new one
// follows the umask.
TEST_F(QuorvelCommand, ReplacedFileKeepsItsModeANewFileFollowsTheUmask) {
  WriteFile(dir_ / "plain", "x");
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}).exit_code, 0);
  RunOptions options;
  options.umask_value = 022;
  options.input = ReadFile(dir_ / "enc");
  for (mode_t old_mode : {0600u, 0640u, 0604u, 0400u, 0755u}) {
    SCOPED_TRACE(old_mode);
    WriteFile(dir_ / "dec", "old");
    ASSERT_EQ(chmod((dir_ / "dec").c_str(), old_mode), 0);
    const RunResult result = Quorvel({"decrypt", "-f", "-k", key_, "-", dir_ / "dec"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadFile(dir_ / "dec"), "x");
    EXPECT_EQ(ModeOf(dir_ / "dec"), old_mode);
  }
  // A symbolic link that leads nowhere is replaced by a file of the usual
  // mode.
  std::remove((dir_ / "dec").c_str());
  ASSERT_EQ(symlink("nowhere", (dir_ / "dec").c_str()), 0);
  ASSERT_EQ(Quorvel({"decrypt", "-f", "-k", key_, "-", dir_ / "dec"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "dec"), 0644u);
}

void ExpectKept(const std::string& made, mode_t mode, const timespec (&times)[2]) {
  SCOPED_TRACE(made);
  struct stat status;
  ASSERT_EQ(stat(made.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, mode);
  EXPECT_EQ(status.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(status.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(status.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(status.st_mtim.tv_nsec, times[1].tv_nsec);
  if (geteuid() == 0) {
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);
  }
}

// Every file the command makes from a file keeps its permission bits (never
// set-id or sticky) and its access and modification times, whatever the
// umask; as root its owner and group too.
TEST_F(QuorvelCommand, FileOutputsKeepTheSourcesModeAndTimes) {
  struct Case {
    mode_t source;
    mode_t kept;
  };
  const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  RunOptions options;
  options.umask_value = 077;
  for (const Case& c : {Case{0640, 0640}, Case{0604, 0604}, Case{04750, 0750}, Case{01755, 0755}}) {
    SCOPED_TRACE(c.source);
    const std::string plain = dir_ / "plain", enc = dir_ / "plain.enc", back = dir_ / "back";
    WriteFile(plain, "keep my mode");
    ASSERT_EQ(chmod(plain.c_str(), c.source), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(plain.c_str(), 4242, 4343), 0);
    }
    // Each file looked at before the next command reads it (which moves
    // its access time).
    ASSERT_EQ(Quorvel({"encrypt", "-f", "-k", key_, plain, enc}, options).exit_code, 0);
    ExpectKept(enc, c.kept, times);
    ASSERT_EQ(Quorvel({"decrypt", "-f", "-k", key_, enc, back}, options).exit_code, 0);
    ExpectKept(back, c.kept, times);
    EXPECT_EQ(ReadFile(back), "keep my mode");
  }
}

}  // namespace
}  // namespace quorvel::test
