/*
 * Starts threads that inherit a temporarily widened signal mask, and keeps one mutex-guarded
 * record of a thread shortfall until it is taken.
 */
#include "threads.h"

#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <system_error>

#include "signals.h"

namespace quorvel::cli {

std::optional<std::thread> StartThreadWithoutSignals(std::function<void()> body) {
  sigset_t set = CleanupSignals();
  sigdelset(&set, SIGPIPE);
  sigset_t saved;
  // A new thread inherits its creator's mask, so blocking before the start leaves it no moment to
  // take one of these signals.
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  std::optional<std::thread> thread;
  try {
    thread.emplace(std::move(body));
  } catch (const std::system_error&) {
    // EAGAIN: the process limit (ulimit -u) or no memory for its stack.
  } catch (const std::bad_alloc&) {
  }
  // Reached after a caught failure too, so the caller gets its own mask back either way.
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
  // Once (3, 8) is noted, a later (1, 4) is dropped until a take clears the flag.
  if (shortfall_noted) return;
  shortfall_noted = true;
  shortfall_started = started;
  shortfall_asked = asked;
}

bool TakeThreadShortfall(unsigned* started, unsigned* asked) {
  std::lock_guard<std::mutex> lock(shortfall_lock);
  // Neither output is written in this case.
  if (!shortfall_noted) return false;
  shortfall_noted = false;
  *started = shortfall_started;
  *asked = shortfall_asked;
  return true;
}

}  // namespace quorvel::cli
