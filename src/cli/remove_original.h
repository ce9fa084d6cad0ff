// --rm: removing an original once its output is committed.
#ifndef QUORVEL_CLI_REMOVE_ORIGINAL_H
#define QUORVEL_CLI_REMOVE_ORIGINAL_H

#include <string>

#include "run_one.h"

namespace quorvel::cli {

// Removes `path`, the original of a committed output; never the run's key
// file nor anything but a regular file (looked at without following a
// link). False after saying why not (report.h).
bool RemoveOriginal(const RunContext& run, const std::string& path);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REMOVE_ORIGINAL_H
