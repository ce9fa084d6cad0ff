/*
 * Checks when RemoveOriginal deletes a file and when it keeps it, and what it says in each case.
 * The fixture writes 'a' and its output 'a.enc', then records the status of 'a' from an open
 * descriptor. A test may then alter the file, the record or the state of the output, and Remove
 * runs the call against that earlier record, so the setup has to come first. The outcome shows in
 * the returned messages, the removed flag and whether 'a' still exists.
 */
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

class RemoveOriginalTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a", "plain text\n");
    WriteFile(dir_ / "a.enc", "cipher text");
    std::string error;
    TypedName typed;
    ASSERT_TRUE(ResolveTypedName(dir_ / "a", &typed, &error)) << error;
    // What the work read: the status of its open descriptor.
    const int fd = openat(typed.folder->fd(), "a", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    close(fd);
    original_ = Original{typed, "a", ReadStatusOf(status)};
    output_ = OutputDurability{"a.enc", 0};
  }

  // Removes; the messages said.
  std::string Remove(bool* removed, std::span<const platform::FileIdentity> keys = {}) {
    std::string messages;
    CapturedMessages capture(&messages);
    *removed = RemoveOriginal(original_, output_, keys);
    return messages;
  }

  ScratchDir dir_;
  Original original_;
  OutputDurability output_;
};

TEST_F(RemoveOriginalTest, RemovesTheFileThatWasReadOnceItsOutputIsDurable) {
  bool removed = false;
  EXPECT_EQ(Remove(&removed), "");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(FileExists(dir_ / "a"));
  EXPECT_TRUE(FileExists(dir_ / "a.enc"));
}

TEST_F(RemoveOriginalTest, AFailedFlushOfTheOutputsFolderKeepsTheOriginal) {
  output_.folder_error = EIO;
  // Starts as the opposite of what is expected, so the check below passes only if the call really
  // writes false.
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
         // The size grows from 11 bytes to 16. The next case keeps 11 bytes, and chmod leaves even
         // the modification time alone, so there the difference lies in the times, for chmod in
         // the status change time.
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
         // Holds the same 11 bytes as the original, so it is the different inode that gives the
         // replacement away.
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
      {"typed as a link to the file that was read", [&] { original_.through_link = true; },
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
    // Gives each case a fresh 'a' and a new record of it, which also clears the through_link set
    // by an earlier case.
    SetUp();
    c.change();
    bool removed = true;
    EXPECT_EQ(Remove(&removed), c.message) << c.what;
    EXPECT_FALSE(removed) << c.what;
    EXPECT_EQ(FileExists(a), std::string(c.what) != "gone") << c.what;
    // Clears away a link or FIFO so that the next SetUp does not write to it; after "gone" this
    // fails harmlessly.
    unlink(a.c_str());
  }
}

TEST_F(RemoveOriginalTest, NeverRemovesAKeyFile) {
  // The key is known by device and inode, so the refusal does not depend on its name.
  const platform::FileIdentity key{original_.read.device, original_.read.inode};
  bool removed = true;
  EXPECT_EQ(Remove(&removed, std::span(&key, 1)),
            "quorvel: not removing 'a': it is the key file\n");
  EXPECT_FALSE(removed);
  EXPECT_TRUE(FileExists(dir_ / "a"));
}

}  // namespace
}  // namespace quorvel::cli
