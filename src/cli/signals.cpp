#include "signals.h"

#include <atomic>
#include <cstring>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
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

sigset_t CleanupSignals() { return CleanupSignalSet(); }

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
