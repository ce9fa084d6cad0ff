#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "report.h"

namespace quorvel::cli {
namespace {

// One folder on the way down, with the names left to give.
struct Level {
  std::shared_ptr<const Folder> folder;  // null while closed to spare descriptors
  dev_t device;
  ino_t inode;
  std::size_t path_length;  // of the walk's path, up to this folder
  std::vector<std::string> names;
  std::size_t next = 0;
};

std::string CannotRead(std::string_view path, int error) {
  return "cannot read folder " + QuotedName(path) + ": " + Reason(error);
}

std::string Changed(std::string_view path) {
  return "cannot read folder " + QuotedName(path) + ": it changed while it was being read";
}

// The names of `folder` but "." and "..", in bytewise order; false with
// errno set when it cannot be read (names read until then are kept).
bool ListNames(const Folder& folder, std::vector<std::string>* names) {
  if (!folder.readable()) {
    errno = EACCES;
    return false;
  }
  // A descriptor of its own for the listing: the folder's stays open for
  // the entries, at its own offset.
  const int fd = openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  const int error = errno;
  closedir(listing);
  std::sort(names->begin(), names->end());  // char_traits<char> compares bytes as unsigned
  errno = error;
  return error == 0;
}

class Walk {
 public:
  Walk(std::string root_path, std::size_t open_folders, const TreeSink& give)
      : path_(std::move(root_path)), budget_(std::max<std::size_t>(open_folders, 1)), give_(give) {}

  bool Run(const FolderRef& root) {
    if (!Enter(root)) return go_on_;
    while (go_on_ && !levels_.empty()) {
      Level& top = levels_.back();
      if (top.next == top.names.size()) {
        Leave();
        continue;
      }
      const std::string& name = top.names[top.next++];
      path_.resize(top.path_length);
      if (!path_.ends_with('/')) path_ += '/';
      path_ += name;
      TreeEntry entry;
      entry.folder = top.folder;
      entry.name = name;
      entry.path = path_;
      if (fstatat(top.folder->fd(), name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.kind = TreeEntry::Error;
        entry.error = "cannot look at " + QuotedName(path_) + ": " + Reason(errno);
        go_on_ = give_(entry);
      } else if (S_ISDIR(entry.status.st_mode)) {
        Descend(top, name, entry.status);
      } else {
        entry.kind = S_ISREG(entry.status.st_mode)   ? TreeEntry::File
                     : S_ISLNK(entry.status.st_mode) ? TreeEntry::Link
                                                     : TreeEntry::Other;
        go_on_ = give_(entry);
      }
    }
    return go_on_;
  }

 private:
  void GiveError(std::string message, FolderRef folder = nullptr) {
    TreeEntry entry;
    entry.kind = TreeEntry::Error;
    entry.folder = std::move(folder);
    entry.path = path_;
    entry.error = std::move(message);
    go_on_ = give_(entry);
  }

  // Lists `folder` (the walk's path names it) and makes it the top level.
  // False when it cannot be listed at all (said).
  bool Enter(FolderRef folder) {
    Level level;
    level.device = folder->status().st_dev;
    level.inode = folder->status().st_ino;
    level.path_length = path_.size();
    const bool listed = ListNames(*folder, &level.names);
    const int error = errno;
    if (!listed && level.names.empty()) {
      GiveError(CannotRead(path_, error));
      return false;
    }
    level.folder = std::move(folder);
    levels_.push_back(std::move(level));
    ++open_;
    if (!listed) GiveError(CannotRead(path_, error));
    return true;
  }

  // Walks into the folder `name` of `parent`, listed with `listed`.
  void Descend(Level& parent, const std::string& name, const struct stat& listed) {
    SpareDescriptors();
    FolderRef child = OpenFolderAt(parent.folder->fd(), name, path_);
    if (child == nullptr) {
      GiveError(CannotRead(path_, errno));
      return;
    }
    if (child->status().st_dev != listed.st_dev || child->status().st_ino != listed.st_ino) {
      GiveError(Changed(path_));
      return;
    }
    Enter(std::move(child));
  }

  // Closes the oldest open folders no entry holds while the budget is
  // spent, the one in use (the top) left open.
  void SpareDescriptors() {
    for (std::size_t i = 0; open_ >= budget_ && i + 1 < levels_.size(); ++i) {
      Level& level = levels_[i];
      if (level.folder != nullptr && level.folder.use_count() == 1) {
        level.folder.reset();
        --open_;
      }
    }
  }

  // Done with the top folder: back to its parent, reopened through ".."
  // when it was closed, and checked to be the same.
  void Leave() {
    std::shared_ptr<const Folder> child = std::move(levels_.back().folder);
    levels_.pop_back();
    --open_;
    if (levels_.empty()) return;
    Level& parent = levels_.back();
    path_.resize(parent.path_length);
    if (parent.folder != nullptr) return;
    FolderRef again = OpenFolderAt(child->fd(), "..", path_);
    child.reset();
    if (again == nullptr || again->status().st_dev != parent.device ||
        again->status().st_ino != parent.inode) {
      GiveError(again == nullptr ? CannotRead(path_, errno) : Changed(path_));
      levels_.clear();
      return;
    }
    parent.folder = std::move(again);
    ++open_;
  }

  std::string path_;
  const std::size_t budget_;
  const TreeSink& give_;
  std::vector<Level> levels_;
  std::size_t open_ = 0;  // levels with their folder open
  bool go_on_ = true;
};

}  // namespace

std::size_t DefaultOpenFolders() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 2, 64);
}

bool WalkTree(const FolderRef& root, const std::string& root_path, std::size_t open_folders,
              const TreeSink& give) {
  Walk walk(root_path, open_folders, give);
  return walk.Run(root);
}

bool WalkTypedFolder(const std::string& path, std::size_t open_folders, const TreeSink& give) {
  std::string error;
  FolderRef root = OpenFolderPath(path, &error);
  if (root == nullptr) {
    TreeEntry entry;
    entry.kind = TreeEntry::Error;
    entry.path = path;
    entry.error = errno == EPERM ? error : CannotRead(path, errno);
    return give(entry);
  }
  return WalkTree(root, path, open_folders, give);
}

}  // namespace quorvel::cli
