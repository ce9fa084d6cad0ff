// Wiping key bytes and plain text once they are no longer needed.
#ifndef QUORVEL_FILECRYPT_WIPE_H
#define QUORVEL_FILECRYPT_WIPE_H

#include <cstddef>

namespace quorvel {

// Overwrites `size` bytes at `bytes` with zeros in a way the compiler does
// not remove as a dead store. `bytes` may be null when `size` is 0.
void WipeBytes(void* bytes, std::size_t size);

}  // namespace quorvel

#endif  // QUORVEL_FILECRYPT_WIPE_H
