// Writing a destination file all at once: the data goes to a temporary file
// in the destination's directory, which is renamed over the destination
// only when everything was written and flushed to disk. The directory is
// opened once, at the start, and everything after (create, rename, remove)
// goes through that descriptor: a directory renamed or replaced by another
// during the work changes nothing. On failure, and when a signal whose
// default action ends the process arrives (kCleanupSignals), the temporary
// file is removed (signals.h), so the destination is either the old file
// (or absent) or the complete new one. (SIGKILL cannot be caught: it may
// leave a temporary file named ".quorvel-*" behind.)
#ifndef QUORVEL_CLI_OUTPUT_FILE_H
#define QUORVEL_CLI_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>

#include "signals.h"

namespace quorvel::cli {

// Where a commit failed.
enum class CommitStep { None, Write, Rename };

struct CommitResult {
  CommitStep step = CommitStep::None;
  int system_error = 0;  // errno of the failure
  bool ok() const { return step == CommitStep::None; }
};

// How many AtomicOutputs may be open at once, on any threads (the signal
// handler knows each of their temporary files).
inline constexpr std::size_t kMaxOpenOutputs = kCleanupSlots;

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
  // The same beside `name` in the open directory `directory` (not looked up
  // again; the descriptor is duplicated, the caller keeps its own).
  bool OpenIn(int directory, const std::string& name);

  // The stream to write the data to, open for writing in binary mode.
  std::FILE* stream() const { return stream_; }

  // Flushes and syncs the data, sets the final mode (`mode`), closes the
  // stream and renames the temporary file to the destination, in the
  // directory opened at Open. With `replace` false an existing destination,
  // even one that appeared during the work, is left alone and the commit
  // fails at Rename with EEXIST. On failure the temporary file is removed.
  CommitResult Commit(bool replace, mode_t mode);

  // For a caller that puts the finished file in place itself (rekey,
  // through its journal): flushes the stream, then calls `finish` with the
  // temporary file's descriptor, the directory's, the temporary file's name
  // and the destination's, with signals blocked and the cleanup slot held;
  // `finish` returns 0 once the temporary file is in place under the
  // destination's name, else an errno (CommitStep::Rename; the temporary
  // file is then removed if it is still there).
  using Finish = std::function<int(int fd, int directory, const char* temporary, const char* name)>;
  CommitResult CommitThrough(const Finish& finish);

  // Closes and removes the temporary file, if there is one.
  void Discard();

 private:
  int directory_ = -1;          // the destination's directory
  std::string base_;            // the destination's name in it
  std::string temporary_name_;  // the temporary file's name in it
  std::FILE* stream_ = nullptr;
  int slot_ = -1;  // its cleanup slot (signals.h), taken while armed
  // Under the slot's lock: disarms the slot, lets the lock go and gives the
  // slot back.
  void Disarm();
  bool Create(int directory, std::string base);
};

// The mode a file created with 0666 gets under the process's umask. The
// umask is read once, at the first call, without changing it where the
// system tells it (/proc/self/status); make that call before any thread
// starts (RunTransform does), and nothing changes the umask after.
mode_t NewFileMode();

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_OUTPUT_FILE_H
