// The reference DES: FIPS 46-3 carried out one bit at a time.
//
// Every table is the standard's, entry for entry and in the standard's order,
// and is a local array of the one routine that uses it. In a permutation table
// the entry at index i (from 0) is the 1-based number of the source bit that
// becomes output bit i + 1.
#include "des/des.h"

#include <cstring>

#include "platform/wipe.h"

namespace quorvel {
namespace {

template <typename Entry>
void PermuteBitsWith(std::uint8_t* destination, const std::uint8_t* source, const Entry* table,
                     std::size_t n) {
  std::memset(destination, 0, n / 8);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned s = static_cast<unsigned>(table[i]) - 1u;
    if (source[s / 8] & (0x80u >> (s % 8))) {
      destination[i / 8] = static_cast<std::uint8_t>(destination[i / 8] | (0x80u >> (i % 8)));
    }
  }
}

// IP and IP^-1 work in place: copy the block aside, clearing it in the same
// pass, and permute from the copy.
void PermuteBlockInPlace(std::uint8_t block[8], const std::int32_t table[64]) {
  std::uint8_t copy[8];
  for (int i = 0; i < 8; ++i) {
    copy[i] = block[i];
    block[i] = 0;
  }
  PermuteBits(block, copy, table, 64);
}

// One DES operation with sixteen subkeys in the order the rounds take
// them, between IP and IP^-1.
void DesRunRounds(std::uint8_t block[8], const std::uint8_t* subkeys, bool backward) {
  DesPermuteInitial(block);
  std::uint8_t left[4];
  std::uint8_t right[4];
  std::memcpy(left, block, 4);
  std::memcpy(right, block + 4, 4);
  for (int round = 0; round < 16; ++round) {
    const int index = backward ? 15 - round : round;
    DesApplyRound(left, right, subkeys + 6 * index);
  }
  // The block takes R16 then L16: this undoes the exchange of the last round.
  std::memcpy(block, right, 4);
  std::memcpy(block + 4, left, 4);
  DesPermuteFinal(block);
}

// The sixteen rounds, with the subkeys taken first to last (encryption) or
// last to first (decryption).
void DesCryptBlock(std::uint8_t block[8], const std::uint8_t key[8], bool decrypt) {
  DesSubkeys subkeys;
  DesMakeSubkeys(subkeys, key);
  DesRunRounds(block, subkeys, decrypt);
}

}  // namespace

void PermuteBits(std::uint8_t* destination, const std::uint8_t* source, const std::int32_t* table,
                 std::size_t n) {
  PermuteBitsWith(destination, source, table, n);
}

void PermuteBits(std::uint8_t* destination, const std::uint8_t* source, const std::uint8_t* table,
                 std::size_t n) {
  PermuteBitsWith(destination, source, table, n);
}

void DesPermuteInitial(std::uint8_t block[8]) {
  // FIPS 46-3, initial permutation IP.
  // clang-format off
  const std::int32_t ip[64] = {
      58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
      62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
      57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
  };
  // clang-format on
  PermuteBlockInPlace(block, ip);
}

void DesPermuteFinal(std::uint8_t block[8]) {
  // FIPS 46-3, inverse initial permutation IP^-1.
  // clang-format off
  const std::int32_t ip_inverse[64] = {
      40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
      38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
      36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
      34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
  };
  // clang-format on
  PermuteBlockInPlace(block, ip_inverse);
}

void DesLoadKeyRegister(std::uint8_t reg[7], const std::uint8_t key[8]) {
  // FIPS 46-3, permuted choice 1, in bit numbers of the full 64-bit key.
  // clang-format off
  const std::uint8_t pc1[56] = {
      57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
      10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
      63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
      14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
  };
  // clang-format on
  std::memset(reg, 0, 7);
  std::uint8_t k[8];
  std::memcpy(k, key, 8);

  // Pack the 56 key bits, squeezing out the parity bit of every byte: packed
  // byte i takes the top 7 - i key bits of k[i] (shifted up by i) and the top
  // i + 1 bits of k[i + 1]. The mask m keeps those top bits: 0x80, 0xC0, ...,
  // 0xFE, the last leaving out the parity bit of k[7].
  std::uint8_t packed[7];
  std::uint8_t mask = 0x80;
  for (int i = 0; i < 7; ++i) {
    k[i] = static_cast<std::uint8_t>(k[i] & 0xFE);
    packed[i] = static_cast<std::uint8_t>((k[i] << i) | ((k[i + 1] & mask) >> (7 - i)));
    mask = static_cast<std::uint8_t>((mask >> 1) | 0x80);
  }

  // Key bit p sits at packed bit p - p div 8. PC-1 names no parity bit, so the
  // mapping is exact for all its entries.
  std::uint8_t pc1_packed[56];
  for (int i = 0; i < 56; ++i) {
    pc1_packed[i] = static_cast<std::uint8_t>(pc1[i] - pc1[i] / 8);
  }
  PermuteBits(reg, packed, pc1_packed, 56);
}

void DesRotateKeyRegister(std::uint8_t reg[7]) {
  const std::uint8_t first_of_c = reg[0] & 0x80;  // bit 1
  for (int j = 0; j < 6; ++j) {
    reg[j] = static_cast<std::uint8_t>((reg[j] << 1) | (reg[j + 1] >> 7));
  }
  reg[6] = static_cast<std::uint8_t>(reg[6] << 1);
  // The shift moved the first bit of D (old bit 29) into bit 28 and left bit
  // 56 clear: D's first bit goes round to bit 56, C's first bit to bit 28.
  if (reg[3] & 0x10) {
    reg[6] = static_cast<std::uint8_t>(reg[6] | 0x01);
  }
  reg[3] = static_cast<std::uint8_t>((reg[3] & 0xEF) | (first_of_c >> 3));
}

