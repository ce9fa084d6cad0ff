#include "endpoints.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "output_file.h"
#include "report.h"

namespace quorvel::cli {
namespace {

// Which file a status describes, as platform::FileIdentity says it.
platform::FileIdentity IdentityOf(const struct stat& status) {
  return platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)};
}

// The key file, the source and the other FILEs of the run are never a
// destination.
bool RefuseProtected(const std::string& path, const struct stat& status, const Source& source,
                     const platform::FileIdentity& key_identity,
                     const std::function<bool(const platform::FileIdentity&)>& run_file) {
  if (IdentityOf(status) == key_identity) {
    Complain("refusing to overwrite the key file: %s is the key file", QuotedName(path).c_str());
    return true;
  }
  if (source.identity == IdentityOf(status)) {
    Complain("refusing to overwrite the source: %s is the same file as %s",
             QuotedName(path).c_str(), source.name.c_str());
    return true;
  }
  if (run_file && run_file(IdentityOf(status))) {
    Complain("refusing to overwrite %s: it is one of the FILEs of this run",
             QuotedName(path).c_str());
    return true;
  }
  return false;
}

// Whether `folder` is sticky and anyone may write in it (as /tmp).
bool IsSharedFolder(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// "user 'name' (uid N)", or "uid N" for a user without a name.
std::string UserText(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return "user " + QuotedName(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// The status of the folder `path` is in and of the entry `path` names in
// it, the entry itself (a link is not followed).
bool StatEntry(const std::string& path, struct stat* folder, struct stat* entry) {
  const std::size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fstat(fd, folder) == 0 &&
                  fstatat(fd, base.c_str(), entry, AT_SYMLINK_NOFOLLOW) == 0;
  close(fd);
  return ok;
}

// A FIFO opened as `fd` (its status `fifo`) through the name `path`, or a
// link on the way to it, that sits in a shared folder and belongs neither
// to us nor to the folder's owner: says so and returns true.
bool RefusePlantedFifo(const std::string& path, int fd, const struct stat& fifo) {
  const uid_t me = geteuid();
  struct stat folder, entry;
  if (!StatEntry(path, &folder, &entry)) {
    Complain("cannot open %s: %s", QuotedName(path).c_str(), Reason(errno));
    return true;
  }
  const bool link = S_ISLNK(entry.st_mode);
  if (!link && (entry.st_dev != fifo.st_dev || entry.st_ino != fifo.st_ino)) {
    Complain("refusing to write %s: it changed while it was being opened",
             QuotedName(path).c_str());
    return true;
  }
  if (IsSharedFolder(folder) && entry.st_uid != me && entry.st_uid != folder.st_uid) {
    Complain("refusing to write %s: it is %s in a shared folder, owned by %s, who is neither"
             " you nor the folder's owner",
             QuotedName(path).c_str(), link ? "a link to a FIFO" : "a FIFO",
             UserText(entry.st_uid).c_str());
    return true;
  }
  if (!link) return false;
  // Where the link leads: the FIFO's own folder.
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(self.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;  // no /proc: the link's folder was checked
  target[length] = '\0';
  struct stat fifo_folder, fifo_entry;
  if (StatEntry(target, &fifo_folder, &fifo_entry) && IsSharedFolder(fifo_folder) &&
      fifo.st_uid != me && fifo.st_uid != fifo_folder.st_uid) {
    Complain("refusing to write %s: it leads to the FIFO %s in a shared folder, owned by %s,"
             " who is neither you nor the folder's owner",
             QuotedName(path).c_str(), QuotedName(target).c_str(), UserText(fifo.st_uid).c_str());
    return true;
  }
  return false;
}

}  // namespace

Source::~Source() {
  if (owned && stream != nullptr) std::fclose(stream);
}

namespace {

// Whether the file open on `fd`, whose status is `status`, is on /sys. A
// file system's type does not change while it is mounted, so the device of
// the last file found on no /sys spares the look to the files after it on
// the same one (a run's files are mostly on one); each thread has its own.
bool OnSysfs(int fd, const struct stat& status) {
  thread_local bool known = false;
  thread_local dev_t known_not_sysfs = 0;
  if (known && status.st_dev == known_not_sysfs) return false;
  struct statfs volume;
  if (fstatfs(fd, &volume) != 0) return false;
  if (volume.f_type == SYSFS_MAGIC) return true;
  known = true;
  known_not_sysfs = status.st_dev;
  return false;
}

// The rest of opening a regular-file source whose status is `status`, to be
// read from `offset` on: refuses a /sys attribute file, notes the length
// left and the identity. False after saying why.
bool RegularSource(Source& source, const struct stat& status, off_t offset) {
  if (OnSysfs(fileno(source.stream), status)) {
    // Its size says a page, whatever it holds: the length shows only at
    // the end of reading it, which a pipe gives.
    Complain("cannot read %s: it is a /sys attribute file, whose size is not its length;"
             " pipe it through cat (cat FILE | quorvel ... - DESTINATION)",
             source.name.c_str());
    return false;
  }
  const std::uint64_t start =
      offset > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(offset),
                                            static_cast<std::uint64_t>(status.st_size))
                 : 0;
  source.size = static_cast<std::uint64_t>(status.st_size) - start;
  source.identity = IdentityOf(status);
  return true;
}

}  // namespace

bool OpenSource(const std::string& path, Source& source, bool regular_only) {
  if (path == "-") {
    source.name = "standard input";
    source.stream = stdin;
  } else if (regular_only) {
    source.name = QuotedName(path);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd < 0) {
      Complain("cannot open %s: %s", source.name.c_str(), Reason(errno));
      return false;
    }
    const bool looked = fstat(fd, &status) == 0;
    if (!looked || !S_ISREG(status.st_mode)) {
      const int error = looked ? 0 : errno;
      close(fd);
      if (looked && S_ISDIR(status.st_mode)) {
        Complain("cannot read %s: %s", source.name.c_str(), Reason(EISDIR));
      } else {
        Complain("cannot read %s: %s", source.name.c_str(),
                 error != 0 ? Reason(error) : "not a regular file");
      }
      return false;
    }
    // Opened with no status flag but O_NONBLOCK, which means nothing for a
    // regular file: it stays.
    source.stream = fdopen(fd, "rb");
    if (source.stream == nullptr) {
      const int error = errno;
      close(fd);
      Complain("cannot open %s: %s", source.name.c_str(), Reason(error));
      return false;
    }
    source.owned = true;
    // Opened here, so read from its start; looked at once.
    return RegularSource(source, status, 0);
  } else {
    source.name = QuotedName(path);
    source.stream = platform::OpenStream(path.c_str(), "rb");
    if (source.stream == nullptr) {
      Complain("cannot open %s: %s", source.name.c_str(), Reason(errno));
      return false;
    }
    source.owned = true;
  }
  struct stat status;
  if (fstat(fileno(source.stream), &status) != 0) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(errno));
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(EISDIR));
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    // Standard input is read from where it stands to its end.
    const off_t offset = source.stream == stdin ? lseek(fileno(source.stream), 0, SEEK_CUR) : 0;
    return RegularSource(source, status, offset);
  }
  return true;
}

