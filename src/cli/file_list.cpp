/*
 * Turns the typed names and the names read from a list into a stream of Found entries handed to a
 * callback. Both kinds of name go through Expand, which walks a folder when -r is set, and a
 * callback that returns false ends the run over them. CountFiles, meant to run before the work,
 * makes the same pass to total files and bytes and to record identities in RunFiles, then rewinds
 * the list so that a second pass can read it again. The list's stream position and error_ are
 * shared by both passes.
 */
#include "file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "output_names.h"
#include "quoting.h"
#include "report.h"
#include "run_files.h"
#include "tree_walk.h"

namespace quorvel::cli {
namespace {

// What the walk of a typed folder gives, as the run takes it.
Found FoundOf(const TreeEntry& entry) {
  Found found;
  found.path = entry.path;
  found.below_folder = true;
  switch (entry.kind) {
    case TreeEntry::File:
      found.kind = Found::File;
      break;
    case TreeEntry::Link:
      found.kind = Found::Link;
      break;
    case TreeEntry::Other:
      found.kind = Found::Other;
      break;
    case TreeEntry::Error:
      found.kind = Found::Error;
      found.error = entry.error;
      // An error entry leaves here with only its path and message; folder, name and status stay
      // unset.
      return found;
  }
  found.folder = entry.folder;
  found.name = entry.name;
  found.status = entry.status;
  return found;
}

// Gives what one typed FILE stands for: itself, or with -r and a folder,
// every entry below it.
bool Expand(const CommandLine& command, const std::string& file, const GiveFound& give) {
  struct stat status;
  // stat follows links, so a typed link to a folder is walked too. A name stat cannot reach is
  // still given as a File.
  if (command.recursive && stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return WalkTypedFolder(file, DefaultOpenFolders(),
                           [&give](const TreeEntry& entry) { return give(FoundOf(entry)); });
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
      // fdopen failed, so no stream owns the descriptor and it must be closed by hand, after errno
      // is saved.
      close(fd);
      return;
    }
    owned_ = true;
  }
  struct stat status;
  if (fstat(fd, &status) == 0) {
    identity_ = platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                       static_cast<std::uint64_t>(status.st_ino)};
    // Only a regular file opened here can be read twice; standard input never counts, even when
    // redirected from one.
    countable_ = owned_ && S_ISREG(status.st_mode);
    // Opening a folder for reading succeeds, so it is turned down here, before the first read.
    if (S_ISDIR(status.st_mode)) error_ = EISDIR;
  }
}

FileList::~FileList() {
  if (owned_) std::fclose(stream_);
}

// Reads up to the separator, which is dropped. A last name without one is still returned: "a\n\nb"
// gives "a", then "b", then false. False means the end or a failure, and error() tells which.
bool FileList::Next(std::string* name) {
  if (stream_ == nullptr || error_ != 0) return false;
  for (;;) {
    name->clear();
    // An int, so that EOF stays distinct from a byte 0xFF in a name.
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

// Typed files come first, so they have already been given when a list that could not be opened is
// reported. A list failure is itself given as a Found::Error, and the result is false whatever the
// callback answers.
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
    if (found.kind != Found::File) return false;
    if (found.status) {
      *status = *found.status;
    } else if (stat(found.path.c_str(), status) != 0) {
      return false;
    }
    files.AddFile(platform::FileIdentity{static_cast<std::uint64_t>(status->st_dev),
                                         static_cast<std::uint64_t>(status->st_ino)});
    return true;
  };
  // A list that can be read only once is left unread for the work: the typed files are still
  // identified, but the count is returned without totals.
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
    // Identified before the plan is known, so a file passed over is recorded though not counted.
    // When this is false, status may be unset and must not be read.
    const bool known = identify(found, &status);
    const Plan plan = MakePlan(command, found);
    if (plan.kind == Plan::PassOver) return true;
    ++total;
    if (plan.kind == Plan::Work) {
      if (known && S_ISREG(status.st_mode)) {
        bytes += static_cast<std::uint64_t>(status.st_size);
      } else {
        // One file of unknown size leaves the byte total unset: 3 and 5 bytes give 8, but with a
        // FIFO to work on as well only the file count is given.
        sized = false;
      }
    }
    return true;
  });
  // A failed seek sets error_, which the next ForEachFile reports.
  if (list.given()) list.Rewind();
  count.files = total;
  if (sized) count.bytes = bytes;
  return count;
}

}  // namespace quorvel::cli
