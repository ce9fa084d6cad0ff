// DES (FIPS 46-3) on single 8-byte blocks, and two-key triple DES
// (TDEA keying option 2 of NIST SP 800-67: K3 = K1) built on it.
//
// This is the reference cipher: it moves one bit at a time through the
// standard's own tables, derives the sixteen subkeys afresh for every
// single-DES operation and keeps nothing between calls. It is written to be
// read against the standard, not to be fast; the batch engines (engine.h) are
// checked against it.
//
// Bit numbering. Every bit string here, whatever its length, is a byte array
// read most significant bit first: bit n (counted from 1, as the standard
// counts) is bit 0x80 >> ((n - 1) mod 8) of byte (n - 1) div 8. The
// standard's tables index these arrays directly.
//
// Every routine takes pointers to caller-owned arrays of the sizes in its
// prototype, writes only the arrays documented as outputs, returns nothing
// and cannot fail. Keys are only read. Every routine is reentrant.
#ifndef QUORVEL_DES_DES_H
#define QUORVEL_DES_DES_H

#include <cstddef>
#include <cstdint>

namespace quorvel {

// A block of plain or cipher text, transformed in place.
using DesBlock = std::uint8_t[8];
// One DES key. The least significant bit of each byte is a parity bit: it is
// dropped by the key schedule and never tested.
using DesKey = std::uint8_t[8];
// The two-key triple-DES key: bytes 0..7 are K1, bytes 8..15 are K2.
using CipherKey = std::uint8_t[16];
// The key schedule's halves C (bits 1..28) and D (bits 29..56), packed.
using DesKeyRegister = std::uint8_t[7];
// Sixteen 6-byte subkeys; subkey i (from 1) is bytes 6(i-1) .. 6i-1 and
// serves round i of an encryption.
using DesSubkeys = std::uint8_t[96];

// Two-key triple-DES encryption of one block in place:
// E(k1), then D(k2), then E(k1). With k1 == k2 this is single DES.
void TripleDesEncryptBlock(std::uint8_t block[8], const std::uint8_t k1[8],
                           const std::uint8_t k2[8]);

// Two-key triple-DES decryption of one block in place:
// D(k1), then E(k2), then D(k1); the inverse of TripleDesEncryptBlock.
void TripleDesDecryptBlock(std::uint8_t block[8], const std::uint8_t k1[8],
                           const std::uint8_t k2[8]);

// The 48 subkeys of one two-key triple-DES operation in the order its
// rounds use them: subkey r + 1 (6 bytes from 6r) serves round r + 1, 16
// rounds to a stage.
using TripleDesSubkeys = std::uint8_t[288];

// Writes the subkeys of E(k1) D(k2) E(k1) (decrypt false) or
// D(k1) E(k2) D(k1) (decrypt true), from DesMakeSubkeys: a decryption stage
// takes its key's subkeys last to first.
void TripleDesMakeSubkeys(std::uint8_t subkeys[288], const std::uint8_t k1[8],
                          const std::uint8_t k2[8], bool decrypt);

// Triple DES of one block in place with subkeys made by
// TripleDesMakeSubkeys: each stage is IP, sixteen rounds, the exchange of
// the halves and IP^-1, with the stage's subkeys in the order given.
void TripleDesCryptBlockWithSubkeys(std::uint8_t block[8], const std::uint8_t subkeys[288]);

// Single-DES encryption of one block in place.
void DesEncryptBlock(std::uint8_t block[8], const std::uint8_t key[8]);

// Single-DES decryption of one block in place: the rounds take the subkeys
// in reverse order.
void DesDecryptBlock(std::uint8_t block[8], const std::uint8_t key[8]);

// The key schedule: writes the sixteen 48-bit subkeys of `key` to
// `subkeys` (96 bytes). Loads the register with PC-1, then for each round
// rotates it by the round's shift (1 or 2) and extracts the subkey with PC-2.
void DesMakeSubkeys(std::uint8_t subkeys[96], const std::uint8_t key[8]);

// Packs the 56 non-parity bits of `key` into 7 bytes (packed bit j is key bit
// j + (j - 1) div 7) and applies PC-1 to them, writing C and D to `reg`.
void DesLoadKeyRegister(std::uint8_t reg[7], const std::uint8_t key[8]);

// Rotates C (bits 1..28) and D (bits 29..56) of `reg` left by one bit each.
// A shift of two is two calls.
void DesRotateKeyRegister(std::uint8_t reg[7]);

// Applies PC-2 to the register, writing one 48-bit subkey (6 bytes).
void DesExtractSubkey(const std::uint8_t reg[7], std::uint8_t subkey[6]);

// Applies the initial permutation IP to the block in place.
void DesPermuteInitial(std::uint8_t block[8]);

// Applies the final permutation IP^-1 to the block in place.
void DesPermuteFinal(std::uint8_t block[8]);

// One Feistel round: R becomes L xor f(R, subkey), L becomes the old R.
// f expands R with E, adds the subkey, substitutes through S1..S8 and
// permutes the result with P.
void DesApplyRound(std::uint8_t left[4], std::uint8_t right[4], const std::uint8_t subkey[6]);

// The permutation primitive behind IP, IP^-1, E, P, PC-1 and PC-2.
// Clears the first n / 8 bytes of `destination`, then for each output bit i
// (from 0) copies source bit table[i] (a 1-based bit number, as the
// standard writes it) into it. n is a multiple of 8; `destination` and
// `source` must not overlap.
void PermuteBits(std::uint8_t* destination, const std::uint8_t* source, const std::int32_t* table,
                 std::size_t n);
void PermuteBits(std::uint8_t* destination, const std::uint8_t* source, const std::uint8_t* table,
                 std::size_t n);

}  // namespace quorvel

#endif  // QUORVEL_DES_DES_H
