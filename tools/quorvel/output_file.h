// Writing a destination file all at once: the data goes to a temporary file
// in the destination's directory, which is renamed over the destination
// only when everything was written and flushed to disk. On failure, and
// when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the process, the temporary file is
// removed, so the destination is either the old file (or absent) or the
// complete new one. (SIGKILL cannot be caught: it may leave a temporary file
// named ".quorvel-*" behind.)
//
// The finished file gets the mode a newly created file gets, 0666 less the
// umask, whether it is new or replaces an older file.
#ifndef QUORVEL_TOOLS_OUTPUT_FILE_H
#define QUORVEL_TOOLS_OUTPUT_FILE_H

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace quorvel::tool {

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGPIPE that remove the
// temporary file of an open AtomicOutput and then end the process by the
// same signal, with the default action. Call once, early.
void InstallSignalCleanup();

// Where a commit failed.
enum class CommitStep { None, Write, Rename };

struct CommitResult {
  CommitStep step = CommitStep::None;
  int system_error = 0;  // errno of the failure
  bool ok() const { return step == CommitStep::None; }
};

// One destination written through a temporary file. At most one may be
// open at a time (the signal handlers know one path).
class AtomicOutput {
 public:
  AtomicOutput() = default;
  ~AtomicOutput();  // discards whatever was not committed
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Creates the temporary file (mode 0600) beside `destination`. Returns
  // false with errno set when it cannot.
  bool Open(const std::string& destination);

  // The stream to write the data to, open for writing in binary mode.
  std::FILE* stream() const { return stream_; }

  // The temporary file's path, while one exists.
  const std::string& temporary_path() const { return temporary_path_; }

  // Flushes and syncs the data, sets the final mode (`mode`), closes the
  // stream and renames the temporary file to the destination. With
  // `replace` false an existing destination, even one that appeared during
  // the work, is left alone and the commit fails at Rename with EEXIST. On
  // failure the temporary file is removed.
  CommitResult Commit(bool replace, mode_t mode);

  // Closes and removes the temporary file, if there is one.
  void Discard();

 private:
  std::string destination_;
  std::string temporary_path_;
  std::FILE* stream_ = nullptr;
};

// The mode a file created now with 0666 gets under the process's umask.
mode_t NewFileMode();

}  // namespace quorvel::tool

#endif  // QUORVEL_TOOLS_OUTPUT_FILE_H
