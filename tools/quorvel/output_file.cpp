#include "output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "progress.h"

namespace quorvel::tool {
namespace {

// The temporary file a fatal signal must remove. The handler reads the path
// only while `armed` is set; both change only with the signals blocked.
char cleanup_path[4096];
volatile std::sig_atomic_t cleanup_armed = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void RemoveTemporaryAndDie(int signal_number) {
  if (cleanup_armed) unlink(cleanup_path);
  EraseProgressLineFromSignal();
  // SA_RESETHAND restored the default action and SA_NODEFER left the signal
  // unblocked, so this ends the process by that signal.
  raise(signal_number);
}

// Blocks the cleanup signals for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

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

// Moves the finished temporary file to the destination.
int RenameIntoPlace(const char* from, const char* to, bool replace) {
  if (replace) return rename(from, to) == 0 ? 0 : errno;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a hard link fails on
  // an existing name the same way.
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // No hard links either: check, then rename (not atomic, the best left).
  struct stat existing;
  if (lstat(to, &existing) == 0) return EEXIST;
  return rename(from, to) == 0 ? 0 : errno;
}

void SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // durability of the new name; its failure changes nothing we report
  close(fd);
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTemporaryAndDie;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) {
    struct sigaction old;
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

AtomicOutput::~AtomicOutput() { Discard(); }

bool AtomicOutput::Open(const std::string& destination) {
  Discard();
  std::string base = BaseOf(destination);
  if (base.size() > 100) base.resize(100);  // keep the name within NAME_MAX
  std::string pattern = DirectoryOf(destination) + "/.quorvel-" + base + "-XXXXXX";
  if (pattern.size() >= sizeof cleanup_path) {
    errno = ENAMETOOLONG;
    return false;
  }

  SignalsBlocked blocked;
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  std::memcpy(cleanup_path, pattern.c_str(), pattern.size() + 1);
  cleanup_armed = 1;
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    unlink(pattern.c_str());
    cleanup_armed = 0;
    errno = error;
    return false;
  }
  destination_ = destination;
  temporary_path_ = std::move(pattern);
  stream_ = stream;
  return true;
}

CommitResult AtomicOutput::Commit(bool replace, mode_t mode) {
  CommitResult result;
  if (stream_ == nullptr) {
    result.step = CommitStep::Write;
    result.system_error = EBADF;
    return result;
  }
  int error = 0;
  if (std::fflush(stream_) != 0) error = errno;
  const int fd = fileno(stream_);
  if (error == 0 && fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  const int close_status = std::fclose(stream_);
  stream_ = nullptr;
  if (error == 0 && close_status != 0) error = errno;
  if (error != 0) {
    Discard();
    result.step = CommitStep::Write;
    result.system_error = error;
    return result;
  }

  {
    SignalsBlocked blocked;
    error = RenameIntoPlace(temporary_path_.c_str(), destination_.c_str(), replace);
    if (error == 0) {
      cleanup_armed = 0;
      temporary_path_.clear();
    }
  }
  if (error != 0) {
    Discard();
    result.step = CommitStep::Rename;
    result.system_error = error;
    return result;
  }
  SyncDirectory(DirectoryOf(destination_));
  return result;
}

void AtomicOutput::Discard() {
  SignalsBlocked blocked;
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_path_.empty()) {
    unlink(temporary_path_.c_str());
    temporary_path_.clear();
  }
  cleanup_armed = 0;
}

}  // namespace quorvel::tool
