// What the bitsliced engines share and that needs no special instructions:
// the round keys and the wiping.
#include "des/des_bitslice.h"

namespace quorvel::bitslice {

void Wipe(void* data, std::size_t size) {
#if defined(__GNUC__)
  // The empty statement claims to read the memory, so the stores stay.
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

namespace {

// FIPS 46-3: PC-1, PC-2 and the left shifts of the key schedule.
constexpr int kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
constexpr int kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
constexpr int kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The sixteen subkeys of `key` as masks: subkey i + 1 (the subkey of round
// i + 1 of an encryption) goes to rounds[i] when `backward` is false and to
// rounds[15 - i] when it is true; rounds[r][j] is bit j + 1 of it. The same
// schedule as DesMakeSubkeys, on integers: C and D are 28-bit values, bit 1
// of the standard's numbering the most significant. Branch-free, and every
// index is fixed.
void SubkeyMasks(std::uint64_t (*rounds)[48], const std::uint8_t key[8], bool backward) {
  std::uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  std::uint64_t cd = 0;  // C in bits 55..28, D in bits 27..0
  for (int i = 0; i < 56; ++i) cd = (cd << 1) | ((k >> (64 - kPermutedChoice1[i])) & 1u);
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28);
  std::uint32_t d = static_cast<std::uint32_t>(cd & 0x0FFFFFFFu);
  for (int round = 0; round < 16; ++round) {
    const int n = kShifts[round];
    c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFFu;
    d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFFu;
    const std::uint64_t reg = (std::uint64_t{c} << 28) | d;
    std::uint64_t* mask = rounds[backward ? 15 - round : round];
    for (int j = 0; j < 48; ++j) {
      mask[j] = std::uint64_t{0} - ((reg >> (56 - kPermutedChoice2[j])) & 1u);
    }
  }
  Wipe(&k, sizeof k);
  Wipe(&cd, sizeof cd);
  Wipe(&c, sizeof c);
  Wipe(&d, sizeof d);
}

}  // namespace

void PrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                      bool decrypt) {
  // Encryption stages take subkeys 1..16, decryption stages 16..1.
  SubkeyMasks(keys.mask, k1, decrypt);
  SubkeyMasks(keys.mask + 16, k2, !decrypt);
  // The S-box circuits take some of their inputs complemented (they have no
  // NOT gate): the complement rides on the key bit XORed into that input.
  for (int r = 0; r < 32; ++r) {
    for (int j = 0; j < 48; ++j) {
      if ((kDesSboxInputFlip[j / 6] >> (5 - j % 6)) & 1) keys.mask[r][j] = ~keys.mask[r][j];
    }
  }
  std::memcpy(keys.mask + 32, keys.mask, sizeof keys.mask[0] * 16);
}

}  // namespace quorvel::bitslice
