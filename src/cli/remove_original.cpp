/*
 * Deletes a source file once its output is in place, and keeps it when the entry no longer matches
 * what was read. ReadStatusOf takes down identity, size and times; CompareEntry later sets a fresh
 * look at the entry against them, and StillWhatWasRead turns the verdict into a message.
 * RemoveOriginal runs its checks in order, and the first that fails keeps the file after one
 * Complain line.
 */
#include "remove_original.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "report.h"

namespace quorvel::cli {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

namespace {

// Whether the original's entry is still the file that was read; says why
// not (`source`: its quoted name) when it is not.
bool StillWhatWasRead(const Original& original, const std::string& source) {
  // Stays 0 unless the entry cannot be looked at; only the Gone and Unknown cases read it.
  int error = 0;
  switch (CompareEntry(original.entry.folder->fd(), original.entry.name, original.read, &error)) {
    case EntryChange::Same:
      return true;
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
  // Reached only by a value that is none of the enumerators: the file is kept.
  return false;
}

}  // namespace

ReadStatus ReadStatusOf(const struct stat& status) {
  ReadStatus read;
  read.device = static_cast<std::uint64_t>(status.st_dev);
  read.inode = static_cast<std::uint64_t>(status.st_ino);
  read.size = static_cast<std::uint64_t>(status.st_size);
  read.modified = status.st_mtim;
  // Kept beside the modification time because a program can set that one back, while doing so
  // moves the change time.
  read.changed = status.st_ctim;
  return read;
}

EntryChange CompareEntry(int folder, const std::string& name, const ReadStatus& read, int* error) {
  struct stat now;
  if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
    return errno == ENOENT ? EntryChange::Gone : EntryChange::Unknown;
  }
  // Tested before the inode: a link has an inode of its own and would otherwise be reported as
  // NotRegular.
  if (S_ISLNK(now.st_mode)) return EntryChange::Link;
  if (static_cast<std::uint64_t>(now.st_dev) != read.device ||
      static_cast<std::uint64_t>(now.st_ino) != read.inode) {
    // Read as inode 12 and now inode 15: a regular file there is Replaced, a folder NotRegular.
    return S_ISREG(now.st_mode) ? EntryChange::Replaced : EntryChange::NotRegular;
  }
  if (!S_ISREG(now.st_mode)) return EntryChange::NotRegular;
  // A file of 100 bytes rewritten with 100 others, its modification time put back, still differs
  // in its change time and is Modified.
  if (static_cast<std::uint64_t>(now.st_size) != read.size ||
      !SameTime(now.st_mtim, read.modified) || !SameTime(now.st_ctim, read.changed)) {
    return EntryChange::Modified;
  }
  return EntryChange::Same;
}

bool RemoveOriginal(const Original& original, const OutputDurability& output,
                    std::span<const platform::FileIdentity> protected_files) {
  const std::string source = QuotedName(original.path);
  // 1. The output and its name, durable.
  if (output.folder_error != 0) {
    Complain("not removing %s: the folder of %s could not be flushed to disk: %s", source.c_str(),
             QuotedName(output.path).c_str(), Reason(output.folder_error));
    return false;
  }
  // 2. Still the file that was read, as it was named.
  if (original.through_link) {
    Complain("not removing %s: it is a symbolic link", source.c_str());
    return false;
  }
  const ReadStatus& read = original.read;
  // Matched by device and inode, not by name, so a key file named through another hard link is
  // still recognised.
  if (std::find(protected_files.begin(), protected_files.end(),
                platform::FileIdentity{read.device, read.inode}) != protected_files.end()) {
    Complain("not removing %s: it is the key file", source.c_str());
    return false;
  }
  // Looked at last, just before the removal, so that little time passes between the two.
  if (!StillWhatWasRead(original, source)) return false;
  // 3. Removed, and the removal made durable where it can be.
  const Folder& folder = *original.entry.folder;
  if (unlinkat(folder.fd(), original.entry.name.c_str(), 0) != 0) {
    Complain("cannot remove %s: %s", source.c_str(), Reason(errno));
    return false;
  }
  if (folder.readable()) fsync(folder.fd());
  return true;
}

}  // namespace quorvel::cli
