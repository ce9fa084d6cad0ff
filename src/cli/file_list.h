// The FILEs a run of many files (-S, rekey) stands for, in the order the
// command line gives them: the operands, then the names of --files-from
// (a line each, or up to a NUL with -0), each folder walked with -r.
// Listing only looks: nothing here opens a FILE for its work.
#ifndef QUORVEL_CLI_FILE_LIST_H
#define QUORVEL_CLI_FILE_LIST_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/platform.h"

namespace quorvel::cli {

// One name the FILEs stand for: typed (an operand or a line of the list) or
// found below a folder given with -r.
struct Found {
  enum Kind { File, Link, Other, Error } kind = File;
  std::string path;
  bool below_folder = false;  // found with -r, not typed
  std::string error;          // Error: the message
};

// What `give` is handed, one name at a time; it returns false to stop.
using GiveFound = std::function<bool(const Found&)>;

// Every FILE the command line stands for, in order: the operands, then the
// names of --files-from (read as the work goes, empty lines passed over);
// each expanded by -r: a folder's entries in bytewise order, folders walked
// into where they come, links not followed. Returns false once `give` does, or when the list
// cannot be opened or read (said through `give` as an Error).
bool ForEachFile(const CommandLine& command, const GiveFound& give);

// The count and total size of the FILEs a run will work on, looked up
// before it starts, and which files every FILE is (`identities`, left
// alone ones too: each is an original), so that none is another's
// destination. A list on standard input is read once, as the work goes:
// then no count and no total, and only the operands' identities.
struct FileCount {
  std::uint64_t files = 0;             // 0 when not known
  std::optional<std::uint64_t> bytes;  // when every FILE's size was known
  std::vector<platform::FileIdentity> identities;
};
FileCount CountFiles(const CommandLine& command);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FILE_LIST_H
