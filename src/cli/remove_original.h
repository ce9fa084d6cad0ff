// --rm: removing an original once its output is durable, and only when the
// entry is still the file that was read. Everything goes through the
// descriptors of the folders the work used (folder.h), never a path:
//  1. the output is flushed (fsync), then its folder, so that the new name
//     survives a crash; a failed flush of either keeps the original and is
//     that FILE's failure;
//  2. the original's entry is looked at (fstatat, not following a link) and
//     compared with the status taken when it was opened: the same file
//     (device and inode), of the same size, modified and changed at the
//     same times to the nanosecond; anything else keeps it, saying why;
//  3. only then is it removed (unlinkat) and its folder flushed (that last
//     flush only makes the removal durable: its failure changes nothing,
//     the output is in place either way).
#ifndef QUORVEL_CLI_REMOVE_ORIGINAL_H
#define QUORVEL_CLI_REMOVE_ORIGINAL_H

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "folder.h"
#include "platform/platform.h"
#include "run_one.h"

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

// The flush calls removal goes through; tests put a failing one in.
struct Durability {
  int (*sync)(int fd) = nullptr;  // fsync when null
};

// Where the original and its output are.
struct RemovalPlace {
  FolderRef source_folder;
  std::string source_name;
  std::string source_path;  // for messages
  FolderRef output_folder;
  std::string output_name;
  std::string output_path;  // for messages
};

// Does steps 1 to 3 above. Never removes one of `protected_files` (the key
// files of the run). False after saying why (Complain) when the original
// is kept:
//   not removing 'a': the output 'a.enc' could not be flushed to disk: <reason>
//   not removing 'a': the folder of 'a.enc' could not be flushed to disk: <reason>
//   not removing 'a': it is a symbolic link
//   not removing 'a': it is no longer a regular file
//   not removing 'a': it was replaced by another file since it was read
//   not removing 'a': it changed since it was read (size or times differ)
//   not removing 'a': it is the key file
//   cannot remove 'a': <reason>
bool RemoveOriginalDurably(const RemovalPlace& place, const ReadStatus& read,
                           std::span<const platform::FileIdentity> protected_files,
                           const Durability& durability = {});

// The removal by path that runs of many files still use: removes `path`,
// the original of a committed output; never the run's key file nor
// anything but a regular file (looked at without following a link). False
// after saying why not (report.h).
bool RemoveOriginal(const RunContext& run, const std::string& path);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REMOVE_ORIGINAL_H
