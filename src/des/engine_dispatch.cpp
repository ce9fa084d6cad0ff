// The engine table and the one-time choice among its entries.
#include <cstdlib>
#include <cstring>

#include "des/des.h"
#include "des/des_bitslice.h"
#include "des/engine.h"

#if QUORVEL_X86_ENGINES
#include <cpuid.h>
#endif

namespace quorvel {
namespace {

// The reference engine: the standard's key schedule, the subkeys kept in
// the shared schedule layout, and the reference cipher a block at a time.
void ReferencePrepare(TripleDesSchedule& schedule, const std::uint8_t k1[8],
                      const std::uint8_t k2[8], TripleDesDirection direction) {
  TripleDesSubkeys subkeys;
  // The direction is used up here: the subkeys come back in the order the rounds run, so
  // ReferenceCrypt can take them forwards for both directions.
  TripleDesMakeSubkeys(subkeys, k1, k2, direction == TripleDesDirection::Decrypt);
  // The third stage's subkeys are the first one's: the schedule keeps 32.
  for (int round = 0; round < 32; ++round) {
    for (int j = 0; j < 48; ++j) {
      // Subkey bits count from the top of each byte: j = 10 reads byte 1 and shifts it right by 5.
      const unsigned bit = (subkeys[6 * round + j / 8] >> (7 - j % 8)) & 1u;
      // Subtracting the bit from zero turns 1 into all ones and leaves 0 as all zeros; the XOR
      // then applies the complement the shared layout asks for.
      schedule.mask[round][j] = (std::uint64_t{0} - bit) ^ bitslice::kInputFlip.of[j];
    }
  }
  WipeBytes(subkeys, sizeof subkeys);
}

void ReferenceCrypt(const TripleDesSchedule& schedule, std::uint8_t* blocks, std::size_t count) {
  // The zeros matter: the loop below only ORs bits in.
  TripleDesSubkeys subkeys = {};
  for (int round = 0; round < 48; ++round) {
    // Rounds 32 to 47 wrap to masks 0 to 15, because the third stage uses the first one's subkeys
    // in either direction.
    for (int j = 0; j < 48; ++j) {
      // The same flip XORed in again cancels the one stored in the schedule. Every bit of a mask
      // is alike, so the lowest one is enough.
      const std::uint8_t bit = static_cast<std::uint8_t>(
          (schedule.mask[round % 32][j] ^ bitslice::kInputFlip.of[j]) & 1u);
      subkeys[6 * round + j / 8] =
          static_cast<std::uint8_t>(subkeys[6 * round + j / 8] | bit << (7 - j % 8));
    }
  }
  for (std::size_t i = 0; i < count; ++i) TripleDesCryptBlockWithSubkeys(blocks + 8 * i, subkeys);
  WipeBytes(subkeys, sizeof subkeys);
}

#if QUORVEL_X86_ENGINES
// Both flags start false, so each early return in DetectX86 reports as missing whatever had not
// been established by then.
struct X86Support {
  bool sse2 = false;
  bool avx2 = false;
};

// SSE2: CPUID.1:EDX[26]. AVX2: CPUID.7.0:EBX[5], with AVX (CPUID.1:ECX[28])
// and OSXSAVE (CPUID.1:ECX[27]) and the OS saving XMM and YMM state
// (XCR0 bits 1 and 2).
X86Support DetectX86() {
  X86Support support;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return support;
  support.sse2 = (d >> 26) & 1u;
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  // This test has to come before the two instructions below: xgetbv faults unless the OS has
  // enabled OSXSAVE, and __cpuid_count does not itself check that leaf 7 exists.
  if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 7) return support;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // Both state bits must be set: a low half of 3 masks to 2, meaning XMM state without YMM, and
  // AVX2 stays off.
  if ((xcr0_low & 6u) != 6u) return support;
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  __cpuid_count(7, 0, a7, b7, c7, d7);
  support.avx2 = (b7 >> 5) & 1u;
  return support;
}
#endif

struct Choice {
  TripleDesEngine engine;
};

// Relies on the order of TripleDesUsableEngines: the last entry is the default. At least two
// entries are present, so the index is valid and the default is never the reference.
Choice Choose() {
  TripleDesEngine engines[kTripleDesEngineMax];
  const std::size_t count = TripleDesUsableEngines(engines);
  Choice choice{engines[count - 1]};
  if (const char* forced = std::getenv("QUORVEL_ENGINE")) {
    for (std::size_t i = 0; i < count; ++i) {
      // The match is exact and case-sensitive. A name that is unknown, or whose engine is not in
      // the list, matches nothing and leaves the default in place.
      if (std::strcmp(forced, engines[i].name) == 0) choice.engine = engines[i];
    }
  }
  return choice;
}

// The one piece of process-wide state: chosen at the first use, thread-safely.
const TripleDesEngine& Selected() {
  // Later changes to QUORVEL_ENGINE have no effect in this process, so a schedule is prepared and
  // used by the same engine.
  static const Choice choice = Choose();
  return choice.engine;
}

}  // namespace

std::size_t TripleDesUsableEngines(TripleDesEngine engines[kTripleDesEngineMax]) {
  std::size_t count = 0;
  engines[count++] = {"reference", ReferencePrepare, ReferenceCrypt};
  engines[count++] = {"portable", bitslice::PortablePrepareRoundKeys,
                      bitslice::PortableCryptBlocks};
#if QUORVEL_X86_ENGINES
  const X86Support support = DetectX86();
  if (support.sse2) {
    engines[count++] = {"sse2", bitslice::Sse2PrepareRoundKeys, bitslice::Sse2CryptBlocks};
  }
  // With both x86 engines present count reaches 4, which fills the array; a further engine needs a
  // larger kTripleDesEngineMax.
  if (support.avx2) {
    engines[count++] = {"avx2", bitslice::Avx2PrepareRoundKeys, bitslice::Avx2CryptBlocks};
  }
#endif
  return count;
}

const char* TripleDesSelectedEngine() { return Selected().name; }

void TripleDesPrepareSchedule(TripleDesSchedule& schedule, const std::uint8_t k1[8],
                              const std::uint8_t k2[8], TripleDesDirection direction) {
  Selected().prepare(schedule, k1, k2, direction);
}

void TripleDesCryptBlocks(const TripleDesSchedule& schedule, std::uint8_t* blocks,
                          std::size_t count) {
  Selected().crypt(schedule, blocks, count);
}

void TripleDesEncryptBlocks(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                            const std::uint8_t k2[8]) {
  // The schedule is built afresh on each call, even for a count of 0; repeated batches under one
  // key are cheaper with a schedule the caller keeps.
  TripleDesSchedule schedule;
  TripleDesPrepareSchedule(schedule, k1, k2, TripleDesDirection::Encrypt);
  TripleDesCryptBlocks(schedule, blocks, count);
}

void TripleDesDecryptBlocks(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                            const std::uint8_t k2[8]) {
  TripleDesSchedule schedule;
  TripleDesPrepareSchedule(schedule, k1, k2, TripleDesDirection::Decrypt);
  TripleDesCryptBlocks(schedule, blocks, count);
}

}  // namespace quorvel
