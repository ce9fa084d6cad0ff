// quorvel check: what each FILE is, from its length and its last bytes,
// without decrypting it and without writing anything anywhere: the verdict
// of the key check (filecrypt/key_check.h) under the run's key.
//
// The FILEs are listed as for the other commands of many files
// (file_list.h: operands, --files-from, -0, -r) and, with -S, only names
// ending in SUFFIX are taken (those below a folder that do not are passed
// over, a typed one fails). Each is opened relative to its folder without
// following a link, checked to be a regular file, read with one pread of
// its last 17 bytes and closed: no thread, no pipeline, so that ten
// thousand files take well under a second.
//
// Standard output gets one line per FILE, in order:
//   NAME: key fits
//   NAME: cannot tell (WHY)
//   NAME: wrong key (WHY)
//   NAME: not an encrypted file (WHY)
//   NAME: truncated (WHY)
// -v adds WHY to "key fits" too; -q prints only the FILEs that are wrong
// (every verdict but "key fits" and "cannot tell") and no summary. A FILE
// that cannot be opened or read, a link, or anything but a regular file is
// a message on standard error and counts as wrong. Unless -q, a summary on
// standard error ends the run: "checked N files: A key fits, B cannot
// tell, C wrong key, ...", the counts that are not zero.
// Exit status: 0 when no FILE is wrong, 1 otherwise.
#ifndef QUORVEL_CLI_CHECK_H
#define QUORVEL_CLI_CHECK_H

#include "command_line.h"

namespace quorvel::cli {

// Runs `command` (mode Check) and returns the exit status.
int RunCheck(const CommandLine& command);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_CHECK_H
