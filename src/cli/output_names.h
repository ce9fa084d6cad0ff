// Output names of a run of many files: for each name the FILEs stand for,
// what is to be done with it (work, skip, pass over, fail) and the name of
// its output: FILE + SUFFIX to encrypt, FILE less SUFFIX to decrypt, under
// the output folder (-o) when one is given; rekey writes FILE itself. Pure
// functions of their arguments: nothing is looked up or made here.
#ifndef QUORVEL_CLI_OUTPUT_NAMES_H
#define QUORVEL_CLI_OUTPUT_NAMES_H

#include <string>
#include <string_view>
#include <utility>

#include "command_line.h"
#include "file_list.h"

namespace quorvel::cli {

// What is to be done with one name, decided in order before its work.
struct Plan {
  // Existing: --skip-existing found the output there (decided by the run,
  // never here).
  enum Kind { Work, Skip, PassOver, Fail, Existing };
  Plan() = default;
  Plan(Kind kind_of, std::string destination_of, std::string message_of)
      : kind(kind_of), destination(std::move(destination_of)), message(std::move(message_of)) {}

  Kind kind = Work;
  std::string destination;
  std::string message;    // Skip, Fail: said always; PassOver, Existing: said with -v
  std::string below;      // Work under -o: the output's path below the output folder
  bool absolute = false;  // Work under -o: an absolute FILE, its leading '/' taken off
};

// True when one component of `path` (between slashes) is "..".
bool HasDotDot(std::string_view path);

// The plan for `found` under `command` (its mode, suffix and output
// folder): an Error fails with its message; a link is passed over, any
// other file that is not regular skipped. To encrypt, a name that already
// ends in the suffix is skipped; to decrypt, one that does not fails, or
// is passed over when found below a folder, and one that is only the
// suffix fails. Under an output folder (-o) the FILE's path is kept below
// it, as tar keeps a member's: an absolute one without its leading '/'
// (plan.absolute says so), --strip-components=N first taking off its first
// N components ("." and empty ones not counted; a path with no more than N
// fails); a path with ".." fails, as its output would land outside.
Plan MakePlan(const CommandLine& command, const Found& found);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_OUTPUT_NAMES_H
