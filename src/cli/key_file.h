// The key of a run: which key file (the command line's, else the one
// QUORVEL_KEY_FILE names), read by the library's key file reader before any
// other file is opened, and the warning for a key file that others may read
// or change.
#ifndef QUORVEL_CLI_KEY_FILE_H
#define QUORVEL_CLI_KEY_FILE_H

#include <optional>
#include <string>

#include "des/wiped_key.h"
#include "platform/platform.h"

namespace quorvel::cli {

// Where a key file's name came from, as messages about it say.
enum class KeyOrigin {
  CommandLine,  // -k or --new-key: the name alone
  Environment,  // QUORVEL_KEY_FILE: "(named by QUORVEL_KEY_FILE)" after it
};

struct KeyFileName {
  std::string path;
  KeyOrigin origin = KeyOrigin::CommandLine;
};

// The key file of a run: `given` (from -k), else the one QUORVEL_KEY_FILE
// names. With neither, says how to give one and returns nothing.
std::optional<KeyFileName> ChooseKeyFile(const std::optional<std::string>& given);

// Reads the key file `path` into `key` and sets *identity to the key
// file's, taken on the descriptor that was read: no name is looked up
// twice. A key file that group or others may read or write is used, with
// one warning. On failure says why, naming the file and `origin` (never
// showing key digits), and returns false.
bool LoadKey(const std::string& path, KeyOrigin origin, WipedKey& key,
             platform::FileIdentity* identity);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_KEY_FILE_H
