/*
 * Checks how a typed name becomes an open folder and a last component, which symbolic links on the
 * way are followed, and how output folders are made below one that is already open. The resolving
 * tests run twice, with a switch outside the fixture choosing the way folders are opened, so it
 * has to be set before a test and put back after it. The two ownership rules are tried on made-up
 * statuses, which needs no special rights; tests that need real files of another user do those
 * parts only as root. Opened folders are compared with expected ones by device and inode, since
 * names can be swapped.
 */
#include "folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/cli_test_support.h"
#include "output_folder.h"

namespace quorvel::cli {
namespace {

using test::ScratchDir;
using test::WriteFile;

// The uid of user nobody, the other user of these tests.
uid_t Nobody() {
  // getpwnam returns null when there is no such user; the number then stands in, so that chown
  // still has an owner other than root.
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  // lstat, so that a link standing at the path gives its own status and not its target's. On
  // failure the test is marked failed and a zeroed status comes back.
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both have to match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A folder or link status with just what the rules look at.
struct stat Status(mode_t mode, uid_t owner) {
  // The other fields stay zero. With no real file behind it, a case may name owners that the test
  // could not create.
  struct stat status {};
  status.st_mode = mode;
  status.st_uid = owner;
  return status;
}

// Both ways of opening a folder part: openat2 alone, and the walk.
class ResolveTest : public testing::TestWithParam<bool> {
 protected:
  // The parameter true turns openat2 off, which leaves the walk.
  void SetUp() override { PretendNoOpenat2(GetParam()); }
  // Put back to false whatever the parameter was, or tests that run later in this process would go
  // on without openat2.
  void TearDown() override { PretendNoOpenat2(false); }
  ScratchDir dir_;
};

// A name that ends in a slash, "." or ".." stands for a folder as a whole: that folder is opened
// and the last component becomes ".". So "a/b/.." opens a, while "a//b///c" opens a/b with c left
// over.
TEST_P(ResolveTest, SplitsATypedNameIntoItsOpenFolderAndLastComponent) {
  ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "a/b").c_str(), 0755), 0);
  WriteFile(dir_ / "a/b/c", "x");
  // The relative cases, and the relative folders they are compared with, start from here.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const struct {
    std::string typed;
    std::string folder;  // the folder it must open
    std::string name;
  } cases[] = {
      {"a/b/c", "a/b", "c"},     {dir_ / "a/b/c", "a/b", "c"}, {"c", ".", "c"},
      {"a/b/", "a/b", "."},      {"a/b/..", "a", "."},         {"a//b///c", "a/b", "c"},
      {"./a/./b/c", "a/b", "c"}, {"/tmp", "/", "tmp"},         {".", ".", "."},
  };
  for (const auto& c : cases) {
    TypedName typed;
    std::string error;
    ASSERT_TRUE(ResolveTypedName(c.typed, &typed, &error)) << c.typed << ": " << error;
    EXPECT_EQ(typed.name, c.name) << c.typed;
    EXPECT_TRUE(SameFile(typed.folder->status(), StatOf(c.folder))) << c.typed;
    // The opened folder must allow reading too, not only serve as a starting point for openat.
    EXPECT_TRUE(typed.folder->readable()) << c.typed;
  }
  TypedName typed;
  std::string error;
  EXPECT_FALSE(ResolveTypedName("a/missing/c", &typed, &error));
  // The message stops at the part that failed, a/missing, and leaves out the c after it. errno is
  // part of the result as well and has to survive the building of the text.
  EXPECT_EQ(error, "cannot open 'a/missing': No such file or directory");
  EXPECT_EQ(errno, ENOENT);
  // Here c is a file but stands where a folder is needed.
  EXPECT_FALSE(ResolveTypedName("a/b/c/d", &typed, &error));
  EXPECT_EQ(errno, ENOTDIR) << error;
  // Leaves the scratch folder, so that what runs next does not have it as its current directory.
  ASSERT_EQ(chdir("/"), 0);
}

