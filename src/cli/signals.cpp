#include "signals.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace quorvel::cli {
namespace {

// The temporary files a fatal signal must remove (signals.h). The handler
// never lets a slot's lock go: the process ends.
struct CleanupSlot {
  // The slot's lock: 0 free, 1 held, 2 held and perhaps waited for (a
  // futex).
  std::atomic<int> lock{0};
  std::atomic<bool> taken{false};  // by a thread for an output of its own
  bool armed = false;              // under the lock
  int directory = -1;
  char name[256] = {};
};
CleanupSlot cleanup_slots[kCleanupSlots];
static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int));
static_assert(std::atomic<bool>::is_always_lock_free);

int* LockWord(CleanupSlot& slot) { return reinterpret_cast<int*>(&slot.lock); }
// Set by the first handler to run; a second one, on another thread, waits
// for the first to end the process.
std::atomic<bool> cleaning_up{false};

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
  // Slot by slot: one whose lock another thread holds is free again after
  // a system call or two of that thread, which has the signals blocked.
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    LockCleanupSlot(static_cast<int>(i));
    CleanupSlot& slot = cleanup_slots[i];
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

void SetSignalCleanupHook(void (*hook)()) { cleanup_hook.store(hook); }

std::optional<std::thread> StartThreadWithoutSignals(std::function<void()> body) {
  sigset_t set = CleanupSignalSet();
  sigdelset(&set, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  std::optional<std::thread> thread;
  try {
    thread.emplace(std::move(body));
  } catch (const std::system_error&) {
    // EAGAIN: the process limit (ulimit -u) or no memory for its stack.
  } catch (const std::bad_alloc&) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return thread;
}

namespace {
std::mutex shortfall_lock;
bool shortfall_noted = false;  // under shortfall_lock
unsigned shortfall_started = 0;
unsigned shortfall_asked = 0;
}  // namespace

void NoteThreadShortfall(unsigned started, unsigned asked) {
  std::lock_guard<std::mutex> lock(shortfall_lock);
  if (shortfall_noted) return;
  shortfall_noted = true;
  shortfall_started = started;
  shortfall_asked = asked;
}

bool TakeThreadShortfall(unsigned* started, unsigned* asked) {
  std::lock_guard<std::mutex> lock(shortfall_lock);
  if (!shortfall_noted) return false;
  shortfall_noted = false;
  *started = shortfall_started;
  *asked = shortfall_asked;
  return true;
}

unsigned ThreadsTheAddressSpaceHolds(unsigned wanted) {
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  // The address space in use now (VmSize, in KiB).
  unsigned long long used_kib = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr &&
           std::sscanf(line, "VmSize: %llu", &used_kib) != 1) {
    }
    std::fclose(status);
  }
  const unsigned long long used = used_kib * 1024;
  if (used == 0 || used >= space.rlim_cur) return 1;
  // A thread's stack as threads get it, and a little for its guard and
  // what it allocates.
  std::size_t stack = 8 * 1024 * 1024;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }
  const unsigned long long each = stack + 64 * 1024;
  const unsigned long long room = (space.rlim_cur - used) / 2 / each;
  // The calling thread needs no new stack.
  return static_cast<unsigned>(std::clamp<unsigned long long>(room + 1, 1, wanted));
}

void KeepOutOfCoreDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

SignalsBlocked::SignalsBlocked() {
  const sigset_t set = CleanupSignalSet();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalsBlocked::~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

// A waiter sleeps in the kernel (futex, a plain system call and safe in a
// handler) until the holder lets the lock go; the holder wakes a waiter
// only when one may be there, so the lock costs no system call while no
// one else wants it, which is always but for the handler.
void LockCleanupSlot(int index) {
  CleanupSlot& slot = cleanup_slots[index];
  int seen = 0;
  if (slot.lock.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
  if (seen != 2) seen = slot.lock.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    syscall(SYS_futex, LockWord(slot), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    seen = slot.lock.exchange(2, std::memory_order_acquire);
  }
}

void UnlockCleanupSlot(int index) {
  CleanupSlot& slot = cleanup_slots[index];
  if (slot.lock.exchange(0, std::memory_order_release) == 2) {
    syscall(SYS_futex, LockWord(slot), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

int TakeCleanupSlot() {
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    bool taken = false;
    if (cleanup_slots[i].taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void GiveBackCleanupSlot(int slot) {
  cleanup_slots[slot].taken.store(false, std::memory_order_release);
}

void ArmCleanupSlot(int slot, int directory, const char* name) {
  CleanupSlot& armed = cleanup_slots[slot];
  std::memcpy(armed.name, name, std::strlen(name) + 1);
  armed.directory = directory;
  armed.armed = true;
}

void DisarmCleanupSlot(int slot) { cleanup_slots[slot].armed = false; }

}  // namespace quorvel::cli
