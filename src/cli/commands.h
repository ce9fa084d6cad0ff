// The work of each mode of the quorvel command. Each returns the exit
// status: 0 on success, 1 on a failure (after one message on standard
// error naming the file and the reason).
#ifndef QUORVEL_TOOLS_COMMANDS_H
#define QUORVEL_TOOLS_COMMANDS_H

#include "command_line.h"

namespace quorvel::tool {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Encrypt or decrypt (command.mode) SOURCE into DESTINATION.
//
// The key file is command.key_file, else the one QUORVEL_KEY_FILE names; it
// is read (by the library's key file reader) before any other file is
// opened. SOURCE "-" is standard input; DESTINATION "-" is standard output,
// refused for cipher text when it is a terminal. A regular-file source is
// read to the length it had when opened (filecrypt/measured_reader.h). A
// file DESTINATION is written through a temporary file and renamed into
// place only when complete (output_file.h); an existing one is replaced
// only with command.force, keeping its permission bits, and never when it
// is the source or the key file under any name. A DESTINATION that exists
// and is no regular file (a device such as /dev/null, a FIFO, /dev/stdout)
// is opened without truncating or blocking, checked on its descriptor and
// written in place, without --force.
//
// Decrypt refuses a SOURCE whose length is not 8k + 1 bytes, as no
// encryption gives one, unless command.lenient: a regular file before
// anything is written, a pipe at its end (a file DESTINATION is then not
// committed). A key file open to group or others draws one warning.
int RunTransform(const CommandLine& command);

// Writes a new random key file (keygen.h) at command.destination.
int RunKeygen(const CommandLine& command);

}  // namespace quorvel::tool

#endif  // QUORVEL_TOOLS_COMMANDS_H
