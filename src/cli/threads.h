// Starting the command's own threads, and the threads of a run that could
// not start. Every thread starts with the cleanup signals (signals.h)
// blocked, so those go to the thread that started the work, as they did
// when it was the only one; a thread the system cannot start is done
// without, never a failure of the run.
#ifndef QUORVEL_CLI_THREADS_H
#define QUORVEL_CLI_THREADS_H

#include <functional>
#include <optional>
#include <thread>

namespace quorvel::cli {

// Starts `body` on a new thread with the cleanup signals blocked in it, but
// SIGPIPE (a write to a closed pipe raises it in the writing thread). No
// thread when the system cannot start one (a limit on processes or on
// memory): the caller then does without it, never fails.
std::optional<std::thread> StartThreadWithoutSignals(std::function<void()> body);

// The threads of a run that could not start: a part that meets a shortfall
// notes how many of the threads it asked for started (the calling thread
// counted, so `started` >= 1), and the run, once its work is done, says so
// once (the first shortfall noted) unless it is quiet. Safe on any thread.
void NoteThreadShortfall(unsigned started, unsigned asked);
// The first shortfall noted, if any; it is then forgotten.
bool TakeThreadShortfall(unsigned* started, unsigned* asked);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_THREADS_H
