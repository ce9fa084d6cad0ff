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
//
// The temporary file is made 0600 and stays so until it is complete: the
// attributes it is to have (the source's, file_attributes.h, or a mode)
// are set on its descriptor after the last write, then it is flushed,
// renamed, and the folder flushed so that the new name is durable. The data
// goes through the descriptor (fd()); no stream is involved.
#ifndef QUORVEL_CLI_OUTPUT_FILE_H
#define QUORVEL_CLI_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "file_attributes.h"
#include "folder.h"
#include "signals.h"

namespace quorvel::cli {

// Where a commit failed: writing (the data's flush included), keeping an
// attribute with Keep::strict (attribute_problems says which), renaming.
enum class CommitStep { None, Write, Attributes, Rename };

struct CommitResult {
  CommitStep step = CommitStep::None;
  int system_error = 0;  // errno of the failure
  // After a rename: 0 when the folder was flushed and the new name is
  // durable, else the flush's errno (EACCES for a folder that may not be
  // read, opened only as a place). The output is in place either way; only a removal that waits
  // for the name to be durable (--rm) cares.
  int folder_error = 0;
  // The attributes that could not be kept (file_attributes.h: warnings,
  // the file is committed all the same).
  std::vector<AttributeProblem> attribute_problems;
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

  // Creates the temporary file (mode 0600) for the destination `name` in
  // `folder`, held open until the commit. Returns false with errno set when
  // it cannot.
  bool Open(FolderRef folder, const std::string& name);
  // The same for a destination path: its folder is opened here, once (as
  // it stands: a link on the way is followed).
  bool Open(const std::string& destination);

  // The descriptor to write the data to, open for reading and writing.
  int fd() const { return fd_; }

  // Sets `attributes` as `keep` says (file_attributes.h), syncs the data,
  // closes it and renames the temporary file to the destination, in the
  // folder opened at Open, then flushes the folder. With `replace` false an
  // existing destination, even one that appeared during the work, is left
  // alone and the commit fails at Rename with EEXIST. On failure the
  // temporary file is removed.
  CommitResult Commit(bool replace, const SourceAttributes& attributes, const Keep& keep);
  // The same with the permission bits `mode` alone.
  CommitResult Commit(bool replace, mode_t mode);

  // For a caller that puts the finished file in place itself (rekey,
  // through its journal): calls `finish` with the temporary file's
  // descriptor, the folder's, the temporary file's name and the
  // destination's, with signals blocked and the cleanup slot held; `finish`
  // returns 0 once the temporary file is in place under the destination's
  // name, else an errno (CommitStep::Rename; the temporary file is then
  // removed if it is still there). Syncing is `finish`'s to do.
  using Finish = std::function<int(int fd, int directory, const char* temporary, const char* name)>;
  CommitResult CommitThrough(const Finish& finish);

  // Closes and removes the temporary file, if there is one.
  void Discard();

 private:
  FolderRef folder_;            // the destination's folder
  std::string base_;            // the destination's name in it
  std::string temporary_name_;  // the temporary file's name in it
  int fd_ = -1;                 // the temporary file
  int directory() const { return folder_ ? folder_->fd() : -1; }
  // Closes the temporary file's descriptor; its errno, or 0.
  int CloseFile();
  // Everything after the attributes are set: sync, close, rename, flush.
  CommitResult SyncAndRename(bool replace, CommitResult result);
  int slot_ = -1;  // its cleanup slot (signals.h), taken while armed
  // Under the slot's lock: disarms the slot, lets the lock go and gives the
  // slot back.
  void Disarm();
};

// The mode a file created with 0666 gets under the process's umask. The
// umask is read once, at the first call, without changing it where the
// system tells it (/proc/self/status); make that call before any thread
// starts (RunTransform does), and nothing changes the umask after.
mode_t NewFileMode();

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_OUTPUT_FILE_H
