// A small file system of its own for the tests of a full or read-only
// destination: a tmpfs mounted on a new folder (root only, Linux).
#ifndef QUORVEL_TESTS_SUPPORT_SMALL_TMPFS_H
#define QUORVEL_TESTS_SUPPORT_SMALL_TMPFS_H

#include <string>

namespace quorvel::test {

// Mounted by Mount, detached when the object goes away or at Unmount.
class SmallTmpfs {
 public:
  SmallTmpfs() = default;
  ~SmallTmpfs() { Unmount(); }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Makes the folder `path` (a failure fails the test) and mounts on it a
  // tmpfs with `options` ("size=128k,mode=0755") and `flags` besides nosuid
  // and nodev (MS_RDONLY). Returns "" when it is mounted, else the reason it
  // is not (the error's text): a test skips then.
  std::string Mount(const std::string& path, const char* options, unsigned long flags = 0);
  void Unmount();

 private:
  std::string path_;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_SMALL_TMPFS_H
