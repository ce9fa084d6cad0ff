// The walk of -r: every entry below a folder, in bytewise order of names,
// a folder walked into where its name stands, links not followed (given as
// links, for the caller to count and report). Each folder is opened
// relative to its parent's descriptor with O_NOFOLLOW | O_DIRECTORY, and
// each entry comes with its folder's descriptor (shared: it stays open as
// long as the entry is held) and its name in it, so nothing below the
// typed folder is ever looked up by path again.
//
// The walk holds a bounded number of folders open whatever the depth: when
// that many are open, the oldest folder no entry holds is closed, and
// reopened on the way back up through its child's ".." (as fts does),
// checked to be the same folder (device and inode) as the one left. If it
// is not (someone moved the tree meanwhile) that folder fails with a
// message and the walk of the typed folder ends there. Each folder walked
// into is also checked to be the one listed (a folder swapped for another
// between the listing and the open fails with a message).
//
// Messages (without "quorvel: "):
//   cannot read folder 'p': <reason>     the folder cannot be opened or read
//   cannot read folder 'p': it changed while it was being read
//   cannot look at 'p': <reason>          an entry's status cannot be taken
#ifndef QUORVEL_CLI_TREE_WALK_H
#define QUORVEL_CLI_TREE_WALK_H

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

#include "folder.h"

namespace quorvel::cli {

// One entry found below the folder walked.
struct TreeEntry {
  enum Kind { File, Link, Other, Error } kind = File;
  FolderRef folder;       // the folder it is in (null for an Error about the
                          // typed folder itself)
  std::string name;       // its name in `folder`
  std::string path;       // the typed folder's path joined with the names on
                          // the way, for messages
  struct stat status {};  // as listed (not following a link); not for Error
  std::string error;      // Error: the message
};

using TreeSink = std::function<bool(const TreeEntry&)>;

// The folders a walk holds open at most by default: a quarter of the
// process's limit on descriptors, between 2 and 64.
std::size_t DefaultOpenFolders();

// Gives every entry below `root` (open, named `root_path` in messages) to
// `give`, in order, folders walked into; at most `open_folders` folders
// open at once (the root's held by the caller besides, and those entries
// still hold). Returns false once `give` does, true otherwise (failures
// are given as Error entries).
bool WalkTree(const FolderRef& root, const std::string& root_path, std::size_t open_folders,
              const TreeSink& give);

// Opens the typed folder `path` once (folder.h: its links under the rule
// there) and walks it; a folder that cannot be opened is given as one
// Error ("cannot read folder 'p': reason", or the refusal of a link).
bool WalkTypedFolder(const std::string& path, std::size_t open_folders, const TreeSink& give);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_TREE_WALK_H
