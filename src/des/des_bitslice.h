// Internal to the cipher: the bitsliced two-key triple-DES engines and the
// parts they share.
//
// A bitsliced engine holds a batch of blocks as 64 words, word k carrying bit
// k of every block of the batch (one block per bit of the word). The
// permutations cost nothing (they only rename words), the S-boxes are the
// Boolean circuits of des_sbox_circuits.h, and no table is indexed by key or
// data: the time and the memory addresses touched depend only on the number
// of blocks.
//
// The kernel below is a template over a word type; each instruction-set
// variant instantiates it in its own source file, compiled with its own
// flags, with an Ops type of internal linkage, so that no code built for one
// instruction set is shared with another.
#ifndef QUORVEL_DES_DES_BITSLICE_H
#define QUORVEL_DES_DES_BITSLICE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "des/des_sbox_circuits.h"
#include "des/engine.h"
#include "platform/wipe.h"

// SIMD entry points may be called with a stack aligned to 4 bytes only
// (32-bit Windows): they realign it themselves.
#if defined(__i386__) && defined(__GNUC__)
#define QUORVEL_SIMD_ENTRY __attribute__((force_align_arg_pointer))
#else
#define QUORVEL_SIMD_ENTRY
#endif

namespace quorvel::bitslice {

// The round keys of one triple-DES operation: the schedule of engine.h,
// mask[r] for rounds r + 1 and r + 33.
using RoundKeys = TripleDesSchedule;

// The engines' entry points, with the contracts of TripleDesPrepareSchedule
// and TripleDesCryptBlocks (engine.h). The SSE2 and AVX2 ones exist on x86
// only, and may be called only when the CPU and the OS support them.
void PortablePrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                              TripleDesDirection direction);
void PortableCryptBlocks(const RoundKeys& keys, std::uint8_t* blocks, std::size_t count);
void Sse2PrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                          TripleDesDirection direction);
void Sse2CryptBlocks(const RoundKeys& keys, std::uint8_t* blocks, std::size_t count);
void Avx2PrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                          TripleDesDirection direction);
void Avx2CryptBlocks(const RoundKeys& keys, std::uint8_t* blocks, std::size_t count);

// FIPS 46-3 tables, 1-based bit numbers as the standard writes them.
inline constexpr int kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7,
};
inline constexpr int kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};
inline constexpr int kPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
// The key schedule: PC-1, PC-2 and the left shifts.
inline constexpr int kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
inline constexpr int kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
inline constexpr int kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// For each subkey bit j, how far to shift the 56-bit register (C in bits
// 55..28, D in 27..0) right to bring register bit kPermutedChoice2[j] down
// to bit 0: 64-bit counts, one per lane of a vector shift.
struct SubkeyBitShifts {
  std::uint64_t of[48];
  consteval SubkeyBitShifts() : of() {
    for (int j = 0; j < 48; ++j) of[j] = static_cast<std::uint64_t>(56 - kPermutedChoice2[j]);
  }
};
inline constexpr SubkeyBitShifts kSubkeyBitShift{};

// What each round-key mask is XORed with: all ones where the S-box circuit
// takes that input complemented (it has no NOT gate; the complement rides
// on the key bit XORed into the input anyway), zero elsewhere.
struct SboxInputFlips {
  std::uint64_t of[48];
  consteval SboxInputFlips() : of() {
    for (int j = 0; j < 48; ++j) {
      of[j] = ((kDesSboxInputFlip[j / 6] >> (5 - j % 6)) & 1) ? ~std::uint64_t{0} : 0;
    }
  }
};
inline constexpr SboxInputFlips kInputFlip{};

// The word that holds block bit `bit` (1-based, bit 1 the most significant
// bit of byte 0) after the transpose. Blocks are loaded as little-endian
// 64-bit rows, so bit `bit`, which is bit 7 - (bit - 1) % 8 of byte
// (bit - 1) / 8, is bit 8 * ((bit - 1) / 8) + 7 - (bit - 1) % 8 of the row.
consteval int WordOfBit(int bit) { return 8 * ((bit - 1) / 8) + 7 - (bit - 1) % 8; }

