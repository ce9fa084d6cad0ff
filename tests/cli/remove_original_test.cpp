#include "remove_original.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "report.h"

namespace quorvel::cli {
namespace {

using test::FileExists;
using test::ScratchDir;
using test::WriteFile;

// The seam: which descriptors were flushed, and one that fails.
std::vector<int> synced;
int failing_fd = -1;
int RecordingSync(int fd) {
  synced.push_back(fd);
  if (fd == failing_fd) {
    errno = EIO;
    return -1;
  }
  return 0;
}

class RemoveOriginalTest : public testing::Test {
 protected:
  void SetUp() override {
    synced.clear();
    failing_fd = -1;
    WriteFile(dir_ / "a", "plain text\n");
    WriteFile(dir_ / "a.enc", "cipher text");
    std::string error;
    TypedName typed;
    ASSERT_TRUE(ResolveTypedName(dir_ / "a", &typed, &error)) << error;
    place_ = RemovalPlace{typed.folder, "a", "a", typed.folder, "a.enc", "a.enc"};
    // What the work read: the status of its open descriptor.
    const int fd = openat(typed.folder->fd(), "a", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    close(fd);
    read_ = ReadStatusOf(status);
  }

  // Removes with the recording seam; the messages said.
  std::string Remove(bool* removed, std::span<const platform::FileIdentity> keys = {}) {
    std::string messages;
    CapturedMessages capture(&messages);
    *removed = RemoveOriginalDurably(place_, read_, keys, Durability{RecordingSync});
    return messages;
  }

  ScratchDir dir_;
  RemovalPlace place_;
  ReadStatus read_;
};

TEST_F(RemoveOriginalTest, RemovesOnlyOnceTheOutputAndItsFolderAreFlushed) {
  bool removed = false;
  EXPECT_EQ(Remove(&removed), "");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(FileExists(dir_ / "a"));
  // The output, then its folder, before the removal; the folder again after.
  ASSERT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[1], place_.output_folder->fd());
  EXPECT_EQ(synced[2], place_.source_folder->fd());
}

TEST_F(RemoveOriginalTest, AFailedFlushOfTheOutputsFolderKeepsTheOriginal) {
  failing_fd = place_.output_folder->fd();
  bool removed = true;
  EXPECT_EQ(Remove(&removed),
            "quorvel: not removing 'a': the folder of 'a.enc' could not be flushed to disk:"
            " Input/output error\n");
  EXPECT_FALSE(removed);
  EXPECT_TRUE(FileExists(dir_ / "a"));
}

TEST_F(RemoveOriginalTest, KeepsAnOriginalThatIsNoLongerWhatWasRead) {
  const std::string a = dir_ / "a";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"appended",
       [&] {
         std::FILE* f = std::fopen(a.c_str(), "ab");
         std::fputs("more\n", f);
         std::fclose(f);
       },
       "quorvel: not removing 'a': it changed since it was read (size or times differ)\n"},
      {"rewritten, same size", [&] { WriteFile(a, "PLAIN TEXT\n"); },
       "quorvel: not removing 'a': it changed since it was read (size or times differ)\n"},
      {"chmod", [&] { chmod(a.c_str(), 0640); },
       "quorvel: not removing 'a': it changed since it was read (size or times differ)\n"},
      {"replaced by an editor's rename",
       [&] {
         WriteFile(dir_ / "a.new", "plain text\n");
         rename((dir_ / "a.new").c_str(), a.c_str());
       },
       "quorvel: not removing 'a': it was replaced by another file since it was read\n"},
      {"a link",
       [&] {
         unlink(a.c_str());
         symlink("a.enc", a.c_str());
       },
       "quorvel: not removing 'a': it is a symbolic link\n"},
      {"a FIFO",
       [&] {
         unlink(a.c_str());
         mkfifo(a.c_str(), 0600);
       },
       "quorvel: not removing 'a': it is no longer a regular file\n"},
      {"gone", [&] { unlink(a.c_str()); },
       "quorvel: cannot remove 'a': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.change();
    bool removed = true;
    EXPECT_EQ(Remove(&removed), c.message) << c.what;
    EXPECT_FALSE(removed) << c.what;
    EXPECT_EQ(FileExists(a), std::string(c.what) != "gone") << c.what;
    unlink(a.c_str());
  }
}

TEST_F(RemoveOriginalTest, NeverRemovesAKeyFile) {
  const platform::FileIdentity key{read_.device, read_.inode};
  bool removed = true;
  EXPECT_EQ(Remove(&removed, std::span(&key, 1)),
            "quorvel: not removing 'a': it is the key file\n");
  EXPECT_FALSE(removed);
  EXPECT_TRUE(FileExists(dir_ / "a"));
}

}  // namespace
}  // namespace quorvel::cli
