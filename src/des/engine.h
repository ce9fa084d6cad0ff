// Two-key triple DES on a batch of independent 8-byte blocks (ECB), the form
// the file transforms use.
//
// A caller prepares the key schedule of one direction once, into a
// TripleDesSchedule it owns (on its stack, of fixed size), then transforms
// as many batches with it as it likes; the schedule's destructor wipes it.
// Nothing of a key is kept anywhere else: no state outlives the schedule.
// The result is always that of TripleDesEncryptBlock /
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
// chosen unless forced. Nothing allocates; a batch call uses about 8 KiB of
// stack besides the schedule.
#ifndef QUORVEL_DES_ENGINE_H
#define QUORVEL_DES_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "platform/wipe.h"

namespace quorvel {

enum class TripleDesDirection : std::uint8_t {
  Encrypt,  // E(k1), D(k2), E(k1)
  Decrypt,  // D(k1), E(k2), D(k1)
};

// The prepared keys of one direction, the same for every engine: the
// subkeys of the 32 distinct rounds in the order they run (in EDE the third
// stage repeats the first one's), each bit as a 64-bit mask, all ones or all
// zeros: mask[r][j] is bit j + 1 of the subkey of round r + 1, the bit added
// to E-output bit j + 1 (S-box j / 6 + 1, input j % 6 + 1), complemented
// where the S-box circuits take that input complemented (kInputFlip in
// des_bitslice.h). Round 33 + r uses mask[r]. Wiped when it goes out of scope; it cannot be copied.
struct TripleDesSchedule {
  std::uint64_t mask[32][48];

  TripleDesSchedule() = default;
  ~TripleDesSchedule() { WipeBytes(mask, sizeof mask); }
  TripleDesSchedule(const TripleDesSchedule&) = delete;
  TripleDesSchedule& operator=(const TripleDesSchedule&) = delete;
};

// Fills `schedule` for `direction` under K1 = k1, K2 = k2 with the engine in
// use. Wipes its own working values.
void TripleDesPrepareSchedule(TripleDesSchedule& schedule, const std::uint8_t k1[8],
                              const std::uint8_t k2[8], TripleDesDirection direction);

// Transforms `count` blocks (8 * count bytes at `blocks`) in place with a
// prepared schedule, in its direction. count may be 0; nothing past the last
// block is read or written, and the schedule is only read.
void TripleDesCryptBlocks(const TripleDesSchedule& schedule, std::uint8_t* blocks,
                          std::size_t count);

// One-shot forms: prepare, transform, wipe, in one call.
void TripleDesEncryptBlocks(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                            const std::uint8_t k2[8]);
void TripleDesDecryptBlocks(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                            const std::uint8_t k2[8]);

// For tests and benchmarks: the engines themselves, with the contracts of
// TripleDesPrepareSchedule and TripleDesCryptBlocks. A schedule an engine
// prepared is meant for that engine's `crypt`; the layout is shared, so
// every engine reads any engine's schedule the same way.
using TripleDesPrepareFunction = void (*)(TripleDesSchedule& schedule, const std::uint8_t k1[8],
                                          const std::uint8_t k2[8], TripleDesDirection direction);
using TripleDesCryptFunction = void (*)(const TripleDesSchedule& schedule, std::uint8_t* blocks,
                                        std::size_t count);

struct TripleDesEngine {
  const char* name;  // "reference", "portable", "sse2" or "avx2"
  TripleDesPrepareFunction prepare;
  TripleDesCryptFunction crypt;
};

// The most engines there can be.
inline constexpr std::size_t kTripleDesEngineMax = 4;

// Writes the engines that can run on this machine to `engines`, the
// reference first and the widest last, and returns how many there are
// (at least 2: the reference and the portable engine).
std::size_t TripleDesUsableEngines(TripleDesEngine engines[kTripleDesEngineMax]);

// The name of the engine that the functions above use in this process
// (chosen at the first call of any of them).
const char* TripleDesSelectedEngine();

}  // namespace quorvel

#endif  // QUORVEL_DES_ENGINE_H
