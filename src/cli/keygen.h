// keygen: making a fresh key file (a new file, owner-only, 32 hexadecimal
// digits and a line feed).
#ifndef QUORVEL_CLI_KEYGEN_H
#define QUORVEL_CLI_KEYGEN_H

#include <cstdint>
#include <string>

#include "command_line.h"
#include "folder.h"

namespace quorvel::cli {

// The key file text of `key`: 32 lowercase hexadecimal digits (K1 then K2)
// and a line feed.
std::string KeyFileText(const std::uint8_t key[16]);

// Fills `key` with 16 bytes from the system's random source (getrandom).
// Returns false with errno set when the source fails.
bool RandomKey(std::uint8_t key[16]);

// Writes a new random key as the file `where`, which must not exist yet,
// through the command's one file output (output_file.h): a temporary file
// of mode 0600 beside it, synced, then renamed into place without
// replacing anything, and the folder flushed. Returns false with errno set
// on any failure; nothing partly written is left, and an existing entry,
// a link that leads nowhere included, is never touched (errno EEXIST).
bool WriteNewKeyFile(const TypedName& where);
// The same for `path`, its folder resolved once (ResolveTypedName).
bool WriteNewKeyFile(const char* path);

// keygen FILE: writes a new random key file at command.destination. Returns
// the exit status, after one message saying why on a failure.
int RunKeygen(const CommandLine& command);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_KEYGEN_H
