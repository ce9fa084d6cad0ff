// Two-key triple DES on a batch of independent 8-byte blocks (ECB), the form
// the file transforms use.
//
// Every call prepares the key schedule it needs, transforms the blocks in
// place and wipes the schedule before it returns: nothing of a key outlives a
// call. The result is always that of TripleDesEncryptBlock /
// TripleDesDecryptBlock (des.h) applied to each block in turn.
//
// The work is done by one of several engines: the reference cipher a block
// at a time, or a bitsliced engine on 64-bit words (any platform), SSE2 or
// AVX2 words (x86). The widest one the CPU and the OS support is chosen at
// the first call, once; the environment variable QUORVEL_ENGINE
// (reference, portable, sse2 or avx2) forces one, and a forced engine that
// cannot run here falls back to the automatic choice. The bitsliced engines
// take time and touch memory independently of the key and the data; the
// reference indexes its S-box table with key-dependent values and is never
// chosen unless forced. A call allocates nothing; it uses about 24 KiB of
// stack (the round keys and one batch).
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

// For tests and benchmarks: the engines themselves.

// The signature of TripleDesEncryptBlocks / TripleDesDecryptBlocks, which
// every engine's functions share, with the same contract.
using TripleDesBlocksFunction = void (*)(std::uint8_t* blocks, std::size_t count,
                                         const std::uint8_t k1[8], const std::uint8_t k2[8]);

struct TripleDesEngine {
  const char* name;  // "reference", "portable", "sse2" or "avx2"
  TripleDesBlocksFunction encrypt;
  TripleDesBlocksFunction decrypt;
};

// The most engines there can be.
inline constexpr std::size_t kTripleDesEngineMax = 4;

// Writes the engines that can run on this machine to `engines`, the
// reference first and the widest last, and returns how many there are
// (at least 2: the reference and the portable engine).
std::size_t TripleDesUsableEngines(TripleDesEngine engines[kTripleDesEngineMax]);

// The name of the engine that TripleDesEncryptBlocks and
// TripleDesDecryptBlocks use in this process (chosen at the first call of
// any of these three functions).
const char* TripleDesSelectedEngine();

}  // namespace quorvel

#endif  // QUORVEL_DES_ENGINE_H
