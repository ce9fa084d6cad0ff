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

// Reads the names of --files-from one at a time (a line, or up to a NUL
// with -0), as the work goes.
class NameList {
 public:
  explicit NameList(const CommandLine& command)
      : separator_(command.null_separated ? '\0' : '\n') {
    if (command.files_from == "-") {
      stream_ = stdin;
    } else {
      stream_ = std::fopen(command.files_from->c_str(), "rbe");
      owned_ = stream_ != nullptr;
      if (stream_ == nullptr) error_ = errno;
    }
  }
  ~NameList() {
    if (owned_) std::fclose(stream_);
  }
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // The open error, 0 when the list is open.
  int error() const { return error_; }
  // The next name, or false at the end (or a read error, then in error()).
  bool Next(std::string* name) {
    if (stream_ == nullptr) return false;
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

 private:
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  int separator_;
  int error_ = 0;
};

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

bool ForEachFile(const CommandLine& command, const GiveFound& give) {
  for (const std::string& file : command.files) {
    if (!Expand(command, file, give)) return false;
  }
  if (!command.files_from) return true;
  NameList list(command);
  const std::string list_name =
      command.files_from == "-" ? std::string("standard input") : QuotedName(*command.files_from);
  if (list.error() != 0) {
    give(Found{Found::Error, *command.files_from, false,
               "cannot open the list " + list_name + ": " + Reason(list.error())});
    return false;
  }
  std::string name;
  while (list.Next(&name)) {
    if (!Expand(command, name, give)) return false;
  }
  if (list.error() != 0) {
    give(Found{Found::Error, *command.files_from, false,
               "cannot read the list " + list_name + ": " + Reason(list.error())});
    return false;
  }
  return true;
}

FileCount CountFiles(const CommandLine& command) {
  FileCount count;
  std::vector<platform::FileIdentity>* identities = &count.identities;
  // Every FILE counts, one left alone too: it is an original.
  auto identify = [&](const Found& found, struct stat* status) {
    if (found.kind != Found::File || stat(found.path.c_str(), status) != 0) return false;
    identities->push_back(platform::FileIdentity{static_cast<std::uint64_t>(status->st_dev),
                                                 static_cast<std::uint64_t>(status->st_ino)});
    return true;
  };
  if (command.files_from == "-") {
    for (const std::string& file : command.files) {
      Expand(command, file, [&](const Found& found) {
        struct stat status;
        identify(found, &status);
        return true;
      });
    }
    return count;
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool sized = true;
  ForEachFile(command, [&](const Found& found) {
    struct stat status;
    const bool known = identify(found, &status);
    const Plan plan = MakePlan(command, found);
    if (plan.kind == Plan::PassOver) return true;
    ++files;
    if (plan.kind == Plan::Work) {
      if (known && S_ISREG(status.st_mode)) {
        bytes += static_cast<std::uint64_t>(status.st_size);
      } else {
        sized = false;
      }
    }
    return true;
  });
  count.files = files;
  if (sized) count.bytes = bytes;
  return count;
}

}  // namespace quorvel::cli