// Which bit of IP's output each word of the transpose holds: word w holds
// bit kIpSlot.of[w] + 1 (L0 for of[w] < 32, R0 above).
struct IpSlots {
  int of[64];
  consteval IpSlots() : of() {
    for (int i = 0; i < 64; ++i) of[WordOfBit(kInitialPermutation[i])] = i;
  }
};
inline constexpr IpSlots kIpSlot{};

// Where S-box output bit q (0-based: box q / 4, bit q % 4 from the top) goes
// in f, that is P's inverse.
struct InversePermutation {
  int of[32];
  consteval InversePermutation() : of() {
    for (int i = 0; i < 32; ++i) of[kPermutation[i] - 1] = i;
  }
};
inline constexpr InversePermutation kFromSboxOutput{};

// The kernel. Ops provides, over its word type W holding kLanes 64-bit lanes:
//   And, Or, Xor, AndNot(a, b) = a & ~b          the gates;
//   Broadcast(const uint64_t* mask)              a round-key mask in every lane;
//   Constant(uint64_t)                           a value in every lane;
//   ShiftLeft<n>, ShiftRight<n>                  shifts within each lane;
//   Load(p), Store(p, w)                         kLanes blocks at p (8 kLanes
//                                                bytes, any alignment), block
//                                                g in lane g, little-endian.
// and may provide Exchange<J>(low, high) for some J, in place of the
// kernel's own (below).
template <class Ops>
struct Kernel {
  using W = typename Ops::W;
  static constexpr std::size_t kBatch = 64 * Ops::kLanes;  // blocks per batch

  // The sixteen subkeys of `key` as masks: subkey i + 1 (the subkey of round
  // i + 1 of an encryption) goes to rounds[i] when `backward` is false and
  // to rounds[15 - i] when it is true; rounds[r][j] is bit j + 1 of it,
  // complemented where kInputFlip says. The
  // same schedule as DesMakeSubkeys, on integers: C and D are 28-bit values,
  // bit 1 of the standard's numbering the most significant. Branch-free,
  // every index fixed; compiled with the engine's instructions, which the
  // compiler may use for the masks of a round.
  static void SubkeyMasks(std::uint64_t (*rounds)[48], const std::uint8_t key[8], bool backward) {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
    std::uint64_t cd = 0;  // C in bits 55..28, D in bits 27..0
    for (int i = 0; i < 56; ++i) cd = (cd << 1) | ((k >> (64 - kPermutedChoice1[i])) & 1u);
    std::uint64_t c = cd >> 28;
    std::uint64_t d = cd & 0x0FFFFFFFu;
    for (int round = 0; round < 16; ++round) {
      const int n = kShifts[round];
      c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFFu;
      d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFFu;
      const std::uint64_t reg = (c << 28) | d;
      std::uint64_t* mask = rounds[backward ? 15 - round : round];
      for (int j = 0; j < 48; ++j) {
        mask[j] = (std::uint64_t{0} - ((reg >> kSubkeyBitShift.of[j]) & 1u)) ^ kInputFlip.of[j];
      }
    }
    WipeBytes(&k, sizeof k);
    WipeBytes(&cd, sizeof cd);
    WipeBytes(&c, sizeof c);
    WipeBytes(&d, sizeof d);
  }

  // The engine's `prepare`: the round keys of E(k1) D(k2) E(k1) or
  // D(k1) E(k2) D(k1). Encryption stages take subkeys 1..16, decryption
  // stages 16..1; the third stage is the first one again.
  static void Prepare(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                      TripleDesDirection direction) {
    const bool decrypt = direction == TripleDesDirection::Decrypt;
    SubkeyMasks(keys.mask, k1, decrypt);
    SubkeyMasks(keys.mask + 16, k2, !decrypt);
  }

