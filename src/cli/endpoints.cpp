#include "endpoints.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <utility>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "file_owner.h"
#include "report.h"

namespace quorvel::cli {

platform::FileIdentity IdentityOf(const struct stat& status) {
  return platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)};
}

namespace {

// The key file, the source and the other FILEs of the run are never a
// destination, named `name` in messages; the source only when `status` is a
// regular file's (standard output may be a terminal that is also the
// source). The one place these refusals are said.
bool RefuseProtected(const std::string& name, const struct stat& status, const Source& source,
                     const DestinationRules& rules) {
  if (IdentityOf(status) == rules.key_identity) {
    Complain("refusing to overwrite the key file: %s is the key file", name.c_str());
    return true;
  }
  if (source.identity == IdentityOf(status)) {
    Complain("refusing to overwrite the source: %s is the same file as %s", name.c_str(),
             source.name.c_str());
    return true;
  }
  if (rules.run_file && rules.run_file(IdentityOf(status))) {
    Complain("refusing to overwrite %s: it is one of the FILEs of this run", name.c_str());
    return true;
  }
  return false;
}

// The status of the folder `path` is in and of the entry `path` names in
// it, the entry itself (a link is not followed).
bool StatEntry(const std::string& path, struct stat* folder, struct stat* entry) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      fstat(fd, folder) == 0 && fstatat(fd, base.c_str(), entry, AT_SYMLINK_NOFOLLOW) == 0;
  close(fd);
  return ok;
}

// A FIFO opened as `fd` (its status `fifo`) through the entry `where`, or a
// link there on the way to it, that sits in a shared folder and belongs
// neither to us nor to the folder's owner: says so and returns true.
bool RefusePlantedFifo(const Location& where, int fd, const struct stat& fifo) {
  const std::string name = QuotedName(where.path);
  const uid_t me = geteuid();
  const struct stat& folder = where.entry.folder->status();
  struct stat entry;
  if (fstatat(where.entry.folder->fd(), where.entry.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) !=
      0) {
    Complain("cannot open %s: %s", name.c_str(), Reason(errno));
    return true;
  }
  const bool link = S_ISLNK(entry.st_mode);
  if (!link && (entry.st_dev != fifo.st_dev || entry.st_ino != fifo.st_ino)) {
    Complain("refusing to write %s: it changed while it was being opened", name.c_str());
    return true;
  }
  if (IsSharedFolder(folder) && entry.st_uid != me && entry.st_uid != folder.st_uid) {
    Complain(
        "refusing to write %s: it is %s in a shared folder, owned by %s, who is neither"
        " you nor the folder's owner",
        name.c_str(), link ? "a link to a FIFO" : "a FIFO", OwnerText(entry.st_uid).c_str());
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
    Complain(
        "refusing to write %s: it leads to the FIFO %s in a shared folder, owned by %s,"
        " who is neither you nor the folder's owner",
        name.c_str(), QuotedName(target).c_str(), OwnerText(fifo.st_uid).c_str());
    return true;
  }
  return false;
}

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

// The rest of opening a source whose status is now source.status, to be
// read from `offset` on: refuses a directory and a /sys attribute file,
// notes a regular file's length left, identity and attributes. False after
// saying why.
bool TakeSource(Source& source, off_t offset) {
  const struct stat& status = source.status;
  if (S_ISDIR(status.st_mode)) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(EISDIR));
    return false;
  }
  if (!S_ISREG(status.st_mode)) return true;
  if (OnSysfs(source.fd, status)) {
    // Its size says a page, whatever it holds: the length shows only at
    // the end of reading it, which a pipe gives.
    Complain(
        "cannot read %s: it is a /sys attribute file, whose size is not its length;"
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
  SourceAttributes attributes;
  AttributeProblem unused;  // only extended attributes, not asked, can fail
  if (CaptureAttributes(source.fd, status, Keep{}, &attributes, &unused)) {
    source.attributes = std::move(attributes);
  }
  return true;
}

// Says why the typed `path` could not be resolved (`error` from folder.h),
// with `verb` ("open", "create") in the text of a name that cannot be
// opened.
void ComplainOfResolution(const std::string& path, const char* verb, const std::string& error) {
  if (error.rfind("refusing", 0) == 0) {
    Complain("%s", error.c_str());
  } else {
    Complain("cannot %s %s: %s", verb, QuotedName(path).c_str(), Reason(errno));
  }
}

// An output written straight to its descriptor: no cipher text on a
// terminal, never the key file nor the source.
bool CheckDirect(const Output& output, const Source& source, const DestinationRules& rules) {
  if (rules.cipher_text && isatty(output.fd())) {
    Complain(
        "refusing to write cipher text to a terminal (%s); give a DESTINATION file or"
        " redirect standard output",
        output.name().c_str());
    return false;
  }
  struct stat status;
  if (fstat(output.fd(), &status) != 0) return true;
  DestinationRules direct = rules;
  direct.run_file = nullptr;
  Source unnamed;  // a device or terminal as the source is no refusal
  return !RefuseProtected(output.name(), status, S_ISREG(status.st_mode) ? source : unnamed,
                          direct);
}

}  // namespace

