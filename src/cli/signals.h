// The command's signals: removing the temporary files of open outputs
// (output_file.h) when a signal ends the process, the set of those
// signals that the command's threads start with blocked (threads.h), and
// keeping the process out of core dumps, which a fatal signal would
// otherwise write.
#ifndef QUORVEL_CLI_SIGNALS_H
#define QUORVEL_CLI_SIGNALS_H

#include <csignal>
#include <cstddef>

namespace quorvel::cli {

// Installs the handlers that remove the temporary file of every open
// AtomicOutput and then end the process by the same signal, with the
// default action, for every signal whose default action ends the process
// and can be caught (the asynchronous ones: SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGIO and the real-time signals). While one handler runs all of them are
// blocked, so a second signal cannot cut the clean-up short. A signal the
// process was started ignoring stays ignored. SIGXFSZ is ignored: a write
// past the file size limit fails with EFBIG like any other write failure.
// Call once, early; a program may do this, a library never.
void InstallSignalCleanup();

// A function the handler calls first, before it removes the temporary files
// and ends the process (say, to erase a progress line). It must be
// async-signal-safe. nullptr removes it.
void SetSignalCleanupHook(void (*hook)());

// The cleanup signals: every one InstallSignalCleanup catches.
sigset_t CleanupSignals();

// Makes the process not dumpable for the rest of its life: no core file
// and no other user's debugger sees the key or the plain text it holds.
// Call before the key is read; a program may do this, a library never.
void KeepOutOfCoreDumps();

// Blocks the cleanup signals in the calling thread for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The temporary files a cleanup signal removes: a name in an open
// directory for each armed slot. Any thread may take a signal while another
// creates, renames or removes its file, so a slot changes only under its
// own lock, which the handler takes too, slot by slot (a waiter sleeps
// until it is free: the thread that holds it has the signals blocked,
// SignalsBlocked, and lets it go after one or two system calls). Create,
// rename or remove an armed file under its slot's lock as well, so that a
// signal sees either no file or its armed slot. Threads with slots of their
// own never wait for each other.
inline constexpr std::size_t kCleanupSlots = 256;
// Takes a slot no one else holds for the caller (not armed), or -1 when all
// are taken.
int TakeCleanupSlot();
// Gives back a slot taken with TakeCleanupSlot, disarmed.
void GiveBackCleanupSlot(int slot);
void LockCleanupSlot(int slot);
void UnlockCleanupSlot(int slot);
// Under the slot's lock: arms `slot` for the file `name` (shorter than 256
// bytes) in `directory`.
void ArmCleanupSlot(int slot, int directory, const char* name);
// Under the slot's lock: the file of `slot` is no longer removed.
void DisarmCleanupSlot(int slot);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_SIGNALS_H