  // S-box B + 1's share of a round: its four bits of f(y, key), after P,
  // XORed into x.
  template <int B>
  static inline void Box(W* x, const W* y, const std::uint64_t* key) {
    constexpr int e = 6 * B;
    constexpr int o = 4 * B;
    // Input k of the box, made where the circuit first needs it, so that
    // it is not held in a register before.
    const auto input = [y, key](int k) {
      return Ops::Xor(y[kExpansion[e + k] - 1], Ops::Broadcast(key + e + k));
    };
    DesSbox<B + 1, Ops, W>(input, x[kFromSboxOutput.of[o]], x[kFromSboxOutput.of[o + 1]],
                           x[kFromSboxOutput.of[o + 2]], x[kFromSboxOutput.of[o + 3]]);
  }

  // One round on the halves x (to be updated) and y: x ^= f(y, key).
  //
  // Each box takes its inputs from six of the eight boxes of the round
  // before (through P and E), and the next round starts while this one is
  // still in the processor's window. The boxes run in the order that
  // leaves the most work between any box and the first box of the next
  // round that needs one of its outputs (S1 in the order S1 S2 S3 ... needs
  // S8, the last), so that the two rounds overlap more: about 4% of a
  // batch on a Zen 3 core with the AVX2 engine, 32-bit and 64-bit. The
  // portable engine keeps S1 ... S8: in 32-bit builds, where its words are
  // pairs of registers and its round mostly stack traffic, it is 15-20%
  // slower in the other order.
  static void Round(W* x, const W* y, const std::uint64_t* key) {
    if constexpr (Ops::kLanes == 1) {
      Box<0>(x, y, key);
      Box<1>(x, y, key);
      Box<2>(x, y, key);
      Box<3>(x, y, key);
      Box<4>(x, y, key);
      Box<5>(x, y, key);
      Box<6>(x, y, key);
      Box<7>(x, y, key);
    } else {
      Box<0>(x, y, key);
      Box<1>(x, y, key);
      Box<4>(x, y, key);
      Box<6>(x, y, key);
      Box<7>(x, y, key);
      Box<5>(x, y, key);
      Box<3>(x, y, key);
      Box<2>(x, y, key);
    }
  }

  // Sixteen rounds with x = L0, y = R0; afterwards y holds R16 and x L16,
  // so the pre-output R16 L16 is (y, x).
  static void Sixteen(W* x, W* y, const std::uint64_t (*keys)[48]) {
    for (int r = 0; r < 16; r += 2) {
      Round(x, y, keys[r]);
      Round(y, x, keys[r + 1]);
    }
  }

  // One step of the bit-matrix transpose in each lane: exchanges the bits of
  // `low` whose column has bit J set with the bits of `high` whose column
  // has it clear (`mask` selects the latter).
  // Ops may do it its own way for some J (Ops::Exchange<J>(low, high)).
  template <int J>
  static inline void Exchange(W& low, W& high, W mask) {
    if constexpr (requires(W & l, W & h) { Ops::template Exchange<J>(l, h); }) {
      Ops::template Exchange<J>(low, high);
    } else {
      const W t = Ops::And(Ops::Xor(Ops::template ShiftRight<J>(low), high), mask);
      high = Ops::Xor(high, t);
      low = Ops::Xor(low, Ops::template ShiftLeft<J>(t));
    }
  }

  // Three transpose steps on eight words held in registers: word i of r is
  // row `base + stride * i` of the matrix, and the steps J = 4, 2, 1 times
  // `stride` exchange across bits 2, 1, 0 of i.
  template <int Stride>
  static inline void TransposeEight(W* r) {
    const W m4 = Ops::Constant(Stride == 1 ? 0x0F0F0F0F0F0F0F0Full : 0x00000000FFFFFFFFull);
    const W m2 = Ops::Constant(Stride == 1 ? 0x3333333333333333ull : 0x0000FFFF0000FFFFull);
    const W m1 = Ops::Constant(Stride == 1 ? 0x5555555555555555ull : 0x00FF00FF00FF00FFull);
    // Written out, so that r stays in registers.
    Exchange<4 * Stride>(r[0], r[4], m4);
    Exchange<4 * Stride>(r[1], r[5], m4);
    Exchange<4 * Stride>(r[2], r[6], m4);
    Exchange<4 * Stride>(r[3], r[7], m4);
    Exchange<2 * Stride>(r[0], r[2], m2);
    Exchange<2 * Stride>(r[1], r[3], m2);
    Exchange<2 * Stride>(r[4], r[6], m2);
    Exchange<2 * Stride>(r[5], r[7], m2);
    Exchange<Stride>(r[0], r[1], m1);
    Exchange<Stride>(r[2], r[3], m1);
    Exchange<Stride>(r[4], r[5], m1);
    Exchange<Stride>(r[6], r[7], m1);
  }

