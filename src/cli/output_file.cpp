#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::tool {
namespace {

// The temporary files a fatal signal must remove: names in open
// directories, one slot for each AtomicOutput open. Any thread may take a
// signal while another creates, renames or removes its file, so the slots
// change only under `slots_busy`, a lock the handler takes too (spinning:
// the thread that holds it has the signals blocked and lets it go after one
// or two system calls). The handler never lets it go: the process ends.
struct CleanupSlot {
  bool armed = false;
  int directory = -1;
  char name[256] = {};
};
CleanupSlot cleanup_slots[kMaxOpenOutputs];
std::atomic<bool> slots_busy{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Set by the first handler to run; a second one, on another thread, waits
// for the first to end the process.
std::atomic<bool> cleaning_up{false};

// Held only for a few system calls. A waiter gives up its processor while
// it waits (sched_yield, a plain system call, is safe in a handler), so
// that the holder runs even where threads take turns on one processor, as
// under valgrind.
void LockSlots() {
  while (slots_busy.exchange(true, std::memory_order_acquire)) sched_yield();
}
void UnlockSlots() { slots_busy.store(false, std::memory_order_release); }

std::atomic<void (*)()> cleanup_hook{nullptr};

// The caught signals whose default action ends the process (the real-time
// ones are added where the set is built). Synchronous faults (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) are left to their
// default action: after one, nothing in the process is to be trusted.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGPIPE, SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO};

sigset_t CleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCleanupSignals) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

extern "C" void RemoveTemporaryAndDie(int signal_number) {
  // Every cleanup signal is blocked in this thread (sa_mask); one on
  // another thread waits here while this one ends the process.
  if (cleaning_up.exchange(true)) {
    for (;;) pause();
  }
  if (void (*hook)() = cleanup_hook.load(); hook != nullptr) hook();
  LockSlots();
  for (CleanupSlot& slot : cleanup_slots) {
    if (slot.armed) unlinkat(slot.directory, slot.name, 0);
    slot.armed = false;
  }
  // The default action, then the signal again: it stays pending until it
  // is unblocked below and ends the process, so the exit status says which
  // signal it was.
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);  // not reached
}

// Blocks the cleanup signals for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    const sigset_t set = CleanupSignalSet();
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

// Creates a new file `prefix` + six random letters in `directory`, mode
// 0600; returns its descriptor and fills *name, or -1 with errno set.
int CreateTemporary(int directory, const std::string& prefix, std::string* name) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return -1;
    }
    *name = prefix;
    for (unsigned char r : random) *name += kLetters[r % (sizeof kLetters - 1)];
    const int fd = openat(directory, name->c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTemporaryAndDie;
  action.sa_flags = 0;  // no SA_NODEFER, no SA_RESETHAND: the handler resets
  action.sa_mask = CleanupSignalSet();
  auto install = [&action](int s) {
    struct sigaction old;
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(s, &action, nullptr);
  };
  for (int s : kCleanupSignals) install(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install(s);
  signal(SIGXFSZ, SIG_IGN);
}

std::thread StartThreadWithoutSignals(std::function<void()> body) {
  sigset_t set = CleanupSignalSet();
  sigdelset(&set, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return thread;
}

void SetSignalCleanupHook(void (*hook)()) { cleanup_hook.store(hook); }

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

AtomicOutput::~AtomicOutput() { Discard(); }

void AtomicOutput::Disarm() {
  if (slot_ == nullptr) return;
  static_cast<CleanupSlot*>(slot_)->armed = false;
  slot_ = nullptr;
}

bool AtomicOutput::Open(const std::string& destination) {
  Discard();
  std::string base = BaseOf(destination);
  std::string shortened = base;
  if (shortened.size() > 100) shortened.resize(100);  // keep the name within NAME_MAX
  const std::string prefix = ".quorvel-" + shortened + "-";
  const std::string directory_name = DirectoryOf(destination);

  const int directory = open(directory_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  SignalsBlocked blocked;
  // The file is made and its slot armed under the lock: a signal on another
  // thread sees either no file or the armed slot.
  LockSlots();
  CleanupSlot* slot = nullptr;
  for (CleanupSlot& candidate : cleanup_slots) {
    if (!candidate.armed) {
      slot = &candidate;
      break;
    }
  }
  std::string name;
  const int fd = slot == nullptr ? -1 : CreateTemporary(directory, prefix, &name);
  if (fd >= 0) {
    std::memcpy(slot->name, name.c_str(), name.size() + 1);
    slot->directory = directory;
    slot->armed = true;
  }
  UnlockSlots();
  if (fd < 0) {
    const int error = slot == nullptr ? EMFILE : errno;
    close(directory);
    errno = error;
    return false;
  }
  slot_ = slot;
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    LockSlots();
    unlinkat(directory, name.c_str(), 0);
    Disarm();
    UnlockSlots();
    close(directory);
    errno = error;
    return false;
  }
  directory_ = directory;
  base_ = std::move(base);
  temporary_name_ = std::move(name);
  temporary_path_ = directory_name + "/" + temporary_name_;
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
    LockSlots();
    error = RenameIntoPlace(directory_, temporary_name_.c_str(), base_.c_str(), replace);
    if (error == 0) {
      Disarm();
      temporary_name_.clear();
      temporary_path_.clear();
    }
    UnlockSlots();
  }
  if (error != 0) {
    Discard();
    result.step = CommitStep::Rename;
    result.system_error = error;
    return result;
  }
  fsync(directory_);  // durability of the new name; its failure changes nothing we report
  Discard();          // closes the directory
  return result;
}

void AtomicOutput::Discard() {
  SignalsBlocked blocked;
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  LockSlots();
  if (!temporary_name_.empty()) {
    unlinkat(directory_, temporary_name_.c_str(), 0);
    temporary_name_.clear();
    temporary_path_.clear();
  }
  Disarm();
  UnlockSlots();
  if (directory_ >= 0) {
    close(directory_);
    directory_ = -1;
  }
}

}  // namespace quorvel::tool
