#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::cli {
namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a new file `prefix` + six random letters in `directory`, mode
// 0600; returns its descriptor and fills *name, or -1 with errno set.
int CreateTemporary(int directory, const std::string& prefix, std::string* name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Random bytes for several names at a time, each thread its own: one
  // system call for many files of a run.
  thread_local unsigned char random[16 * 6];
  thread_local std::size_t used = sizeof random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (used == sizeof random) {
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
      used = 0;
    }
    *name = prefix;
    for (std::size_t i = 0; i < 6; ++i) *name += kLetters[random[used + i] % (sizeof kLetters - 1)];
    used += 6;
    const int fd =
        openat(directory, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Moves the finished temporary file to the destination, both in `dir`.
int RenameIntoPlace(int dir, const char* from, const char* to, bool replace) {
  if (replace) return renameat(dir, from, dir, to) == 0 ? 0 : errno;
  if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a hard link fails on
  // an existing name the same way.
  if (linkat(dir, from, dir, to, 0) == 0) {
    unlinkat(dir, from, 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // No hard links either: check, then rename (not atomic, the best left).
  struct stat existing;
  if (fstatat(dir, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

// The umask, read from /proc/self/status ("Umask:\t0022"), else by setting
// it and setting it back (only ever before threads start).
mode_t ReadUmask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

mode_t NewFileMode() {
  static const mode_t mask = ReadUmask();
  return 0666 & ~mask;
}

AtomicOutput::~AtomicOutput() { Discard(); }

void AtomicOutput::Disarm() {
  if (slot_ < 0) return;
  DisarmCleanupSlot(slot_);
  UnlockCleanupSlot(slot_);
  GiveBackCleanupSlot(slot_);
  slot_ = -1;
}

bool AtomicOutput::Open(const std::string& destination) {
  const std::string directory_name = DirectoryOf(destination);
  const int directory = open(directory_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  struct stat status;
  if (fstat(directory, &status) != 0) {
    const int error = errno;
    close(directory);
    errno = error;
    return false;
  }
  return Open(std::make_shared<const Folder>(directory, status, directory_name),
              BaseOf(destination));
}

bool AtomicOutput::Open(FolderRef folder, const std::string& name) {
  Discard();
  std::string shortened = name;
  if (shortened.size() > 100) shortened.resize(100);  // keep the name within NAME_MAX
  const std::string prefix = ".quorvel-" + shortened + "-";
  const int slot = TakeCleanupSlot();
  if (slot < 0) {
    errno = EMFILE;
    return false;
  }
  SignalsBlocked blocked;
  // The file is made and its slot armed under the slot's lock: a signal on
  // another thread sees either no file or the armed slot.
  LockCleanupSlot(slot);
  std::string temporary;
  const int fd = CreateTemporary(folder->fd(), prefix, &temporary);
  if (fd >= 0) ArmCleanupSlot(slot, folder->fd(), temporary.c_str());
  UnlockCleanupSlot(slot);
  if (fd < 0) {
    const int error = errno;
    GiveBackCleanupSlot(slot);
    errno = error;
    return false;
  }
  slot_ = slot;
  folder_ = std::move(folder);
  base_ = name;
  temporary_name_ = std::move(temporary);
  fd_ = fd;
  return true;
}

int AtomicOutput::CloseFile() {
  int error = 0;
  if (fd_ >= 0) {
    if (close(fd_) != 0) error = errno;
    fd_ = -1;
  }
  return error;
}

CommitResult AtomicOutput::Commit(bool replace, const SourceAttributes& attributes,
                                  const Keep& keep) {
  CommitResult result;
  if (fd_ >= 0) {
    ApplyOutcome applied = ApplyAttributes(fd_, attributes, keep);
    result.attribute_problems = std::move(applied.problems);
    if (applied.refused) {
      Discard();
      result.step = CommitStep::Attributes;
      return result;
    }
  }
  return SyncAndRename(replace, std::move(result));
}

CommitResult AtomicOutput::Commit(bool replace, mode_t mode) {
  CommitResult result;
  if (fd_ >= 0 && fchmod(fd_, mode) != 0) {
    result.step = CommitStep::Write;
    result.system_error = errno;
    Discard();
    return result;
  }
  return SyncAndRename(replace, std::move(result));
}

CommitResult AtomicOutput::SyncAndRename(bool replace, CommitResult result) {
  if (fd_ < 0) {
    result.step = CommitStep::Write;
    result.system_error = EBADF;
    return result;
  }
  int error = fsync(fd_) != 0 ? errno : 0;
  const int close_error = CloseFile();
  if (error == 0) error = close_error;
  if (error != 0) {
    Discard();
    result.step = CommitStep::Write;
    result.system_error = error;
    return result;
  }

  {
    SignalsBlocked blocked;
    LockCleanupSlot(slot_);
    error = RenameIntoPlace(directory(), temporary_name_.c_str(), base_.c_str(), replace);
    if (error == 0) {
      Disarm();
      temporary_name_.clear();
    } else {
      UnlockCleanupSlot(slot_);
    }
  }
  if (error != 0) {
    Discard();
    result.step = CommitStep::Rename;
    result.system_error = error;
    return result;
  }
  // The new name, durable: a folder opened only as a place (it may not be
  // read) cannot be flushed.
  if (!folder_->readable()) {
    result.folder_error = EACCES;
  } else if (fsync(directory()) != 0) {
    result.folder_error = errno;
  }
  Discard();  // lets the folder go
  return result;
}

CommitResult AtomicOutput::CommitThrough(const Finish& finish) {
  CommitResult result;
  if (fd_ < 0) {
    result.step = CommitStep::Write;
    result.system_error = EBADF;
    return result;
  }
  int error = 0;
  {
    SignalsBlocked blocked;
    LockCleanupSlot(slot_);
    error = finish(fd_, directory(), temporary_name_.c_str(), base_.c_str());
    if (error == 0) {
      Disarm();
      temporary_name_.clear();
    } else {
      UnlockCleanupSlot(slot_);
    }
  }
  if (error != 0) {
    result.step = CommitStep::Rename;
    result.system_error = error;
  }
  Discard();  // closes the file and lets the folder go (and removes a file left)
  return result;
}

void AtomicOutput::Discard() {
  if (fd_ < 0 && temporary_name_.empty() && slot_ < 0) {
    // Nothing a signal could race with (committed, or never opened): no
    // signal mask to change.
    folder_.reset();
    return;
  }
  SignalsBlocked blocked;
  CloseFile();
  if (slot_ >= 0) LockCleanupSlot(slot_);
  if (!temporary_name_.empty()) {
    unlinkat(directory(), temporary_name_.c_str(), 0);
    temporary_name_.clear();
  }
  Disarm();
  folder_.reset();
}

}  // namespace quorvel::cli
