// Keeping a source's attributes on the finished temporary file: permission
// bits without set-id or sticky, times to the nanosecond, owner and group,
// extended attributes and ACLs; strict refusal and lenient warnings.
#include "file_attributes.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace quorvel::cli {
namespace {

// Fixture that makes one source and one destination per pass in a folder of the test's own. The
// helpers return raw descriptors that the test body closes, and they check with EXPECT because
// ASSERT cannot be used in a function that returns a value.
class FileAttributes : public ::testing::Test {
 protected:
  // A file `name` with some content and `mode`, open for reading.
  int MakeSource(const std::string& name, mode_t mode) {
    const std::string path = scratch_ / name;
    test::WriteFileText(path, "source bytes");
    // The mode is set after the content is written: a write by an ordinary user can clear set-id
    // bits, and chmod, unlike the mode given at creation, is not narrowed by the umask.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(descriptor, 0);
    return descriptor;
  }
  // A fresh 0600 temporary file with content, open for writing, as the
  // command makes one.
  int MakeDestination(const std::string& name) {
    const int descriptor =
        open((scratch_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(write(descriptor, "output", 6), 6);
    return descriptor;
  }
  // The word struct is needed: the function stat hides the type of the same name.
  static struct stat Status(int descriptor) {
    struct stat status {};
    EXPECT_EQ(fstat(descriptor, &status), 0);
    return status;
  }
  // Sets `name` on `descriptor`, or says why the file system will not.
  static bool TrySet(int descriptor, const char* name, const std::string& value, std::string* why) {
    // Zero flags create the attribute or replace it, whichever applies. A refusal is returned
    // rather than failed, so that a test can skip on a file system without these attributes.
    if (fsetxattr(descriptor, name, value.data(), value.size(), 0) == 0) return true;
    *why = std::string("the scratch file system refuses ") + name + ": " + std::strerror(errno);
    return false;
  }
  // A failed read gives a text with the reason instead of failing, so a missing attribute shows up
  // in the comparison's message. Values longer than 256 bytes come back as such an error too.
  static std::string Value(int descriptor, const char* name) {
    char buffer[256];
    const ssize_t got = fgetxattr(descriptor, name, buffer, sizeof buffer);
    // Built from the length, not as a C string, so values with zero bytes inside stay whole.
    return got < 0 ? "<none: " + std::string(std::strerror(errno)) + ">"
                   : std::string(buffer, static_cast<std::size_t>(got));
  }

  test::ScratchDir scratch_{"attributes"};
};

// The kept mode is the source's with the top three bits cleared: 04755 loses set-user-id and
// becomes 0755, 01777 loses sticky and becomes 0777.
TEST_F(FileAttributes, PermissionBitsWithoutSetIdAndTimesToTheNanosecond) {
  struct Case {
    mode_t source;
    mode_t kept;
  };
  for (const Case& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0444, 0444}, Case{04755, 0755},
                        Case{02750, 0750}, Case{01777, 0777}}) {
    SCOPED_TRACE(c.source);
    const int source = MakeSource("source", c.source);
    // The first entry is the access time and the second the modification time; they differ in
    // seconds and nanoseconds, so swapped or rounded times would show.
    const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(futimens(source, times), 0);
    // Taken after futimens, because the times to keep come from this status.
    const struct stat status = Status(source);
    SourceAttributes attributes;
    AttributeProblem problem;
    ASSERT_TRUE(CaptureAttributes(source, status, Keep{}, &attributes, &problem));

    const int destination = MakeDestination("destination");
    const ApplyOutcome outcome = ApplyAttributes(destination, attributes, Keep{});
    // The streamed part is evaluated only when the check fails, so problems[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(outcome.problems.empty()) << outcome.problems[0].Describe();
    const struct stat kept = Status(destination);
    // The mask 07777 takes in the set-id and sticky bits, so one that was carried over fails the
    // comparison.
    EXPECT_EQ(kept.st_mode & 07777, c.kept);
    EXPECT_EQ(kept.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(kept.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(kept.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(kept.st_mtim.tv_nsec, 987654321);
    close(source);
    close(destination);
    // Both names go before the next pass, where MakeDestination would fail on an existing file.
    unlink((scratch_ / "source").c_str());
    unlink((scratch_ / "destination").c_str());
  }
}

TEST_F(FileAttributes, OwnerAndGroupOnlyWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const int source = MakeSource("source", 0640);
  ASSERT_EQ(fchown(source, 12345, 23456), 0);
  SourceAttributes attributes;
  AttributeProblem problem;
  // Captured with a default Keep, yet the same attributes later serve to set the owner: whether
  // the owner is kept is decided when they are applied.
  ASSERT_TRUE(CaptureAttributes(source, Status(source), Keep{}, &attributes, &problem));

  const int plain = MakeDestination("not-asked");
  EXPECT_TRUE(ApplyAttributes(plain, attributes, Keep{}).problems.empty());
  // Made by root and left alone, so it still belongs to uid 0 although the captured owner is
  // 12345.
  EXPECT_EQ(Status(plain).st_uid, 0u);

  const int owned = MakeDestination("asked");
  Keep keep;
  keep.owner = true;
  EXPECT_TRUE(ApplyAttributes(owned, attributes, keep).problems.empty());
  EXPECT_EQ(Status(owned).st_uid, 12345u);
  EXPECT_EQ(Status(owned).st_gid, 23456u);
  // The owner changed before the mode: the bits are the source's.
  EXPECT_EQ(Status(owned).st_mode & 07777, 0640u);
  close(source);
  close(plain);
  close(owned);
}

// A user cannot give a file away: strict refuses naming the owner, and
// stops there (the mode stays 0600); lenient warns and keeps the rest.
TEST_F(FileAttributes, OwnerThatCannotBeKept) {
  // A folder anyone may write to, for the child that is not root.
  const std::string path = scratch_ / "open";
  ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so the bits are set again outright.
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  // Runs in a child because giving up root cannot be undone in this process. The child describes
  // what it saw in one string, and the parent does the checking.
  const test::ChildEnd end = test::RunInChild([&](int) -> std::string {
    // The order matters: once setuid has dropped root, the process may no longer change its
    // groups. When the test is not run as root, the child is already unable to give files away and
    // skips this.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      return "cannot become nobody";
    }
    // Filled in by hand with root as the owner, so that the child is certain to ask for something
    // it may not do.
    SourceAttributes attributes;
    attributes.permissions = 0644;
    attributes.owner = 0;
    attributes.group = 0;
    attributes.access = {1000000000, 0};
    attributes.modification = {1000000000, 0};
    std::string report;
    for (bool strict : {true, false}) {
      const std::string name = path + (strict ? "/strict" : "/lenient");
      const int destination = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (destination < 0) return "cannot make " + name;
      Keep keep;
      keep.owner = true;
      keep.strict = strict;
      const ApplyOutcome outcome = ApplyAttributes(destination, attributes, keep);
      struct stat status {};
      fstat(destination, &status);
      // The modes are printed in decimal here and in the expected text: 0600 reads as 384 and 0644
      // as 420.
      report += std::string(strict ? "strict" : "lenient") + ": refused " +
                (outcome.refused ? "yes" : "no") + ", " + std::to_string(outcome.problems.size()) +
                " problem(s)" +
                (outcome.problems.empty() ? ""
                                          : " first " + outcome.problems[0].Describe() + " errno " +
                                                std::to_string(outcome.problems[0].system_error)) +
                ", mode " + std::to_string(status.st_mode & 0777) + ", times kept " +
                (status.st_mtim.tv_sec == 1000000000 ? "yes" : "no") + "; ";
      close(destination);
    }
    return report;
  });
  ASSERT_TRUE(end.exited);
  const std::string eperm = std::to_string(EPERM);
  // Strict leaves the mode and times of the fresh file, which shows that the owner is tried before
  // them; lenient reports the same single problem and goes on to both.
  EXPECT_EQ(end.message, "strict: refused yes, 1 problem(s) first owner and group errno " + eperm +
                             ", mode " + std::to_string(0600) + ", times kept no; " +
                             "lenient: refused no, 1 problem(s) first owner and group errno " +
                             eperm + ", mode " + std::to_string(0644) + ", times kept yes; ");
}

// The destination starts with a stale value and a name the source lacks, so applying has to
// replace one, add one and remove one.
TEST_F(FileAttributes, ExtendedAttributesBecomeExactlyTheSourcesSet) {
  const int source = MakeSource("source", 0640);
  const int destination = MakeDestination("destination");
  std::string why;
  // The length is given because the value holds a zero byte; without it the string would end after
  // the first letter.
  const std::string binary("a\0b\xff", 4);
  if (!TrySet(source, "user.quorvel.plain", "one", &why) ||
      !TrySet(source, "user.quorvel.binary", binary, &why) ||
      !TrySet(destination, "user.quorvel.extra", "left from the folder", &why) ||
      !TrySet(destination, "user.quorvel.plain", "stale", &why)) {
    GTEST_SKIP() << why;
  }
  Keep keep;
  keep.extended = true;
  keep.strict = true;
  SourceAttributes attributes;
  AttributeProblem problem;
  ASSERT_TRUE(CaptureAttributes(source, Status(source), keep, &attributes, &problem))
      << problem.Describe();
  const ApplyOutcome outcome = ApplyAttributes(destination, attributes, keep);
  ASSERT_FALSE(outcome.refused) << outcome.problems[0].Describe();
  EXPECT_EQ(Value(destination, "user.quorvel.plain"), "one");
  EXPECT_EQ(Value(destination, "user.quorvel.binary"), binary);
  // A null buffer of size 0 only asks for the value's size; ENODATA below then tells a removed
  // name from some other failure.
  EXPECT_EQ(fgetxattr(destination, "user.quorvel.extra", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  close(source);
  close(destination);
}

// An access ACL (the xattr system.posix_acl_access, version 2: a header,
// then tag, permissions and id per entry, little-endian) giving user 12345
// read access comes over whole, and the mode's group bits stay the mask.
TEST_F(FileAttributes, AccessAclIsKept) {
  const int source = MakeSource("source", 0640);
  const int destination = MakeDestination("destination");
  std::string acl;
  auto put32 = [&](std::uint32_t v) {
    // Lowest byte first, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    // Tag in the low half, permissions in the high half: tag 0x02 with permission 4 gives
    // 0x00040002, stored as 02 00 04 00, and id 12345 follows as 39 30 00 00. With the header, the
    // five entries make 4 + 5 * 8 = 44 bytes.
    put32(tag | (std::uint32_t{perm} << 16));
    put32(id);
  };
  put32(2);
  entry(0x01, 6, 0xffffffff);  // owner rw
  entry(0x02, 4, 12345);       // user 12345 r
  entry(0x04, 4, 0xffffffff);  // owning group r
  entry(0x10, 4, 0xffffffff);  // mask r
  entry(0x20, 0, 0xffffffff);  // others none
  std::string why;
  if (!TrySet(source, "system.posix_acl_access", acl, &why)) GTEST_SKIP() << why;
  // Read back from the source, so the comparison is with what the file system stored and not with
  // the bytes put together here.
  const std::string set_acl = Value(source, "system.posix_acl_access");

  Keep keep;
  keep.extended = true;
  keep.strict = true;
  SourceAttributes attributes;
  AttributeProblem problem;
  ASSERT_TRUE(CaptureAttributes(source, Status(source), keep, &attributes, &problem));
  const ApplyOutcome outcome = ApplyAttributes(destination, attributes, keep);
  ASSERT_FALSE(outcome.refused) << outcome.problems[0].Describe();
  EXPECT_EQ(Value(destination, "system.posix_acl_access"), set_acl);
  // With an ACL present the group digit shows the mask, here 4. A mode set to anything else there
  // would change the mask, and with it what user 12345 may do.
  EXPECT_EQ(Status(destination).st_mode & 0777, 0640u);
  close(source);
  close(destination);
}

// An attribute no file system takes (a name in no namespace): strict
// refuses naming it before the mode and times; lenient warns, sets them.
TEST_F(FileAttributes, ExtendedAttributeThatCannotBeKept) {
  // Built by hand, since no source file could carry this attribute.
  SourceAttributes attributes;
  attributes.permissions = 0640;
  attributes.access = {1000000000, 0};
  attributes.modification = {1100000000, 0};
  attributes.has_extended = true;
  attributes.extended.push_back({"quorvel.nonamespace", "x"});
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    const int destination = MakeDestination(strict ? "strict" : "lenient");
    Keep keep;
    keep.extended = true;
    keep.strict = strict;
    const ApplyOutcome outcome = ApplyAttributes(destination, attributes, keep);
    EXPECT_EQ(outcome.refused, strict);
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].Describe(), "extended attribute 'quorvel.nonamespace'");
    // Only that there is an error code is checked; which one is left to the system.
    EXPECT_NE(outcome.problems[0].system_error, 0);
    const struct stat status = Status(destination);
    // 0600 is the mode MakeDestination gave the file, so strict has changed nothing by the time it
    // refuses.
    EXPECT_EQ(status.st_mode & 0777, strict ? 0600u : 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec == 1100000000, !strict);
    close(destination);
  }
}

}  // namespace
}  // namespace quorvel::cli
