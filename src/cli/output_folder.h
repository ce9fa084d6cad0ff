// The folders outputs are written in under -o DIR: DIR and the folders
// below it, opened (made when missing) without ever following a link below
// DIR, and each refused when another user could read or swap what is
// written there, the rule the command applies to FIFOs, applied to folders:
//  - a folder that belongs to another user than the caller and root is
//    refused;
//  - a folder in a shared folder (sticky and writable by anyone, /tmp) is
//    refused unless it is the caller's or the shared folder's owner's;
// each with its owner named. DIR's own typed path may hold links (the rule
// of folder.h decides which are followed); below DIR a link is refused. A
// missing folder is made only in a folder the rule accepts, with mkdirat
// relative to that parent's descriptor
// (mode 0777 less the umask, as mkdir gives), then opened with O_NOFOLLOW
// and checked by the same rule, and, when it was made here, to be the
// caller's (a folder someone else slipped in under that name in between
// is refused: "refusing to write in 'p': it changed while it was being
// made").
#ifndef QUORVEL_CLI_OUTPUT_FOLDER_H
#define QUORVEL_CLI_OUTPUT_FOLDER_H

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "folder.h"

namespace quorvel::cli {

// The rule above for a folder whose status is `folder`, found in a folder
// whose status is `parent`, named `path`: the message when it is refused
// ("refusing to write in 'p': it is a folder owned by user 'm' (uid N), who
// is neither you nor root"), empty when outputs may go in it.
std::string RefusedFolder(const struct stat& parent, const struct stat& folder,
                          std::string_view path);

// Opens the output folder `path` (-o DIR as typed), making it and its
// missing parents. Null with `*error` set (the whole message, without
// "quorvel: ") when it cannot, or the rule refuses it or a folder made.
FolderRef OpenOutputFolder(const std::string& path, std::string* error);

// Opens the folder `relative` below `base` (components separated by '/',
// relative, with no ".."), making those missing, no link followed, each
// checked by the rule; `base_path` names `base` in messages. Null with
// `*error` set when it cannot.
FolderRef OpenBelow(const FolderRef& base, std::string_view relative, const std::string& base_path,
                    std::string* error);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_OUTPUT_FOLDER_H
