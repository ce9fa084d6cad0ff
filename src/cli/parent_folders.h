// The folder an output of a run of many files goes in under the output
// folder (-o DIR): DIR is opened once for the run (made when missing, held
// to the folder owner rule: output_folder.h), and each output's folders
// below it are made or opened relative to DIR's descriptor as its work
// starts, no link below DIR followed.
#ifndef QUORVEL_CLI_PARENT_FOLDERS_H
#define QUORVEL_CLI_PARENT_FOLDERS_H

#include <string>

#include "folder.h"

namespace quorvel::cli {

// Opens the folders of `below` (an output's path under `base`, the output
// folder named `base_path` in messages) but its last component, making
// those missing (mode 0777 less the umask, as mkdir gives), and returns
// the folder the output goes in with the output's name there in `*name`.
// Null after saying why not (report.h).
FolderRef OpenParentBelow(const FolderRef& base, const std::string& base_path,
                          const std::string& below, std::string* name);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_PARENT_FOLDERS_H