bool ResolveSource(const std::string& path, Location* where) {
  std::string error;
  if (!ResolveTypedFile(path, &where->entry, &where->through_link, &error)) {
    ComplainOfResolution(path, "open", error);
    return false;
  }
  where->path = path;
  return true;
}

bool ResolveDestination(const std::string& path, Location* where) {
  std::string error;
  if (!ResolveTypedName(path, &where->entry, &error)) {
    ComplainOfResolution(path, "create", error);
    return false;
  }
  where->path = path;
  return true;
}

Source::~Source() {
  if (owned && fd >= 0) close(fd);
}

bool OpenSourceAt(const Location& where, Source& source, bool regular_only) {
  source.name = QuotedName(where.path);
  const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
  source.fd = openat(where.entry.folder->fd(), where.entry.name.c_str(), flags | O_NOFOLLOW);
  if (source.fd < 0) {
    Complain("cannot open %s: %s", source.name.c_str(), Reason(errno));
    return false;
  }
  source.owned = true;
  if (fstat(source.fd, &source.status) != 0) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(errno));
    return false;
  }
  // Opened with no status flag but O_NONBLOCK, which means nothing for a
  // regular file: it stays.
  if (regular_only && !S_ISREG(source.status.st_mode) && !S_ISDIR(source.status.st_mode)) {
    Complain("cannot read %s: not a regular file", source.name.c_str());
    return false;
  }
  if (!TakeSource(source, 0)) return false;  // opened here: read from its start
  source.original =
      Original{where.entry, where.path, ReadStatusOf(source.status), where.through_link};
  return true;
}

bool OpenSource(const std::string& path, Source& source, bool regular_only) {
  if (path == "-") {
    source.name = "standard input";
    source.fd = STDIN_FILENO;
    if (fstat(source.fd, &source.status) != 0) {
      Complain("cannot read %s: %s", source.name.c_str(), Reason(errno));
      return false;
    }
    // Standard input is read from where it stands to its end.
    return TakeSource(source, S_ISREG(source.status.st_mode) ? lseek(source.fd, 0, SEEK_CUR) : 0);
  }
  Location where;
  return ResolveSource(path, &where) && OpenSourceAt(where, source, regular_only);
}

Output::~Output() {
  file_.Discard();
  if (owned_ && fd_ >= 0) close(fd_);
}

// The rest of opening the existing entry at `where`, whose status is
// `status` and that is no regular file nor folder (a device, a FIFO): open
// it without truncating or blocking, then make sure the descriptor is what
// was looked at (the name may have been switched meanwhile).
bool OpenInPlace(const Location& where, const struct stat& status, const Source& source,
                 const DestinationRules& rules, Output* output) {
  const std::string& name = output->name_;
  const int fd = openat(where.entry.folder->fd(), where.entry.name.c_str(),
                        O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENXIO && S_ISFIFO(status.st_mode)) {
      Complain("cannot open %s: it is a FIFO that nothing reads", name.c_str());
    } else {
      Complain("cannot open %s: %s", name.c_str(), Reason(error));
    }
    return false;
  }
  output->kind_ = OutputKind::Device;
  output->fd_ = fd;
  output->owned_ = true;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino ||
      S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) {
    Complain("refusing to write %s: it changed while it was being opened", name.c_str());
    return false;
  }
  if (S_ISFIFO(opened.st_mode) && RefusePlantedFifo(where, fd, opened)) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Complain("cannot open %s: %s", name.c_str(), Reason(errno));
    return false;
  }
  return CheckDirect(*output, source, rules);
}