  // One full batch of kBatch blocks at `blocks`, in place. Block
  // kLanes * r + g sits in lane g, bit r of every word. Each lane's 64 x 64
  // bit matrix (row r = block kLanes * r + g) is transposed, so that bit r of
  // word k is bit k of row r: the six exchange steps commute, so they run as
  // two passes of three, eight words at a time, the first fused with the
  // loads and the last with the stores. IP and IP^-1 only choose which word
  // is which bit, so the pass next to the rounds reads and writes the halves
  // a and b directly. The loops of that pass are unrolled, so that every
  // word of a and b it touches is a fixed address: with the index of
  // kIpSlot worked out at run time (a comparison and a select per word, in
  // 32-bit builds branches), the transposes of a batch took about 30% longer.
  static void Batch(std::uint8_t* blocks, const RoundKeys& keys, W* t, W* a, W* b) {
    // Bit i + 1 (0-based i) of IP's output, or of the pre-output when the
    // halves have traded places.
    const auto half = [a, b](int i) -> W& { return i < 32 ? a[i] : b[i - 32]; };
    W r[8];
    for (int g = 0; g < 64; g += 8) {
      for (int i = 0; i < 8; ++i) r[i] = Ops::Load(blocks + 8 * Ops::kLanes * (g + i));
      TransposeEight<1>(r);
      for (int i = 0; i < 8; ++i) t[g + i] = r[i];
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      for (int i = 0; i < 8; ++i) r[i] = t[k + 8 * i];
      TransposeEight<8>(r);
      for (int i = 0; i < 8; ++i) half(kIpSlot.of[k + 8 * i]) = r[i];
    }
    // L0 = a, R0 = b.
    // In EDE, IP^-1 of one stage and IP of the next cancel: each stage starts
    // from the previous one's pre-output, so the halves just trade places.
    Sixteen(a, b, keys.mask);
    Sixteen(b, a, keys.mask + 16);
    Sixteen(a, b, keys.mask);
    // The pre-output is (b, a): its bit i + 1 is half((i + 32) % 64).
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      for (int i = 0; i < 8; ++i) r[i] = half((kIpSlot.of[k + 8 * i] + 32) % 64);
      TransposeEight<8>(r);
      for (int i = 0; i < 8; ++i) t[k + 8 * i] = r[i];
    }
    for (int g = 0; g < 64; g += 8) {
      for (int i = 0; i < 8; ++i) r[i] = t[g + i];
      TransposeEight<1>(r);
      for (int i = 0; i < 8; ++i) Ops::Store(blocks + 8 * Ops::kLanes * (g + i), r[i]);
    }
    WipeBytes(r, sizeof r);
  }

  // The whole of one entry point: `count` blocks in place, whole batches
  // directly, a short last batch through a zeroed local copy, so nothing
  // past the data is read or written.
  static void Crypt(const RoundKeys& keys, std::uint8_t* blocks, std::size_t count) {
    W t[64];
    W a[32];
    W b[32];
    for (; count >= kBatch; count -= kBatch, blocks += 8 * kBatch) Batch(blocks, keys, t, a, b);
    if (count > 0) {
      std::uint8_t tail[8 * kBatch];
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, blocks, 8 * count);
      Batch(tail, keys, t, a, b);
      std::memcpy(blocks, tail, 8 * count);
      // The padding blocks' results are the key's work on known blocks:
      // wiped with the rest.
      WipeBytes(tail, sizeof tail);
    }
    // The middle of EDE is a known-plaintext pair for one key: leave none of it.
    WipeBytes(t, sizeof t);
    WipeBytes(a, sizeof a);
    WipeBytes(b, sizeof b);
  }
};

}  // namespace quorvel::bitslice

#endif  // QUORVEL_DES_DES_BITSLICE_H
