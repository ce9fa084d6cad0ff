// --rm: removing an original once its output is durable, and only when the
// entry is still the file that was read. Everything goes through the
// descriptors of the folders the work used (folder.h), never a path:
//  1. the output was flushed (fsync) and renamed into place, then its
//     folder flushed, so that the new name survives a crash (the commit,
//     output_file.h, which fails on a failed flush of the data); a failed
//     flush of the folder keeps the original and is that FILE's failure;
//  2. the original's entry is looked at (fstatat, not following a link)
//     and compared with the status taken when it was opened: the same file
//     (device and inode), of the same size, modified and changed at the
//     same times to the nanosecond; anything else keeps it, saying why;
//  3. only then is it removed (unlinkat) and its folder flushed (that last
//     flush only makes the removal durable: its failure changes nothing,
//     the output is in place either way).
// Whether there is an original to remove at all is the caller's to decide,
// on the kind of output it opened (endpoints.h): only after a file output,
// never after standard output or a device, whatever name led to them.
#ifndef QUORVEL_CLI_REMOVE_ORIGINAL_H
#define QUORVEL_CLI_REMOVE_ORIGINAL_H

#include <cstdint>
#include <span>
#include <string>
#include <sys/stat.h>

#include "folder.h"
#include "platform/platform.h"

namespace quorvel::cli {

// What the work knew of the original when it opened it (fstat of the
// descriptor it read).
struct ReadStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};
};

ReadStatus ReadStatusOf(const struct stat& status);

// How the entry differs from what was read.
enum class EntryChange { Same, Gone, Link, NotRegular, Replaced, Modified, Unknown };

// Looks at `name` in `folder` (not following a link) against `read`;
// `*error` gets errno when it cannot be looked at (Gone: ENOENT).
EntryChange CompareEntry(int folder, const std::string& name, const ReadStatus& read, int* error);

// The original: its entry, what was read of it, and its name in messages.
struct Original {
  TypedName entry;
  std::string path;  // as the user or the walk named it
  ReadStatus read;
  bool through_link = false;  // typed as a symbolic link to `entry`: kept
};

// The committed output, as its commit found it (step 1).
struct OutputDurability {
  std::string path;      // the output, for messages
  int folder_error = 0;  // 0, or the errno of the failed flush of its folder
};

// Steps 1 (as `output` found it) to 3 above. Never removes one of
// `protected_files` (the key files of the run). False after saying why
// (Complain) when the original is kept:
//   not removing 'a': the folder of 'a.enc' could not be flushed to disk: <reason>
//   not removing 'a': it is a symbolic link
//   not removing 'a': it is no longer a regular file
//   not removing 'a': it was replaced by another file since it was read
//   not removing 'a': it changed since it was read (size or times differ)
//   not removing 'a': it is the key file
//   cannot remove 'a': <reason>
bool RemoveOriginal(const Original& original, const OutputDurability& output,
                    std::span<const platform::FileIdentity> protected_files);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REMOVE_ORIGINAL_H