// The resolved name holds an open descriptor, which stays with the folder itself when that is
// renamed.
TEST_P(ResolveTest, TheFolderStaysTheOneOpenedWhenItsNameIsSwappedForALink) {
  ASSERT_EQ(mkdir((dir_ / "mine").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ / "elsewhere").c_str(), 0700), 0);
  TypedName typed;
  std::string error;
  ASSERT_TRUE(ResolveTypedName(dir_ / "mine/secret", &typed, &error)) << error;
  // Swapped, as another user would in a shared folder.
  ASSERT_EQ(rename((dir_ / "mine").c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (dir_ / "mine").c_str()), 0);
  // Created relative to the descriptor. Opening the typed path again would go through the new link
  // and put the file in elsewhere.
  const int fd = openat(typed.folder->fd(), typed.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(test::FileExists(dir_ / "moved/secret"));
  EXPECT_FALSE(test::FileExists(dir_ / "elsewhere/secret"));
}

TEST_P(ResolveTest, FollowsTheCallersLinksAndStopsLoops) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real", (dir_ / "relative").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "real").c_str(), (dir_ / "absolute").c_str()), 0);
  // Goes through both other links: relative leads to real, ".." from there is the scratch folder,
  // and absolute leads to real again. Taking ".." off the text, before following the link, would
  // not test this.
  ASSERT_EQ(symlink("relative/../absolute", (dir_ / "chain").c_str()), 0);
  // Points at itself, so following it without a limit would not end.
  ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
  for (const char* name : {"relative", "absolute", "chain"}) {
    TypedName typed;
    std::string error;
    ASSERT_TRUE(ResolveTypedName(dir_ / name + "/file", &typed, &error)) << name << error;
    EXPECT_TRUE(SameFile(typed.folder->status(), StatOf(dir_ / "real"))) << name;
    // Expected for both parameters: with a link in the folder part, the openat2 way does not
    // finish the job alone and the walk takes over.
    EXPECT_EQ(LastResolveWay(), ResolveWay::Walk) << name;
  }
  TypedName typed;
  std::string error;
  EXPECT_FALSE(ResolveTypedName(dir_ / "loop/file", &typed, &error));
  EXPECT_EQ(errno, ELOOP) << error;
  // No link on the way: openat2 does it alone where the kernel has it.
  ASSERT_TRUE(ResolveTypedName(dir_ / "real/file", &typed, &error)) << error;
  // Checked only when openat2 is turned off. Otherwise the answer depends on the kernel, which may
  // not have the call.
  if (GetParam()) {
    EXPECT_EQ(LastResolveWay(), ResolveWay::Walk);
  }
}

