#include "remove_original.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "report.h"

namespace quorvel::cli {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ReadStatus ReadStatusOf(const struct stat& status) {
  ReadStatus read;
  read.device = static_cast<std::uint64_t>(status.st_dev);
  read.inode = static_cast<std::uint64_t>(status.st_ino);
  read.size = static_cast<std::uint64_t>(status.st_size);
  read.modified = status.st_mtim;
  read.changed = status.st_ctim;
  return read;
}

EntryChange CompareEntry(int folder, const std::string& name, const ReadStatus& read, int* error) {
  struct stat now;
  if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
    return errno == ENOENT ? EntryChange::Gone : EntryChange::Unknown;
  }
  if (S_ISLNK(now.st_mode)) return EntryChange::Link;
  if (static_cast<std::uint64_t>(now.st_dev) != read.device ||
      static_cast<std::uint64_t>(now.st_ino) != read.inode) {
    return S_ISREG(now.st_mode) ? EntryChange::Replaced : EntryChange::NotRegular;
  }
  if (!S_ISREG(now.st_mode)) return EntryChange::NotRegular;
  if (static_cast<std::uint64_t>(now.st_size) != read.size ||
      !SameTime(now.st_mtim, read.modified) || !SameTime(now.st_ctim, read.changed)) {
    return EntryChange::Modified;
  }
  return EntryChange::Same;
}

bool RemoveOriginalDurably(const RemovalPlace& place, const ReadStatus& read,
                           std::span<const platform::FileIdentity> protected_files,
                           const Durability& durability) {
  int (*const sync)(int) = durability.sync != nullptr ? durability.sync : fsync;
  const std::string source = QuotedName(place.source_path);
  // 1. The output and its name, durable.
  // Opened to be flushed, never truncated: for reading, or for writing when
  // its mode lets its owner only write it.
  constexpr int kFlags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int output = openat(place.output_folder->fd(), place.output_name.c_str(), O_RDONLY | kFlags);
  if (output < 0 && errno == EACCES) {
    output = openat(place.output_folder->fd(), place.output_name.c_str(), O_WRONLY | kFlags);
  }
  if (output < 0 || sync(output) != 0) {
    const int error = errno;
    if (output >= 0) close(output);
    Complain("not removing %s: the output %s could not be flushed to disk: %s", source.c_str(),
             QuotedName(place.output_path).c_str(), Reason(error));
    return false;
  }
  close(output);
  if (!place.output_folder->readable() || sync(place.output_folder->fd()) != 0) {
    const int error = place.output_folder->readable() ? errno : EACCES;
    Complain("not removing %s: the folder of %s could not be flushed to disk: %s", source.c_str(),
             QuotedName(place.output_path).c_str(), Reason(error));
    return false;
  }
  // 2. Still the file that was read.
  if (std::find(protected_files.begin(), protected_files.end(),
                platform::FileIdentity{read.device, read.inode}) != protected_files.end()) {
    Complain("not removing %s: it is the key file", source.c_str());
    return false;
  }
  int error = 0;
  switch (CompareEntry(place.source_folder->fd(), place.source_name, read, &error)) {
    case EntryChange::Same:
      break;
    case EntryChange::Gone:
    case EntryChange::Unknown:
      Complain("cannot remove %s: %s", source.c_str(), Reason(error));
      return false;
    case EntryChange::Link:
      Complain("not removing %s: it is a symbolic link", source.c_str());
      return false;
    case EntryChange::NotRegular:
      Complain("not removing %s: it is no longer a regular file", source.c_str());
      return false;
    case EntryChange::Replaced:
      Complain("not removing %s: it was replaced by another file since it was read",
               source.c_str());
      return false;
    case EntryChange::Modified:
      Complain("not removing %s: it changed since it was read (size or times differ)",
               source.c_str());
      return false;
  }
  // 3. Removed, and the removal made durable where it can be.
  if (unlinkat(place.source_folder->fd(), place.source_name.c_str(), 0) != 0) {
    Complain("cannot remove %s: %s", source.c_str(), Reason(errno));
    return false;
  }
  if (place.source_folder->readable()) sync(place.source_folder->fd());
  return true;
}

bool RemoveOriginal(const RunContext& run, const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    Complain("cannot remove %s: %s", QuotedName(path).c_str(), Reason(errno));
    return false;
  }
  const platform::FileIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino)};
  if (!S_ISREG(status.st_mode) || identity == run.key_identity) {
    Complain("not removing %s: it is %s", QuotedName(path).c_str(),
             S_ISREG(status.st_mode) ? "the key file" : "no longer a regular file");
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    Complain("cannot remove %s: %s", QuotedName(path).c_str(), Reason(errno));
    return false;
  }
  return true;
}

}  // namespace quorvel::cli
