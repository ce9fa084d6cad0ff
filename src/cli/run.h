// The entry of encrypt, decrypt and rekey: loads the key (key_file.h) before
// any other file is opened, sets the run's thread budget (resources.h), and
// hands the work to one file (run_one.h) or, with -S and for rekey, to a run
// of many (run_many.h); then says once if fewer threads ran than asked for.
#ifndef QUORVEL_CLI_RUN_H
#define QUORVEL_CLI_RUN_H

#include "command_line.h"

namespace quorvel::cli {

// Encrypt or decrypt (command.mode) SOURCE into DESTINATION, or with -S
// each FILE into FILE + suffix (decrypt: back). Returns the exit status:
// 0 on success, 1 on a failure (of any FILE, each named in one message on
// standard error with the reason).
//
// The key file is command.key_file, else the one QUORVEL_KEY_FILE names; it
// is read (by the library's key file reader) before any other file is
// opened. SOURCE "-" is standard input; DESTINATION "-" is standard output,
// refused for cipher text when it is a terminal. A regular-file source is
// read to the length it had when opened (filecrypt/measured_reader.h). A
// file DESTINATION is written through a temporary file and renamed into
// place only when complete (output_file.h), with a file SOURCE's
// permission bits and times (endpoints.h); an existing one is replaced
// only with command.force, and never when it is the source or the key file
// under any name. A DESTINATION that exists
// and is no regular file (a device such as /dev/null, a FIFO) is opened
// without truncating or blocking, checked on its descriptor and written in
// place, without --force (endpoints.h: not another's FIFO in a shared
// folder); a name of an open descriptor (/dev/stdout, /dev/fd/N) is that
// descriptor. With -S no FILE of the run is another's output, and an
// existing output must be a regular file.
//
// Decrypt refuses a SOURCE whose length is not 8k + 1 bytes, as no
// encryption gives one, unless command.lenient: a regular file before
// anything is written, a pipe at its end (a file DESTINATION is then not
// committed). A key file open to group or others draws one warning.
int RunTransform(const CommandLine& command);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RUN_H
