/*
 * Mounts a tmpfs on a new folder and remembers its path once the mount has succeeded, so that
 * Unmount, which the destructor also runs, detaches just what Mount attached.
 */
#include "support/small_tmpfs.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace quorvel::test {

std::string SmallTmpfs::Mount(const std::string& path, const char* options, unsigned long flags) {
  Unmount();
  if (mkdir(path.c_str(), 0755) != 0) {
    // Saved first, because building the failure message may change errno.
    const int error = errno;
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(error);
    return std::strerror(error);
  }
  if (mount("tmpfs", path.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options) != 0) {
    return std::strerror(errno);
  }
  path_ = path;
  return "";
}

void SmallTmpfs::Unmount() {
  if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
  path_.clear();
}

}  // namespace quorvel::test
