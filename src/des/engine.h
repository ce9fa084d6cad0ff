// Two-key triple DES on a batch of independent 8-byte blocks (ECB), the form
// the file transforms use.
//
// Every call prepares the key schedule it needs, transforms the blocks in
// place and wipes the schedule before it returns: nothing of a key outlives a
// call. The result is always that of TripleDesEncryptBlock /
// TripleDesDecryptBlock (des.h) applied to each block in turn.
#ifndef QUORVEL_DES_ENGINE_H
#define QUORVEL_DES_ENGINE_H

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Encrypts `count` blocks (8 * count bytes at `blocks`) in place with
// E(k1), D(k2), E(k1). count may be 0; nothing past the last block is read
// or written.
void TripleDesEncryptBlocks(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                            const std::uint8_t k2[8]);

// Decrypts `count` blocks in place with D(k1), E(k2), D(k1).
void TripleDesDecryptBlocks(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                            const std::uint8_t k2[8]);

}  // namespace quorvel

#endif  // QUORVEL_DES_ENGINE_H
