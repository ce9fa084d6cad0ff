// Making a fresh key file.
#ifndef QUORVEL_TOOLS_KEYGEN_H
#define QUORVEL_TOOLS_KEYGEN_H

#include <cstdint>
#include <string>

namespace quorvel::tool {

// The key file text of `key`: 32 lowercase hexadecimal digits (K1 then K2)
// and a line feed.
std::string KeyFileText(const std::uint8_t key[16]);

// Fills `key` with 16 bytes from the system's random source (getrandom).
// Returns false with errno set when the source fails.
bool RandomKey(std::uint8_t key[16]);

// Writes a new random key to `path`, a file that must not exist yet
// (O_CREAT | O_EXCL, mode 0600, synced). Returns false with errno set on
// any failure; a partly written file is removed, and an existing file is
// never touched (errno EEXIST).
bool WriteNewKeyFile(const char* path);

}  // namespace quorvel::tool

#endif  // QUORVEL_TOOLS_KEYGEN_H
