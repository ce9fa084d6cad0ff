// The folders above an output under the output folder (-o) of a run of
// many files, made as its work starts.
#ifndef QUORVEL_CLI_PARENT_FOLDERS_H
#define QUORVEL_CLI_PARENT_FOLDERS_H

#include <string>

namespace quorvel::cli {

// Makes the folders above `path` that are missing (mode 0777 less the
// umask, as mkdir gives); one that exists is taken as it is. False after
// saying why not (report.h).
bool MakeParents(const std::string& path);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_PARENT_FOLDERS_H
