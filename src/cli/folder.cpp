#include "folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "file_owner.h"
#include "report.h"

namespace quorvel::cli {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's limit on links in one lookup

thread_local ResolveWay last_way = ResolveWay::Openat2;
thread_local bool no_openat2 = false;

// A descriptor closed when it goes, unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The message for a name that cannot be opened; errno is left at `error`.
std::string CannotOpen(std::string_view path, int error) {
  std::string text = "cannot open " + QuotedName(path) + ": " + Reason(error);
  errno = error;
  return text;
}

// The readable folder behind `place` (a folder open with O_PATH), or the
// place itself when the folder may not be read. Takes `place`.
FolderRef Finish(int place, std::string path, std::string* error) {
  Fd held(place);
  struct stat status;
  int fd = openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != EACCES) {
    *error = CannotOpen(path, errno);
    return nullptr;
  }
  if (fd < 0) fd = held.release();
  if (fstat(fd, &status) != 0) {
    *error = CannotOpen(path, errno);
    close(fd);
    return nullptr;
  }
  return std::make_shared<const Folder>(fd, status, std::move(path));
}

// openat2 with RESOLVE_NO_SYMLINKS: an O_PATH descriptor of the folder
// `path`, or -1 with errno (ELOOP: a link on the way; ENOSYS: no openat2).
int OpenWithoutLinks(int start, const std::string& path) {
  if (no_openat2) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, start, path.c_str(), &how, sizeof how));
}

// The components of `path`, "." and empty ones left out.
void Split(std::string_view path, bool from_link, std::deque<std::pair<std::string, bool>>* out,
           bool at_front) {
  std::deque<std::pair<std::string, bool>> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(std::string(part), from_link);
    start = end + 1;
  }
  if (at_front) {
    out->insert(out->begin(), parts.begin(), parts.end());
  } else {
    out->insert(out->end(), parts.begin(), parts.end());
  }
}

// Walks `path` a component at a time from `start` (a folder, or AT_FDCWD)
// or, for an absolute path, the root folder, following only the links the
// rule allows: an O_PATH descriptor of the folder, or -1 with `*error` set.
// `start_path` names `start` in messages ("." for AT_FDCWD), `display` the
// whole name.
int WalkComponents(int start, const std::string& start_path, const std::string& path,
                   const std::string& display, std::string* error) {
  Fd current(path.starts_with('/') ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                   : openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) {
    *error = CannotOpen(display, errno);
    return -1;
  }
  std::deque<std::pair<std::string, bool>> todo;  // a component, and whether a link gave it
  Split(path, false, &todo, false);
  std::string reached = path.starts_with('/') ? "" : start_path;  // for messages
  int links = 0;
  while (!todo.empty()) {
    const auto [part, from_link] = todo.front();
    todo.pop_front();
    const std::string here = reached + "/" + part;
    Fd next(openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (next.get() < 0 || fstat(next.get(), &status) != 0) {
      *error = CannotOpen(display, errno);
      return -1;
    }
    if (!from_link) reached = here;
    if (S_ISDIR(status.st_mode)) {
      current.Reset(next.release());
      continue;
    }
    if (!S_ISLNK(status.st_mode)) {
      *error = CannotOpen(display, ENOTDIR);
      return -1;
    }
    struct stat folder;
    if (fstat(current.get(), &folder) != 0) {
      *error = CannotOpen(display, errno);
      return -1;
    }
    const std::string link_name = here.starts_with("./") ? here.substr(2) : here;
    if (std::string refused = RefusedLink(folder, status, link_name); !refused.empty()) {
      *error = std::move(refused);
      errno = EPERM;
      return -1;
    }
    if (++links > kMaxLinks) {
      *error = CannotOpen(display, ELOOP);
      return -1;
    }
    // The target, read from the link that was looked at (empty name: the
    // descriptor itself), not by its name again.
    char target[4096];
    const ssize_t length = readlinkat(next.get(), "", target, sizeof target);
    if (length < 0 || length == static_cast<ssize_t>(sizeof target)) {
      *error = CannotOpen(display, length < 0 ? errno : ENAMETOOLONG);
      return -1;
    }
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.starts_with('/')) {
      current.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (current.get() < 0) {
        *error = CannotOpen(display, errno);
        return -1;
      }
    }
    Split(text, true, &todo, true);
  }
  return current.release();
}

