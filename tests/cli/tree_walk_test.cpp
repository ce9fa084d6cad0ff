/*
 * Runs the folder walk over trees built on disk and checks what its sink receives: which entries,
 * in what order and with which errors. The tests hand WalkTypedFolder a root, a number of folders
 * that may stay open and a lambda, whose return value says whether to go on. Two tests also rename
 * folders from inside the lambda, so the tree changes at a known point of the walk. The working
 * directory and the descriptor limit belong to the process, so one test changes directory again at
 * its end and another lowers the limit in a forked child.
 */
#include "tree_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"

namespace quorvel::cli {
namespace {

using test::ScratchDir;
using test::WriteFile;

// "F path", "L path", "O path" or "E message" for each entry, in order.
std::vector<std::string> Walked(const std::string& root, std::size_t open_folders) {
  std::vector<std::string> seen;
  WalkTypedFolder(root, open_folders, [&](const TreeEntry& entry) {
    switch (entry.kind) {
      case TreeEntry::File:
        seen.push_back("F " + entry.path);
        break;
      case TreeEntry::Link:
        seen.push_back("L " + entry.path);
        break;
      case TreeEntry::Other:
        seen.push_back("O " + entry.path);
        break;
      case TreeEntry::Error:
        seen.push_back("E " + entry.error);
        break;
    }
    if (entry.kind != TreeEntry::Error) {
      // The entry's folder descriptor and name are the entry itself.
      struct stat status;
      // Without AT_SYMLINK_NOFOLLOW a link would be compared by its target's inode, not its own.
      EXPECT_EQ(fstatat(entry.folder->fd(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_EQ(status.st_ino, entry.status.st_ino) << entry.path;
    }
    return true;
  });
  return seen;
}

TEST(TreeWalk, GivesEveryEntryInBytewiseOrderWithoutFollowingLinks) {
  ScratchDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Parents stand before their children, since mkdir makes one level at a time.
  for (const char* folder : {"t", "t/b", "t/b/deep", "t/empty", "outside"}) {
    ASSERT_EQ(mkdir(folder, 0755), 0);
  }
  for (const char* file : {"t/a", "t/B", "t/b/deep/x", "t/\xc3\xa9", "t/c", "outside/secret"}) {
    WriteFile(file, "x");
  }
  ASSERT_EQ(symlink("../outside", "t/link"), 0);
  ASSERT_EQ(mkfifo("t/fifo", 0600), 0);
  // Bytes compare as unsigned: B (0x42), a (0x61), b, c, fifo, link, then 0xc3. Folders give no
  // entry themselves, so t/empty leaves no trace and x appears at b's place. outside/secret is
  // absent because the link is only named.
  const std::vector<std::string> expected = {"F t/B",    "F t/a",    "F t/b/deep/x", "F t/c",
                                             "O t/fifo", "L t/link", "F t/\xc3\xa9"};
  // The tree nests three folders, t, b and deep, so limits of 1 and 2 are below its depth; the
  // result must not depend on that.
  for (std::size_t open_folders : {1, 2, 64}) {
    EXPECT_EQ(Walked("t", open_folders), expected) << open_folders;
  }
  // A slash at the end of the root is not doubled in the paths.
  EXPECT_EQ(Walked("t/", 64).front(), "F t/B");
  // A root that cannot be read reaches the sink as an Error entry.
  EXPECT_EQ(Walked("missing", 64),
            std::vector<std::string>{"E cannot read folder 'missing': No such file or directory"});
  EXPECT_EQ(Walked("t/a", 64),
            std::vector<std::string>{"E cannot read folder 't/a': Not a directory"});
  ASSERT_EQ(chdir("/"), 0);
}

TEST(TreeWalk, EndsWhenTheSinkSaysSo) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (const char* file : {"t/1", "t/2", "t/3"}) WriteFile(dir / file, "x");
  int given = 0;
  // The first call returns 1 < 2, true; the second 2 < 2, false, so the third file is not given
  // and the walk itself returns false.
  EXPECT_FALSE(WalkTypedFolder(dir / "t", 8, [&](const TreeEntry&) { return ++given < 2; }));
  EXPECT_EQ(given, 2);
}

// A chain of `depth` folders "d" below `root`, a file "f" in the last one.
void MakeChain(const std::string& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level is made relative to its parent's descriptor, and the parent is closed before the
  // next step, so at most two of the chain are open at once.
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
}

TEST(TreeWalk, Walks1500LevelsUnderALimitOfTwelveDescriptors) {
  ScratchDir dir;
  MakeChain(dir.path(), 1500);
  WriteFile(dir / "z", "after");  // given after the whole chain: reached back up
  // In a child: the limit is the process's.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Inherited descriptors would take up numbers below 12; with 0, 1 and 2 left open, the walk
    // has 3 to 11, nine in all.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const struct rlimit limit = {12, 12};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    int files = 0, errors = 0;
    std::string last;
    std::size_t deepest = 0;
    // DefaultOpenFolders is called after the limit is lowered, so it runs under the limit of 12.
    WalkTypedFolder(dir.path(), DefaultOpenFolders(), [&](const TreeEntry& entry) {
      if (entry.kind == TreeEntry::File) ++files;
      if (entry.kind == TreeEntry::Error) ++errors;
      deepest = std::max(deepest, entry.path.size());
      last = entry.path;
      return true;
    });
    const bool ended_up = last == dir / "z";
    // The child answers by exit status, and _exit runs no destructors, leaving the scratch folder
    // to the parent. The deepest path is the root, 1500 times "/d" and then "/f": 3002 bytes more
    // than the root. The two files are f and z.
    _exit(files == 2 && errors == 0 && ended_up && deepest == dir.path().size() + 1500 * 2 + 2 ? 0
                                                                                               : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) {
    // valgrind keeps descriptors of its own above the program's limit and
    // refuses a new one; the other builds run this case.
    GTEST_SKIP() << "this process cannot set a limit of 12 descriptors; not tested";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not every entry, or an error";
}

TEST(TreeWalk, AFolderClosedToSpareDescriptorsAndMovedMeanwhileFails) {
  ScratchDir dir;
  for (const char* folder : {"t", "t/a", "t/a/b", "t/a/b/c", "t/a/b/c/d", "moved"}) {
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
  }
  WriteFile(dir / "t/a/b/c/d/f", "x");
  WriteFile(dir / "t/a/b/later", "x");
  std::vector<std::string> seen;
  // Five folders nest here, t to d, but only two may stay open.
  WalkTypedFolder(dir / "t", 2, [&](const TreeEntry& entry) {
    seen.push_back(entry.kind == TreeEntry::Error ? "E " + entry.error : entry.path);
    // c is taken out of b while the walk is in d (b closed by then).
    if (entry.name == "f") {
      EXPECT_EQ(rename((dir / "t/a/b/c").c_str(), (dir / "moved/c").c_str()), 0);
    }
    return true;
  });
  // On the way back up, b has to be found again, but c now has another parent. The error stands
  // where b's remaining entry, "later", would have come.
  const std::vector<std::string> expected = {
      dir / "t/a/b/c/d/f",
      "E cannot read folder '" + dir / "t/a/b" + "': it changed while it was being read"};
  EXPECT_EQ(seen, expected);
  // With every folder kept open, the same move changes nothing.
  ASSERT_EQ(rename((dir / "moved/c").c_str(), (dir / "t/a/b/c").c_str()), 0);
  seen.clear();
  // A limit of 8 covers all five folders, so b need not be found again and "later" is still given.
  WalkTypedFolder(dir / "t", 8, [&](const TreeEntry& entry) {
    seen.push_back(entry.kind == TreeEntry::Error ? "E " + entry.error : entry.path);
    if (entry.name == "f") {
      EXPECT_EQ(rename((dir / "t/a/b/c").c_str(), (dir / "moved/c").c_str()), 0);
    }
    return true;
  });
  const std::vector<std::string> kept = {dir / "t/a/b/c/d/f", dir / "t/a/b/later"};
  EXPECT_EQ(seen, kept);
}

TEST(TreeWalk, AFolderSwappedForALinkAfterTheWalkReachedItIsNotFollowed) {
  ScratchDir dir;
  for (const char* folder : {"t", "t/sub", "victim"}) {
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
  }
  WriteFile(dir / "t/a", "x");
  WriteFile(dir / "victim/secret", "x");
  std::vector<std::string> seen;
  WalkTypedFolder(dir / "t", 8, [&](const TreeEntry& entry) {
    seen.push_back((entry.kind == TreeEntry::Link ? "L " : "") + entry.path);
    if (entry.name == "a") {  // before "sub" is looked at
      EXPECT_EQ(rename((dir / "t/sub").c_str(), (dir / "old-sub").c_str()), 0);
      // The target is relative to t, so the link does lead to victim, and following it would give
      // victim/secret.
      EXPECT_EQ(symlink("../victim", (dir / "t/sub").c_str()), 0);
    }
    return true;
  });
  // sub was a folder when the walk began, yet it must come out as a link: its kind counts as of
  // its turn, not as of the start.
  const std::vector<std::string> expected = {dir / "t/a", "L " + dir / "t/sub"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quorvel::cli
