// The FILEs a run of many files (-S, rekey) stands for, in the order the
// command line gives them: the operands, then the names of --files-from
// (a line each, or up to a NUL with -0), each folder walked with -r.
// Listing only looks: nothing here opens a FILE for its work. A folder is
// walked on descriptors (tree_walk.h): each entry below it comes with its
// folder held open and its name there.
#ifndef QUORVEL_CLI_FILE_LIST_H
#define QUORVEL_CLI_FILE_LIST_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "command_line.h"
#include "folder.h"
#include "platform/platform.h"

namespace quorvel::cli {

// One name the FILEs stand for: typed (an operand or a line of the list) or
// found below a folder given with -r.
struct Found {
  enum Kind { File, Link, Other, Error };
  Found() = default;
  Found(Kind kind_of, std::string path_of, bool below, std::string error_text)
      : kind(kind_of),
        path(std::move(path_of)),
        below_folder(below),
        error(std::move(error_text)) {}

  Kind kind = File;
  std::string path;           // for messages, and the name of a typed FILE
  bool below_folder = false;  // found with -r, not typed
  std::string error;          // Error: the message
  // Found with -r: the folder it is in, held open, its name there, and its
  // status as listed; the work opens it relative to that folder, never by
  // `path`.
  FolderRef folder;
  std::string name;
  std::optional<struct stat> status;
};

// What `give` is handed, one name at a time; it returns false to stop.
using GiveFound = std::function<bool(const Found&)>;

// The list of --files-from, opened once for the run (none without the
// option) and read as the work goes: "-" is standard input. A list that is
// a regular file may be read a first time to count its FILEs (Rewind); one
// that is not (a pipe by a name, <(...), a FIFO) is read once, like "-".
class FileList {
 public:
  explicit FileList(const CommandLine& command);
  ~FileList();
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  bool given() const { return given_; }
  // How messages name it: "standard input" or the quoted name.
  const std::string& name() const { return name_; }
  // The open error, 0 when it is open (or not given).
  int error() const { return error_; }
  // The file it is, once open.
  const std::optional<platform::FileIdentity>& identity() const { return identity_; }
  // A regular file that is not standard input: it may be counted first.
  bool countable() const { return countable_; }
  // The next name, or false at the end (or a read error, then in error());
  // empty names are passed over.
  bool Next(std::string* name);
  // Back to the first name, after a count. False (error() set) when the
  // list cannot be read again.
  bool Rewind();

 private:
  bool given_ = false;
  std::string name_;
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  bool countable_ = false;
  int separator_ = '\n';
  int error_ = 0;
  std::optional<platform::FileIdentity> identity_;
};

// Every FILE the command line stands for, in order: the operands, then the
// names of `list` (read as the work goes, from where it stands); each
// expanded by -r: a folder's entries in bytewise order, folders walked into
// where they come, links not followed. Returns false once `give` does, or
// when the list cannot be read (said through `give` as an Error).
bool ForEachFile(const CommandLine& command, FileList& list, const GiveFound& give);

// The count and total size of the FILEs a run will work on, looked up
// before it starts, when they can be: the operands and a countable list
// (then rewound); each FILE met, left alone ones too (each is an original),
// goes into `files` (run_files.h), so that none is another's destination.
// A list that is not countable is read once, as the work goes: then no
// count and no total, and only the operands' identities go in.
struct FileCount {
  std::uint64_t files = 0;             // 0 when not known
  std::optional<std::uint64_t> bytes;  // when every FILE's size was known
};
class RunFiles;
FileCount CountFiles(const CommandLine& command, FileList& list, RunFiles& files);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FILE_LIST_H