// Opens the folder `path` once, relative to `start` (AT_FDCWD: the current
// folder), named `start_path`: openat2 without links, else the walk.
// Messages and the folder name it `display`.
FolderRef OpenResolved(int start, const std::string& start_path, const std::string& path,
                       const std::string& display, std::string* error) {
  int place = OpenWithoutLinks(start, path);
  last_way = ResolveWay::Openat2;
  if (place < 0 && (errno == ELOOP || errno == ENOSYS || errno == EPERM)) {
    // A link on the way, or no openat2 (EPERM: a filter that forbids it).
    last_way = ResolveWay::Walk;
    place = WalkComponents(start, start_path, path, display, error);
    if (place < 0) return nullptr;
  } else if (place < 0) {
    *error = CannotOpen(display, errno);
    return nullptr;
  }
  return Finish(place, display, error);
}

}  // namespace

Folder::Folder(int fd, const struct stat& status, std::string path)
    : fd_(fd), status_(status), path_(std::move(path)) {
  const int flags = fcntl(fd, F_GETFL);
  readable_ = flags >= 0 && (flags & O_PATH) == 0;
}

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

FolderRef OpenFolderAt(int parent, const std::string& name, std::string path) {
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  return std::make_shared<const Folder>(fd, status, std::move(path));
}

std::string RefusedLink(const struct stat& folder, const struct stat& link, std::string_view path) {
  const uid_t me = geteuid();
  const uid_t owner = link.st_uid;
  if (IsSharedFolder(folder) && owner != me && owner != folder.st_uid) {
    return "refusing to follow " + QuotedName(path) +
           ": it is a link in a shared folder, owned by " + OwnerText(owner) +
           ", who is neither you nor the folder's owner";
  }
  if (owner != me && owner != 0) {
    return "refusing to follow " + QuotedName(path) + ": it is a link owned by " +
           OwnerText(owner) + ", who is neither you nor root";
  }
  return {};
}

namespace {

// Resolves `path` relative to `start` (named `start_path`) into its open
// folder and last component; `display` names it in messages.
bool ResolveAt(int start, const std::string& start_path, const std::string& path,
               const std::string& display, TypedName* out, std::string* error) {
  if (path.empty()) {
    *error = CannotOpen(display, ENOENT);
    return false;
  }
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The folder part: up to the last slash (the slash itself for "/x");
  // the whole name when it ends in "/", "." or ".." (the folder itself).
  std::string folder_part = path;
  if (name.empty() || name == "." || name == "..") {
    name = std::string(1, '.');
  } else if (slash == std::string::npos) {
    folder_part = std::string(1, '.');
  } else {
    folder_part.resize(slash == 0 ? 1 : slash);
  }
  std::string folder_display = display;
  if (name != "." && display == path) folder_display = folder_part;
  FolderRef folder = OpenResolved(start, start_path, folder_part, folder_display, error);
  if (folder == nullptr) return false;
  out->folder = std::move(folder);
  out->name = std::move(name);
  return true;
}

}  // namespace

bool ResolveTypedName(const std::string& path, TypedName* out, std::string* error) {
  return ResolveAt(AT_FDCWD, ".", path, path, out, error);
}

bool ResolveTypedFile(const std::string& path, TypedName* out, bool* through_link,
                      std::string* error) {
  *through_link = false;
  TypedName at;
  if (!ResolveTypedName(path, &at, error)) return false;
  for (int links = 0;; ++links) {
    Fd entry(openat(at.folder->fd(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (entry.get() < 0 || fstat(entry.get(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      break;  // the file itself, or nothing: whoever opens it says what
    }
    std::string refused = RefusedLink(at.folder->status(), status, path);
    if (!refused.empty()) {
      *error = std::move(refused);
      errno = EPERM;
      return false;
    }
    if (links == kMaxLinks) {
      *error = CannotOpen(path, ELOOP);
      return false;
    }
    char target[4096];
    const ssize_t length = readlinkat(entry.get(), "", target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) {
      *error = CannotOpen(path, length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG);
      return false;
    }
    TypedName next;
    if (!ResolveAt(at.folder->fd(), at.folder->path(),
                   std::string(target, static_cast<std::size_t>(length)), path, &next, error)) {
      return false;
    }
    at = std::move(next);
    *through_link = true;
  }
  *out = std::move(at);
  return true;
}

FolderRef OpenFolderPath(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = CannotOpen(path, ENOENT);
    return nullptr;
  }
  return OpenResolved(AT_FDCWD, ".", path, path, error);
}

ResolveWay LastResolveWay() { return last_way; }
void PretendNoOpenat2(bool pretend) { no_openat2 = pretend; }

}  // namespace quorvel::cli
