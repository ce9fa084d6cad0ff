// Output names of a run of many files: for each name the FILEs stand for,
// what is to be done with it (work, skip, pass over, fail) and the name of
// its output: FILE + SUFFIX to encrypt, FILE less SUFFIX to decrypt, under
// the output folder (-o) when one is given; rekey writes FILE itself. Pure
// functions of their arguments: nothing is looked up or made here.
#ifndef QUORVEL_CLI_OUTPUT_NAMES_H
#define QUORVEL_CLI_OUTPUT_NAMES_H

#include <string>
#include <string_view>

#include "command_line.h"
#include "file_list.h"

namespace quorvel::cli {

// What is to be done with one name, decided in order before its work.
struct Plan {
  enum Kind { Work, Skip, PassOver, Fail } kind = Work;
  std::string destination;
  std::string message;  // Skip, Fail: said always; PassOver: said with -v
};

// True when one component of `path` (between slashes) is "..".
bool HasDotDot(std::string_view path);

// The plan for `found` under `command` (its mode, suffix and output
// folder): an Error fails with its message; a link is passed over, any
// other file that is not regular skipped. To encrypt, a name that already
// ends in the suffix is skipped; to decrypt, one that does not fails, or
// is passed over when found below a folder, and one that is only the
// suffix fails. Under an output folder an absolute path or one with ".."
// fails, as its output would land outside it.
Plan MakePlan(const CommandLine& command, const Found& found);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_OUTPUT_NAMES_H
