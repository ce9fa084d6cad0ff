// A folder held open, and a name the user typed resolved once: its folder
// part is opened a single time and everything after (opening the source
// with O_NOFOLLOW, creating the temporary output, renaming, flushing the
// folder, removing the original, looking at it before that) is done
// relative to that descriptor, so a folder on the way swapped for a link,
// or renamed, after that changes nothing the command does.
//
// The folder part is opened with openat2(RESOLVE_NO_SYMLINKS) where the
// kernel has it; when that meets a link (or the kernel has no openat2) it
// is walked a component at a time (openat with O_PATH | O_NOFOLLOW), and a
// symbolic link on the way is followed only when it is the caller's or
// root's, and, in a shared folder (sticky and writable by anyone, /tmp),
// the caller's or that folder's owner's:
//  - /var/run -> /run, or the caller's own links, are followed;
//  - a link in a shared folder that belongs to neither the caller nor the
//    folder's owner is refused, its owner named (the kernel's
//    protected_symlinks rule, whatever that setting says);
//  - any other user's link is refused too, its owner named, wherever it
//    is, in that user's own folder as well: a folder of theirs holds only
//    what they may write, a link of theirs can lead the command into a
//    folder of the caller's (or root's) that they may not.
// At most 40 links are followed for one name (ELOOP past that, as the
// kernel). The last component of a typed name is never resolved here: it
// is opened by whoever uses it, with O_NOFOLLOW.
#ifndef QUORVEL_CLI_FOLDER_H
#define QUORVEL_CLI_FOLDER_H

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::cli {

// A folder open for reading its names (O_RDONLY | O_DIRECTORY), or only as
// a place (O_PATH) when it may not be read; closed when the last reference
// goes. Its status is taken once, at the open.
class Folder {
 public:
  // Takes `fd`, a folder open with status `status`; `path` names it in
  // messages (as typed, or as the walk reached it).
  Folder(int fd, const struct stat& status, std::string path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }
  const std::string& path() const { return path_; }
  // False when it was opened with O_PATH (no read permission): it can be
  // worked in, but not listed nor flushed.
  bool readable() const { return readable_; }

 private:
  int fd_;
  struct stat status_;
  std::string path_;
  bool readable_;
};

using FolderRef = std::shared_ptr<const Folder>;

// Opens the folder `name` in `parent` (AT_FDCWD for the current folder)
// without following a link: O_RDONLY, or O_PATH when it may not be read.
// `path` names it in messages. Null with errno set when it cannot.
FolderRef OpenFolderAt(int parent, const std::string& name, std::string path);

// The link rule above for a link whose status is `link`, found in a folder
// whose status is `folder`, reached through `path`: the message when the
// link is refused, empty when it may be followed:
//   refusing to follow 'p': it is a link in a shared folder, owned by
//     user 'm' (uid N), who is neither you nor the folder's owner
//   refusing to follow 'p': it is a link owned by user 'm' (uid N), who is
//     neither you nor root
std::string RefusedLink(const struct stat& folder, const struct stat& link, std::string_view path);

// A typed name, resolved: its folder held open, and its last component.
struct TypedName {
  FolderRef folder;
  std::string name;  // one component, never empty; "." for a name that
                     // ends in a slash, "." or ".." (the folder itself)
};

// Resolves `path` (as typed: relative to the current folder or absolute)
// once: opens its folder part and returns it with the last component. On
// failure, returns false with `*error` holding the whole message (without
// "quorvel: "): "cannot open 'p': reason" (errno then that reason) or the
// refusal of a link (errno EPERM).
bool ResolveTypedName(const std::string& path, TypedName* out, std::string* error);

// ResolveTypedName, then, while the last component is a symbolic link,
// that link followed under the same rule (at most 40 in all), its target
// resolved relative to the link's folder descriptor: the result names the
// file itself in its folder (or a name that does not exist: whoever opens
// it says so). `*through_link` tells whether a link was followed at the
// end (--rm then says that FILE is a link, and removes nothing). Messages
// name `path` as typed.
bool ResolveTypedFile(const std::string& path, TypedName* out, bool* through_link,
                      std::string* error);

// Opens `path` as a folder, every component resolved as above, the last one
// too (under the same link rule). Null with `*error` set as above.
FolderRef OpenFolderPath(const std::string& path, std::string* error);

// Test seams: how the folder part was opened, and openat2 taken away.
enum class ResolveWay { Openat2, Walk };
// For tests: whether the last ResolveTypedName or OpenFolderPath on this
// thread used openat2 alone or walked the components.
ResolveWay LastResolveWay();
// For tests: with true, openat2 is taken as missing (ENOSYS) on this thread.
void PretendNoOpenat2(bool pretend);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FOLDER_H
