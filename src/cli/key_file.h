// The key of an encrypt or decrypt run: which key file (the command line's,
// else the one QUORVEL_KEY_FILE names), read by the library's key file
// reader before any other file is opened, and the warning for a key file
// that others may read or change.
#ifndef QUORVEL_CLI_KEY_FILE_H
#define QUORVEL_CLI_KEY_FILE_H

#include "command_line.h"
#include "des/wiped_key.h"
#include "platform/platform.h"

namespace quorvel::cli {

// Reads the key named by the command line or the environment into `key`
// and sets *identity to the key file's, taken on the descriptor that was
// read: no name is looked up twice. A key file that group or others may
// read or write is used, with one warning. On failure says why (never
// showing key digits) and returns false.
bool LoadKey(const CommandLine& command, WipedKey& key, platform::FileIdentity* identity);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_KEY_FILE_H