// Three places for a link made by nobody: a shared folder, nobody's own folder and a private
// folder of root. All are refused, and the text differs between the shared folder and the other
// two.
TEST_P(ResolveTest, RefusesAnotherUsersLinkOnTheWayNamingItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no link of another user can be made";
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);  // shared, as /tmp
  ASSERT_EQ(mkdir((dir_ / "victim").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir_ / "theirs").c_str(), Nobody(), Nobody()), 0);
  const std::string planted = dir_ / "planted";      // in the shared folder
  const std::string inside = dir_ / "theirs/link";   // in nobody's own folder
  const std::string in_mine = dir_ / "victim/link";  // in root's folder, nobody's link
  for (const std::string& link : {planted, inside, in_mine}) {
    // Each link leads back to the scratch folder, so the names tried below would reach root's
    // victim folder if the link were followed.
    ASSERT_EQ(symlink(dir_.path().c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the scratch folder.
    ASSERT_EQ(lchown(link.c_str(), Nobody(), Nobody()), 0);
  }
  TypedName typed;
  std::string error;
  EXPECT_FALSE(ResolveTypedName(planted + "/victim/x", &typed, &error));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(error, "refusing to follow '" + planted +
                       "': it is a link in a shared folder, owned by user 'nobody' (uid " +
                       std::to_string(Nobody()) + "), who is neither you nor the folder's owner");
  EXPECT_FALSE(ResolveTypedName(in_mine + "/x", &typed, &error));
  const std::string theirs = "': it is a link owned by user 'nobody' (uid " +
                             std::to_string(Nobody()) + "), who is neither you nor root";
  EXPECT_EQ(error, "refusing to follow '" + in_mine + theirs);
  // In their own folder too: it leads into root's.
  EXPECT_FALSE(ResolveTypedName(inside + "/victim/x", &typed, &error));
  EXPECT_EQ(error, "refusing to follow '" + inside + theirs);
}

// Here the last component is followed too. A relative target counts from the folder of the link:
// ../real/file in other gives real/file. The link absolute takes two steps to the same place, and
// a dangling link resolves to the missing name it points to, as nothing has to exist yet.
TEST_P(ResolveTest, AFileGivenThroughLinksResolvesToTheFileInItsOwnFolder) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "other").c_str(), 0755), 0);
  WriteFile(dir_ / "real/file", "x");
  ASSERT_EQ(symlink("../real/file", (dir_ / "other/relative").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "other/relative").c_str(), (dir_ / "absolute").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
  const struct {
    std::string typed;
    std::string folder;
    std::string name;
    bool through_link;
  } cases[] = {
      {dir_ / "real/file", dir_ / "real", "file", false},
      {dir_ / "other/relative", dir_ / "real", "file", true},
      {dir_ / "absolute", dir_ / "real", "file", true},
      {dir_ / "dangling", dir_.path(), "nowhere", true},
      {dir_ / "missing", dir_.path(), "missing", false},
  };
  for (const auto& c : cases) {
    TypedName typed;
    // Starts as the opposite of what is expected, so a call that leaves it unset fails the check.
    bool through_link = !c.through_link;
    std::string error;
    ASSERT_TRUE(ResolveTypedFile(c.typed, &typed, &through_link, &error)) << c.typed << error;
    EXPECT_TRUE(SameFile(typed.folder->status(), StatOf(c.folder))) << c.typed;
    EXPECT_EQ(typed.name, c.name) << c.typed;
    EXPECT_EQ(through_link, c.through_link) << c.typed;
  }
  TypedName typed;
  bool through_link = false;
  std::string error;
  EXPECT_FALSE(ResolveTypedFile(dir_ / "loop", &typed, &through_link, &error));
  EXPECT_EQ(error, "cannot open '" + dir_ / "loop" + "': Too many levels of symbolic links");
  // A plain return rather than a skip, because the checks above have already run and count.
  if (geteuid() != 0) return;
  // Another user's link as the last component is refused like one on the way.
  ASSERT_EQ(symlink("real/file", (dir_ / "theirs").c_str()), 0);
  ASSERT_EQ(lchown((dir_ / "theirs").c_str(), Nobody(), Nobody()), 0);
  EXPECT_FALSE(ResolveTypedFile(dir_ / "theirs", &typed, &through_link, &error));
  EXPECT_EQ(error, "refusing to follow '" + dir_ / "theirs" +
                       "': it is a link owned by user 'nobody' (uid " + std::to_string(Nobody()) +
                       "), who is neither you nor root");
}

