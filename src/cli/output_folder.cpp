/*
 * Opens the folder that output goes into, making missing levels and holding the folders it opens
 * to an ownership rule. OpenOutputFolder takes the path as typed and calls itself for a missing
 * parent; OpenBelow walks down from a folder already open. Both hand single levels to MakeOrOpen,
 * which works from the parent's descriptor, so the path text serves for messages and labels and
 * not for finding the parent again. Failures come back as null.
 */
#include "output_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_owner.h"
#include "report.h"

namespace quorvel::cli {
namespace {

// "out" and "a" give "out/a", "/" and "a" give "/a", and "." and "a" give just "a".
std::string Joined(std::string_view base, std::string_view name) {
  if (base.empty() || base == ".") return std::string(name);
  return std::string(base) + (base.ends_with('/') ? "" : "/") + std::string(name);
}

// Opens (making it when missing) the folder `name` in `parent`, never
// through a link, and applies the rule. Null with `*error` set.
FolderRef MakeOrOpen(const FolderRef& parent, const std::string& name, const std::string& path,
                     std::string* error) {
  struct stat existing;
  // The parent is judged here only when something is about to be made in it. Any other outcome
  // goes on to mkdirat, which reports EEXIST or the real error.
  if (fstatat(parent->fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // Made here: only in a folder that passes the rule itself.
    struct stat grandparent;
    if (fstatat(parent->fd(), "..", &grandparent, 0) != 0) {
      *error = "cannot make folder " + QuotedName(path) + ": " + Reason(errno);
      return nullptr;
    }
    if (std::string refused = RefusedFolder(grandparent, parent->status(), parent->path());
        !refused.empty()) {
      *error = std::move(refused);
      return nullptr;
    }
  }
  // EEXIST is no failure: the folder was there before, or another process made it since the look
  // above. `made` remembers which case holds for the owner check at the end.
  const bool made = mkdirat(parent->fd(), name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) {
    *error = "cannot make folder " + QuotedName(path) + ": " + Reason(errno);
    return nullptr;
  }
  FolderRef folder = OpenFolderAt(parent->fd(), name, path);
  if (folder == nullptr) {
    // Saved first, because the fstatat below may overwrite errno.
    const int error_number = errno;
    struct stat entry;
    if (fstatat(parent->fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      *error = "refusing to write in " + QuotedName(path) + ": it is a symbolic link, owned by " +
               OwnerText(entry.st_uid) + ", and links below the output folder are not followed";
    } else {
      *error = "cannot open folder " + QuotedName(path) + ": " + Reason(error_number);
    }
    return nullptr;
  }
  // Judged by the status of the opened folder, not by `existing`, which may describe an entry
  // replaced since.
  if (std::string refused = RefusedFolder(parent->status(), folder->status(), path);
      !refused.empty()) {
    *error = std::move(refused);
    return nullptr;
  }
  // The rule above can accept a folder owned by root, but one made by this process belongs to its
  // effective user. For user 1000, a folder owned by 0 here cannot be the one mkdirat made.
  if (made && folder->status().st_uid != geteuid()) {
    // Not the folder just made: another took its name in between.
    *error = "refusing to write in " + QuotedName(path) + ": it changed while it was being made";
    return nullptr;
  }
  return folder;
}

}  // namespace

// Returns the refusal's text, or an empty string when the folder may be used. The first test
// leaves only folders owned by the user or root, so the second matters just for root's: in a
// shared parent owned by 0 such a folder passes, in one owned by 1001 it is refused for user 1000.
std::string RefusedFolder(const struct stat& parent, const struct stat& folder,
                          std::string_view path) {
  const uid_t me = geteuid();
  if (folder.st_uid != me && folder.st_uid != 0) {
    return "refusing to write in " + QuotedName(path) + ": it is a folder owned by " +
           OwnerText(folder.st_uid) + ", who is neither you nor root";
  }
  if (IsSharedFolder(parent) && folder.st_uid != me && folder.st_uid != parent.st_uid) {
    return "refusing to write in " + QuotedName(path) +
           ": it is a folder in a shared folder, owned by " + OwnerText(folder.st_uid) +
           ", who is neither you nor the folder's owner";
  }
  return {};
}

// With only "a" present, "a/b/c" fails to resolve, the call for "a/b" makes "b" in "a", and "c" is
// then made in the folder that call returned.
FolderRef OpenOutputFolder(const std::string& path, std::string* error) {
  TypedName typed;
  if (!ResolveTypedName(path, &typed, error)) {
    if (errno != ENOENT) return nullptr;
    // The folder part is missing: made first, as mkdir -p would.
    const std::size_t slash = path.find_last_not_of('/') == std::string::npos
                                  ? std::string::npos
                                  : path.rfind('/', path.find_last_not_of('/'));
    // No parent is left to make, so the recursion stops and the resolver's failure stands.
    if (slash == std::string::npos || slash == 0) return nullptr;
    FolderRef parent = OpenOutputFolder(path.substr(0, slash), error);
    if (parent == nullptr) return nullptr;
    std::string last = path.substr(slash + 1);
    while (last.ends_with('/')) last.pop_back();
    if (last == "." || last == "..") {
      *error = "cannot make folder " + QuotedName(path) + ": " + Reason(ENOENT);
      return nullptr;
    }
    return MakeOrOpen(parent, last, path, error);
  }
  if (typed.name == ".") {
    // DIR names a folder itself ("x/", "."): the rule with its own parent.
    struct stat parent;
    if (fstatat(typed.folder->fd(), "..", &parent, 0) != 0) {
      *error = "cannot open folder " + QuotedName(path) + ": " + Reason(errno);
      return nullptr;
    }
    if (std::string refused = RefusedFolder(parent, typed.folder->status(), path);
        !refused.empty()) {
      *error = std::move(refused);
      return nullptr;
    }
    return typed.folder;
  }
  struct stat entry;
  // Anything but a link, a missing entry included, goes on to MakeOrOpen.
  if (fstatat(typed.folder->fd(), typed.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(entry.st_mode)) {
    // DIR typed as a link: followed under the link rule, then the folder
    // it leads to is held to the rule in its own parent.
    if (std::string refused = RefusedLink(typed.folder->status(), entry, path); !refused.empty()) {
      *error = std::move(refused);
      return nullptr;
    }
    FolderRef folder = OpenFolderPath(path, error);
    if (folder == nullptr) return nullptr;
    struct stat parent;
    // ".." is taken from the opened folder, so it is the parent of the link's target and not the
    // folder the link stands in.
    if (fstatat(folder->fd(), "..", &parent, 0) != 0) {
      *error = "cannot open folder " + QuotedName(path) + ": " + Reason(errno);
      return nullptr;
    }
    if (std::string refused = RefusedFolder(parent, folder->status(), path); !refused.empty()) {
      *error = std::move(refused);
      return nullptr;
    }
    return folder;
  }
  return MakeOrOpen(typed.folder, typed.name, path, error);
}

// Each part is opened from the folder before it, and none through a link. Empty parts and "." are
// skipped, so "a//./b" opens "a", then "b"; an empty `relative` returns `base` itself, which is
// not checked again here.
FolderRef OpenBelow(const FolderRef& base, std::string_view relative, const std::string& base_path,
                    std::string* error) {
  FolderRef current = base;
  std::string path = base_path;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string part(relative.substr(start, end - start));
    // Past the last part this is size + 1, which ends the loop.
    start = end + 1;
    if (part.empty() || part == ".") continue;
    path = Joined(path, part);
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (part == "..") {
      *error =
          "cannot make folder " + QuotedName(path) + ": it is outside the output folder ('..')";
      return nullptr;
    }
    current = MakeOrOpen(current, part, path, error);
    if (current == nullptr) return nullptr;
  }
  return current;
}

}  // namespace quorvel::cli
