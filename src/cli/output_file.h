// Writing a destination file all at once: the data goes to a temporary file
// in the destination's directory, which is renamed over the destination
// only when everything was written and flushed to disk. The directory is
// opened once, at the start, and everything after (create, rename, remove)
// goes through that descriptor: a directory renamed or replaced by another
// during the work changes nothing. On failure, and when a signal whose
// default action ends the process arrives (kCleanupSignals), the temporary
// file is removed, so the destination is either the old file (or absent) or
// the complete new one. (SIGKILL cannot be caught: it may leave a temporary
// file named ".quorvel-*" behind.)
#ifndef QUORVEL_TOOLS_OUTPUT_FILE_H
#define QUORVEL_TOOLS_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <sys/types.h>

namespace quorvel::tool {

// Installs the handlers that remove the temporary file of an open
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

// Starts `body` on a new thread with the cleanup signals blocked in it, but
// SIGPIPE (a write to a closed pipe raises it in the writing thread): the
// others then go to the thread that started the work, as they did when it
// was the only one.
std::thread StartThreadWithoutSignals(std::function<void()> body);

// A function the handler calls first, before it removes the temporary file
// and ends the process (say, to erase a progress line). It must be
// async-signal-safe. nullptr removes it.
void SetSignalCleanupHook(void (*hook)());

// Where a commit failed.
enum class CommitStep { None, Write, Rename };

struct CommitResult {
  CommitStep step = CommitStep::None;
  int system_error = 0;  // errno of the failure
  bool ok() const { return step == CommitStep::None; }
};

// How many AtomicOutputs may be open at once, on any threads (the signal
// handler knows each of their temporary files).
inline constexpr std::size_t kMaxOpenOutputs = 256;

// One destination written through a temporary file. Up to kMaxOpenOutputs
// may be open at a time, each used by one thread at a time; Open fails with
// EMFILE past that.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  ~AtomicOutput();  // discards whatever was not committed
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Opens the destination's directory and creates the temporary file (mode
  // 0600) in it. Returns false with errno set when it cannot.
  bool Open(const std::string& destination);

  // The stream to write the data to, open for writing in binary mode.
  std::FILE* stream() const { return stream_; }

  // The temporary file's path (as the directory was named at Open), while
  // one exists.
  const std::string& temporary_path() const { return temporary_path_; }

  // Flushes and syncs the data, sets the final mode (`mode`), closes the
  // stream and renames the temporary file to the destination, in the
  // directory opened at Open. With `replace` false an existing destination,
  // even one that appeared during the work, is left alone and the commit
  // fails at Rename with EEXIST. On failure the temporary file is removed.
  CommitResult Commit(bool replace, mode_t mode);

  // Closes and removes the temporary file, if there is one.
  void Discard();

 private:
  int directory_ = -1;          // the destination's directory
  std::string base_;            // the destination's name in it
  std::string temporary_name_;  // the temporary file's name in it
  std::string temporary_path_;
  std::FILE* stream_ = nullptr;
  void* slot_ = nullptr;  // its slot in the signal handler's list, while armed
  void Disarm();          // under the slots' lock
};

// The mode a file created now with 0666 gets under the process's umask.
mode_t NewFileMode();

}  // namespace quorvel::tool

#endif  // QUORVEL_TOOLS_OUTPUT_FILE_H
