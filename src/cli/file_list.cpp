#include "file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "output_names.h"
#include "quoting.h"
#include "report.h"
#include "run_files.h"

namespace quorvel::cli {
namespace {

// Lists the names of folder `path` in bytewise order and gives each entry
// below it to `give`, folders first walked into; links are not followed.
// Returns false once `give` does.
bool WalkFolder(const std::string& path, const GiveFound& give) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return give(Found{Found::Error, path, true,
                      "cannot read folder " + QuotedName(path) + ": " + Reason(errno)});
  }
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return give(Found{Found::Error, path, true,
                      "cannot read folder " + QuotedName(path) + ": " + Reason(errno)});
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  std::sort(names.begin(), names.end());  // char_traits<char> compares bytes as unsigned
  bool go_on = true;
  if (read_error != 0) {
    go_on = give(Found{Found::Error, path, true,
                       "cannot read folder " + QuotedName(path) + ": " + Reason(read_error)});
  }
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : names) {
    if (!go_on) break;
    struct stat status;
    const std::string child = prefix + name;
    if (fstatat(dirfd(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      go_on = give(Found{Found::Error, child, true,
                         "cannot look at " + QuotedName(child) + ": " + Reason(errno)});
    } else if (S_ISDIR(status.st_mode)) {
      go_on = WalkFolder(child, give);
    } else if (S_ISREG(status.st_mode)) {
      go_on = give(Found{Found::File, child, true, {}});
    } else {
      go_on = give(Found{S_ISLNK(status.st_mode) ? Found::Link : Found::Other, child, true, {}});
    }
  }
  closedir(folder);
  return go_on;
}

// Gives what one typed FILE stands for: itself, or with -r and a folder,
// every entry below it.
bool Expand(const CommandLine& command, const std::string& file, const GiveFound& give) {
  struct stat status;
  if (command.recursive && stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return WalkFolder(file, give);
  }
  return give(Found{Found::File, file, false, {}});
}

}  // namespace

FileList::FileList(const CommandLine& command)
    : given_(command.files_from.has_value()), separator_(command.null_separated ? '\0' : '\n') {
  if (!given_) return;
  int fd = -1;
  if (*command.files_from == "-") {
    name_ = "standard input";
    stream_ = stdin;
    fd = STDIN_FILENO;
  } else {
    name_ = QuotedName(*command.files_from);
    // A FIFO is waited for, as a reader of it would: its writer comes
    // when it comes (the list is what the run reads first).
    fd = open(command.files_from->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    stream_ = fdopen(fd, "rb");
    if (stream_ == nullptr) {
      error_ = errno;
      close(fd);
      return;
    }
    owned_ = true;
  }
  struct stat status;
  if (fstat(fd, &status) == 0) {
    identity_ = platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                       static_cast<std::uint64_t>(status.st_ino)};
    countable_ = owned_ && S_ISREG(status.st_mode);
    if (S_ISDIR(status.st_mode)) error_ = EISDIR;
  }
}

FileList::~FileList() {
  if (owned_) std::fclose(stream_);
}

bool FileList::Next(std::string* name) {
  if (stream_ == nullptr || error_ != 0) return false;
  for (;;) {
    name->clear();
    int c;
    bool any = false;
    while ((c = std::getc(stream_)) != EOF) {
      any = true;
      if (c == separator_) break;
      name->push_back(static_cast<char>(c));
    }
    if (!any) {
      if (std::ferror(stream_)) error_ = errno != 0 ? errno : EIO;
      return false;
    }
    if (!name->empty()) return true;  // empty lines are passed over
  }
}

bool FileList::Rewind() {
  if (!countable_ || stream_ == nullptr) return false;
  if (std::fseek(stream_, 0, SEEK_SET) != 0) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  std::clearerr(stream_);
  return true;
}

bool ForEachFile(const CommandLine& command, FileList& list, const GiveFound& give) {
  for (const std::string& file : command.files) {
    if (!Expand(command, file, give)) return false;
  }
  if (!list.given()) return true;
  if (list.error() != 0) {
    give(Found{Found::Error, *command.files_from, false,
               "cannot open the list " + list.name() + ": " + Reason(list.error())});
    return false;
  }
  std::string name;
  while (list.Next(&name)) {
    if (!Expand(command, name, give)) return false;
  }
  if (list.error() != 0) {
    give(Found{Found::Error, *command.files_from, false,
               "cannot read the list " + list.name() + ": " + Reason(list.error())});
    return false;
  }
  return true;
}

FileCount CountFiles(const CommandLine& command, FileList& list, RunFiles& files) {
  FileCount count;
  // Every FILE counts, one left alone too: it is an original.
  auto identify = [&](const Found& found, struct stat* status) {
    if (found.kind != Found::File || stat(found.path.c_str(), status) != 0) return false;
    files.AddFile(platform::FileIdentity{static_cast<std::uint64_t>(status->st_dev),
                                         static_cast<std::uint64_t>(status->st_ino)});
    return true;
  };
  if (list.given() && (!list.countable() || list.error() != 0)) {
    for (const std::string& file : command.files) {
      Expand(command, file, [&](const Found& found) {
        struct stat status;
        identify(found, &status);
        return true;
      });
    }
    return count;
  }
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  bool sized = true;
  ForEachFile(command, list, [&](const Found& found) {
    struct stat status;
    const bool known = identify(found, &status);
    const Plan plan = MakePlan(command, found);
    if (plan.kind == Plan::PassOver) return true;
    ++total;
    if (plan.kind == Plan::Work) {
      if (known && S_ISREG(status.st_mode)) {
        bytes += static_cast<std::uint64_t>(status.st_size);
      } else {
        sized = false;
      }
    }
    return true;
  });
  if (list.given()) list.Rewind();
  count.files = total;
  if (sized) count.bytes = bytes;
  return count;
}

}  // namespace quorvel::cli