bool CheckDestinationFile(const std::string& path, const Source& source,
                          const platform::FileIdentity& key_identity,
                          const DestinationRules& rules, Destination* out) {
  const bool force = rules.force;
  out->mode = NewFileMode();
  // Nothing by that name (the usual case): one look is enough.
  struct stat link_status;
  if (lstat(path.c_str(), &link_status) != 0) return true;  // absent (or the create says why)
  const int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) {
    // A symbolic link that leads nowhere (or round in a loop): it is
    // replaced, with --force.
    if (!force) {
      Complain("%s already exists; use --force to replace it", QuotedName(path).c_str());
      return false;
    }
    return true;
  }
  struct stat status;
  const int stat_result = fstat(probe, &status);
  const int stat_error = errno;
  close(probe);
  if (stat_result != 0) {
    Complain("cannot open %s: %s", QuotedName(path).c_str(), Reason(stat_error));
    return false;
  }
  if (RefuseProtected(path, status, source, key_identity, rules.run_file)) return false;
  if (S_ISDIR(status.st_mode)) {
    Complain("cannot write %s: %s", QuotedName(path).c_str(), Reason(EISDIR));
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    if (!force) {
      Complain("%s already exists; use --force to replace it", QuotedName(path).c_str());
      return false;
    }
    out->mode = status.st_mode & 0777;  // the replaced file's permissions
    return true;
  }
  if (rules.regular_only) {
    Complain("refusing to write %s: it exists and is not a regular file", QuotedName(path).c_str());
    return false;
  }

  // Not a regular file: open it, then make sure the descriptor is what was
  // looked at (the name may have been switched meanwhile).
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENXIO && S_ISFIFO(status.st_mode)) {
      Complain("cannot open %s: it is a FIFO that nothing reads", QuotedName(path).c_str());
    } else {
      Complain("cannot open %s: %s", QuotedName(path).c_str(), Reason(error));
    }
    return false;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) {
    close(fd);
    Complain("refusing to write %s: it changed while it was being opened",
             QuotedName(path).c_str());
    return false;
  }
  if (S_ISFIFO(opened.st_mode) && RefusePlantedFifo(path, fd, opened)) {
    close(fd);
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    Complain("cannot open %s: %s", QuotedName(path).c_str(), Reason(error));
    return false;
  }
  out->in_place = true;
  out->fd = fd;
  return true;
}

std::optional<int> NamedDescriptor(const std::string& path) {
  int fd = -1;
  if (path == "/dev/stdout") {
    fd = STDOUT_FILENO;
  } else if (path == "/dev/stderr") {
    fd = STDERR_FILENO;
  } else {
    std::string_view number;
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      if (path.starts_with(prefix)) number = std::string_view(path).substr(prefix.size());
    }
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    fd = 0;
    for (char digit : number) fd = fd * 10 + (digit - '0');
  }
  if (fcntl(fd, F_GETFD) < 0) return std::nullopt;  // not open: the name as any other
  return fd;
}

bool CheckStreamDestination(std::FILE* stream, const std::string& name, const Source& source,
                            const platform::FileIdentity& key_identity, bool cipher_text) {
  if (cipher_text && isatty(fileno(stream))) {
    Complain("refusing to write cipher text to a terminal (%s); give a DESTINATION file or"
             " redirect standard output",
             name.c_str());
    return false;
  }
  struct stat status;
  if (fstat(fileno(stream), &status) == 0 && IdentityOf(status) == key_identity) {
    Complain("refusing to overwrite the key file: %s is the key file", name.c_str());
    return false;
  }
  if (fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode) &&
      source.identity == IdentityOf(status)) {
    Complain("refusing to overwrite the source: %s is the same file as %s", name.c_str(),
             source.name.c_str());
    return false;
  }
  return true;
}

OwnedStream::~OwnedStream() {
  if (stream != nullptr) std::fclose(stream);
}

bool OwnedStream::Close() {
  std::FILE* closing = stream;
  stream = nullptr;
  return std::fclose(closing) == 0;
}

}  // namespace quorvel::cli