void DesExtractSubkey(const std::uint8_t reg[7], std::uint8_t subkey[6]) {
  // FIPS 46-3, permuted choice 2, in bit numbers of the 56-bit register.
  // clang-format off
  const std::uint8_t pc2[48] = {
      14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
      23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
      41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
      44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
  };
  // clang-format on
  PermuteBits(subkey, reg, pc2, 48);
}

void DesMakeSubkeys(std::uint8_t subkeys[96], const std::uint8_t key[8]) {
  // FIPS 46-3, the schedule of left shifts.
  const std::uint8_t shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
  DesKeyRegister reg;
  DesLoadKeyRegister(reg, key);
  for (int round = 0; round < 16; ++round) {
    DesRotateKeyRegister(reg);
    if (shifts[round] == 2) {
      DesRotateKeyRegister(reg);
    }
    DesExtractSubkey(reg, subkeys + 6 * round);
  }
}

void DesApplyRound(std::uint8_t left[4], std::uint8_t right[4], const std::uint8_t subkey[6]) {
  // FIPS 46-3, the expansion E.
  // clang-format off
  const std::uint8_t e[48] = {
      32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
      8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
      16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
      24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
  };
  // clang-format on
  // FIPS 46-3, the permutation P.
  // clang-format off
  const std::uint8_t p[32] = {
      16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
  };
  // clang-format on
  // FIPS 46-3, the selection functions S1..S8: entry 64(b - 1) + 16r + c is
  // row r, column c of box Sb.
  // clang-format off
  const std::uint8_t sbox[512] = {
      // S1
      14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
      0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
      4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
      15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13,
      // S2
      15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
      3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
      0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
      13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9,
      // S3
      10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
      13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
      13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
      1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12,
      // S4
      7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
      13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
      10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
      3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14,
      // S5
      2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
      14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
      4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
      11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3,
      // S6
      12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
      10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
      9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
      4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13,
      // S7
      4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
      13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
      1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
      6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12,
      // S8
      13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
      1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
      7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
      2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11,
  };
  // clang-format on

  // Expand R to 48 bits and add the subkey.
  std::uint8_t x[6];
  PermuteBits(x, right, e, 48);
  for (int j = 0; j < 6; ++j) {
    x[j] = static_cast<std::uint8_t>(x[j] ^ subkey[j]);
  }

  // Substitute: gather each group of six bits b1..b6 into a (b1 at 0x20, b6
  // at 0x01); the row is 2 b1 + b6, the column 8 b2 + 4 b3 + 2 b4 + b5. Odd
  // boxes fill the high nibbles of o, even boxes the low ones.
  std::uint8_t o[4] = {0, 0, 0, 0};
  std::uint8_t a = 0;
  for (int k = 0; k < 48; ++k) {
    if (k % 6 == 0) {
      a = 0;
    }
    if (x[k / 8] & (0x80u >> (k % 8))) {
      a = static_cast<std::uint8_t>(a | 0x01);
    }
    if ((k + 1) % 6 == 0) {
      const int g = k / 6;
      const std::uint8_t v = sbox[64 * g + (a & 0x20) + 16 * (a & 0x01) + ((a >> 1) & 0x0F)];
      o[g / 2] = static_cast<std::uint8_t>((o[g / 2] << 4) | v);
    }
    a = static_cast<std::uint8_t>(a << 1);
  }

  std::uint8_t f[4];
  PermuteBits(f, o, p, 32);
  for (int j = 0; j < 4; ++j) {
    const std::uint8_t old_right = right[j];
    right[j] = static_cast<std::uint8_t>(f[j] ^ left[j]);
    left[j] = old_right;
  }
}

void DesEncryptBlock(std::uint8_t block[8], const std::uint8_t key[8]) {
  DesCryptBlock(block, key, false);
}

void DesDecryptBlock(std::uint8_t block[8], const std::uint8_t key[8]) {
  DesCryptBlock(block, key, true);
}

void TripleDesMakeSubkeys(std::uint8_t subkeys[288], const std::uint8_t k1[8],
                          const std::uint8_t k2[8], bool decrypt) {
  const std::uint8_t* const keys[3] = {k1, k2, k1};
  for (int stage = 0; stage < 3; ++stage) {
    DesSubkeys made;
    DesMakeSubkeys(made, keys[stage]);
    // The middle stage runs the other way.
    const bool backward = (stage == 1) != decrypt;
    for (int round = 0; round < 16; ++round) {
      const int index = backward ? 15 - round : round;
      std::memcpy(subkeys + 6 * (16 * stage + round), made + 6 * index, 6);
    }
    WipeBytes(made, sizeof made);
  }
}

void TripleDesCryptBlockWithSubkeys(std::uint8_t block[8], const std::uint8_t subkeys[288]) {
  for (int stage = 0; stage < 3; ++stage) DesRunRounds(block, subkeys + 96 * stage, false);
}

void TripleDesEncryptBlock(std::uint8_t block[8], const std::uint8_t k1[8],
                           const std::uint8_t k2[8]) {
  DesEncryptBlock(block, k1);
  DesDecryptBlock(block, k2);
  DesEncryptBlock(block, k1);
}

void TripleDesDecryptBlock(std::uint8_t block[8], const std::uint8_t k1[8],
                           const std::uint8_t k2[8]) {
  DesDecryptBlock(block, k1);
  DesEncryptBlock(block, k2);
  DesDecryptBlock(block, k1);
}

}  // namespace quorvel