// Names the two runs in the test output, with true as Walk, matching what SetUp does with the
// parameter.
INSTANTIATE_TEST_SUITE_P(Ways, ResolveTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// In a folder others may write to, a link is followed if it is the caller's, or if it is root's
// and root owns the folder too. Elsewhere the caller's and root's links are followed wherever they
// lie.
TEST(RefusedLink, FollowsOnlyTheCallersAndRootsLinksAndInASharedFolderTheFolderOwners) {
  const uid_t me = geteuid();
  // Picked so that me, other and owner differ whoever runs the test: uid 1234 gets 4321 as the
  // other user, and uid 777 gets 778 as the owner. For root, me is 0, which is why one row expects
  // me == 0.
  const uid_t other = me == 1234 ? 4321 : 1234;
  const uid_t owner = me == 777 ? 778 : 777;
  const struct {
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {S_IFDIR | 01777, 0, me, true},          // mine in /tmp
      {S_IFDIR | 01777, 0, 0, true},           // root's, who owns the shared folder
      {S_IFDIR | 01777, owner, owner, false},  // the shared folder's owner's, not root
      {S_IFDIR | 01777, owner, 0, me == 0},    // root's, in a shared folder of another
      {S_IFDIR | 01777, 0, other, false},      // planted in /tmp
      {S_IFDIR | 00777, 0, other, false},      // not sticky: anyone's, still not theirs
      {S_IFDIR | 00755, 0, 0, true},           // /var/run -> /run
      {S_IFDIR | 00755, other, other, false},  // in its owner's folder: may lead to mine
      {S_IFDIR | 00755, 0, other, false},      // another's link in root's folder
      {S_IFDIR | 01770, 0, other, false},      // sticky, not writable by anyone
  };
  for (const auto& c : cases) {
    // An empty text means the link may be followed; otherwise it is the reason for refusing.
    const std::string refused = RefusedLink(Status(c.folder_mode, c.folder_owner),
                                            Status(S_IFLNK | 0777, c.link_owner), "l");
    EXPECT_EQ(refused.empty(), c.followed)
        << std::oct << c.folder_mode << std::dec << " " << c.folder_owner << " " << c.link_owner
        << ": " << refused;
  }
}

// The caller's and root's folders are accepted, others are not. The exception is root's folder in
// a shared parent that belongs to another user, refused unless the caller is root and so the
// folder's owner.
TEST(RefusedFolder, RefusesAnotherUsersFolderAndAStrangersFolderInASharedOne) {
  const uid_t me = geteuid();
  const uid_t other = me == 1234 ? 4321 : 1234;
  const uid_t owner = me == 777 ? 778 : 777;
  const struct {
    mode_t parent_mode;
    uid_t parent_owner;
    uid_t folder_owner;
    bool refused;
  } cases[] = {
      {S_IFDIR | 01777, 0, me, false},       // my folder in /tmp
      {S_IFDIR | 01777, 0, 0, false},        // root's folder in /tmp
      {S_IFDIR | 01777, 0, other, true},     // made first by another user
      {S_IFDIR | 00755, me, other, true},    // another's, even in my folder
      {S_IFDIR | 00755, other, 0, false},    // root's
      {S_IFDIR | 01777, owner, 0, me != 0},  // root's, in a shared folder of another
  };
  for (const auto& c : cases) {
    const std::string refused = RefusedFolder(Status(c.parent_mode, c.parent_owner),
                                              Status(S_IFDIR | 0755, c.folder_owner), "d");
    // The sense is the reverse of the link table: here the column says refused, so a text is
    // expected where it is true.
    EXPECT_EQ(!refused.empty(), c.refused)
        << c.parent_owner << " " << c.folder_owner << ": " << refused;
  }
}

TEST(OutputFolder, MakesMissingFoldersRelativeToTheirParentsAndRefusesLinksBelowIt) {
  ScratchDir dir;
  std::string error;
  // None of out, a and b exists yet; all three are made, and the slash at the end makes no
  // difference.
  FolderRef out = OpenOutputFolder(dir / "out/a/b/", &error);
  ASSERT_NE(out, nullptr) << error;
  EXPECT_TRUE(SameFile(out->status(), StatOf(dir / "out/a/b")));
  FolderRef again = OpenOutputFolder(dir / "out", &error);
  ASSERT_NE(again, nullptr) << error;
  // The third argument is the name that messages use for the starting folder, as the refusal of
  // out/link below shows.
  FolderRef below = OpenBelow(again, "x/y", "out", &error);
  ASSERT_NE(below, nullptr) << error;
  EXPECT_TRUE(SameFile(below->status(), StatOf(dir / "out/x/y")));

  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
  // From out, the target ../elsewhere is an existing folder of the caller's. The refusal is
  // therefore for being a link, not for a missing target or a foreign owner.
  ASSERT_EQ(symlink("../elsewhere", (dir / "out/link").c_str()), 0);
  EXPECT_EQ(OpenBelow(again, "link/z", "out", &error), nullptr);
  // rfind from position 0 tests for a prefix; the rest names the owner, which depends on who runs
  // the test.
  EXPECT_EQ(error.rfind("refusing to write in 'out/link': it is a symbolic link, owned by ", 0), 0u)
      << error;
  // Followed as written, this would climb from out/x to the scratch folder and make z there,
  // outside the output folder.
  EXPECT_EQ(OpenBelow(again, "x/../../z", "out", &error), nullptr);
  EXPECT_FALSE(test::FileExists(dir / "elsewhere/z"));
  EXPECT_FALSE(test::FileExists(dir / "z"));
  // DIR itself may be the caller's own link.
  ASSERT_EQ(symlink("elsewhere", (dir / "mylink").c_str()), 0);
  FolderRef linked = OpenOutputFolder(dir / "mylink", &error);
  ASSERT_NE(linked, nullptr) << error;
  EXPECT_TRUE(SameFile(linked->status(), StatOf(dir / "elsewhere")));
  WriteFile(dir / "file", "x");
  // A file in the place of a parent folder is an error and is not replaced.
  EXPECT_EQ(OpenOutputFolder(dir / "file/sub", &error), nullptr);
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
}

TEST(OutputFolder, RefusesAFolderOrLinkAnotherUserMadeFirstNamingTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no folder of another user can be made";
  ScratchDir dir;
  // Makes the scratch folder shared, so the link planted below falls under the rule for shared
  // folders.
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string uid = std::to_string(Nobody());
  ASSERT_EQ(mkdir((dir / "restore").c_str(), 0777), 0);
  ASSERT_EQ(chown((dir / "restore").c_str(), Nobody(), Nobody()), 0);
  std::string error;
  // Mode 0777 would let the caller write here; it is the owner that decides, since the owner could
  // change or swap what is put inside.
  EXPECT_EQ(OpenOutputFolder(dir / "restore", &error), nullptr);
  EXPECT_EQ(error, "refusing to write in '" + dir / "restore" +
                       "': it is a folder owned by user 'nobody' (uid " + uid +
                       "), who is neither you nor root");
  EXPECT_EQ(OpenOutputFolder(dir / "restore/sub", &error), nullptr);
  // The refusal comes before anything is made in the other user's folder.
  EXPECT_FALSE(test::FileExists(dir / "restore/sub"));
  ASSERT_EQ(mkdir((dir / "mine").c_str(), 0700), 0);
  // The target is root's own private folder, so only the owner of the link can be the reason to
  // refuse.
  ASSERT_EQ(symlink("mine", (dir / "planted").c_str()), 0);
  ASSERT_EQ(lchown((dir / "planted").c_str(), Nobody(), Nobody()), 0);
  EXPECT_EQ(OpenOutputFolder(dir / "planted", &error), nullptr);
  EXPECT_NE(error.find("it is a link in a shared folder, owned by user 'nobody' (uid " + uid + ")"),
            std::string::npos)
      << error;
  // Below DIR, another user's folder is refused as well.
  ASSERT_EQ(mkdir((dir / "mine/theirs").c_str(), 0777), 0);
  ASSERT_EQ(chown((dir / "mine/theirs").c_str(), Nobody(), Nobody()), 0);
  FolderRef mine = OpenOutputFolder(dir / "mine", &error);
  ASSERT_NE(mine, nullptr) << error;
  // The starting folder is accepted, but the check is made again for the parts below it. The
  // message gives the path from the label, mine/theirs, and not the full one.
  EXPECT_EQ(OpenBelow(mine, "theirs/x", "mine", &error), nullptr);
  EXPECT_EQ(error,
            "refusing to write in 'mine/theirs': it is a folder owned by user 'nobody' (uid " +
                uid + "), who is neither you nor root");
}

}  // namespace
}  // namespace quorvel::cli