bool OpenOutput(const std::string& path, const Source& source, const DestinationRules& rules,
                Output* output) {
  if (path == "-") {
    output->name_ = "standard output";
    return CheckDirect(*output, source, rules);
  }
  // /dev/stdout, /dev/fd/N and the like, when typed as the DESTINATION:
  // that descriptor, as a stream.
  if (const std::optional<int> named = rules.regular_only ? std::nullopt : NamedDescriptor(path)) {
    output->name_ = QuotedName(path);
    if (*named != STDOUT_FILENO) {
      const int fd = fcntl(*named, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        Complain("cannot open %s: %s", output->name_.c_str(), Reason(errno));
        return false;
      }
      output->kind_ = OutputKind::Descriptor;
      output->fd_ = fd;
      output->owned_ = true;
    }
    return CheckDirect(*output, source, rules);
  }
  Location where;
  return ResolveDestination(path, &where) && OpenOutputAt(where, source, rules, output);
}

bool OpenOutputAt(const Location& where, const Source& source, const DestinationRules& rules,
                  Output* output) {
  const Folder& folder = *where.entry.folder;
  const char* entry = where.entry.name.c_str();
  const std::string name = QuotedName(where.path);
  output->name_ = name;
  output->path_ = where.path;
  output->replace_ = rules.force;
  output->mode_ = NewFileMode();
  const auto make_file = [&] {
    output->kind_ = OutputKind::File;
    if (output->file_.Open(where.entry.folder, where.entry.name)) return true;
    Complain("cannot create %s: %s", name.c_str(), Reason(errno));
    return false;
  };
  // Nothing by that name (the usual case): one look is enough.
  struct stat link_status;
  if (fstatat(folder.fd(), entry, &link_status, AT_SYMLINK_NOFOLLOW) != 0) return make_file();
  const int probe = openat(folder.fd(), entry, O_PATH | O_CLOEXEC);
  if (probe < 0) {
    // A symbolic link that leads nowhere (or round in a loop): it is
    // replaced, with --force.
    if (!rules.force) {
      Complain("%s already exists; use --force to replace it", name.c_str());
      return false;
    }
    return make_file();
  }
  struct stat status;
  const int stat_result = fstat(probe, &status);
  const int stat_error = errno;
  close(probe);
  if (stat_result != 0) {
    Complain("cannot open %s: %s", name.c_str(), Reason(stat_error));
    return false;
  }
  if (RefuseProtected(name, status, source, rules)) return false;
  if (S_ISDIR(status.st_mode)) {
    Complain("cannot write %s: %s", name.c_str(), Reason(EISDIR));
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    if (!rules.force) {
      Complain("%s already exists; use --force to replace it", name.c_str());
      return false;
    }
    output->mode_ = status.st_mode & 0777;  // the replaced file's, for a source without
    return make_file();
  }
  if (rules.regular_only) {
    Complain("refusing to write %s: it exists and is not a regular file", name.c_str());
    return false;
  }

  return OpenInPlace(where, status, source, rules, output);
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

bool Endpoints::Close(bool success, const CloseRules& rules) {
  Output& out = output;
  if (!success) {
    out.file_.Discard();
    return false;
  }
  if (out.kind_ != OutputKind::File) {
    if (!out.owned_) return true;  // standard output stays open
    const int fd = std::exchange(out.fd_, -1);
    out.owned_ = false;
    if (close(fd) != 0) {
      Complain("cannot write %s: %s", out.name_.c_str(), Reason(errno));
      return false;
    }
    return true;
  }
  const CommitResult commit = source.attributes
                                  ? out.file_.Commit(out.replace_, *source.attributes, rules.keep)
                                  : out.file_.Commit(out.replace_, out.mode_);
  if (!commit.ok()) {
    ComplainOfCommit(commit, out.name_);
    return false;
  }
  for (const AttributeProblem& problem : commit.attribute_problems) {
    Complain("warning: %s was made without the source's %s: %s", out.name_.c_str(),
             problem.Describe().c_str(), Reason(problem.system_error));
  }
  if (!rules.remove_original || !source.original) return true;
  return RemoveOriginal(*source.original, OutputDurability{out.path_, commit.folder_error},
                        rules.key_files);
}

}  // namespace quorvel::cli
