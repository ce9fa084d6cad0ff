// The batch engines against the reference cipher, and the parts of the
// bitsliced engines that a fault could hide in: the S-box circuits and the
// round keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "des/des.h"
#include "des/des_bitslice.h"
#include "des/des_sbox_circuits.h"
#include "des/engine.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

std::vector<TripleDesEngine> UsableEngines() {
  TripleDesEngine engines[kTripleDesEngineMax];
  const std::size_t count = TripleDesUsableEngines(engines);
  return {engines, engines + count};
}

std::vector<std::size_t> BitslicedIndices() {
  std::vector<std::size_t> indices;
  for (std::size_t i = 1; i < UsableEngines().size(); ++i) indices.push_back(i);
  return indices;
}

// Random keys and data with the reference's answers, made once for all
// engines: a new key pair for every kLengthsPerKey batch lengths, each with
// kMaxBlocks random blocks and the encryption and decryption of as many as
// its longest batch uses (the reference is slow under valgrind and the
// thread sanitizer, and each test program makes these anew). ECB lets a
// batch of n blocks use the first n of each.
constexpr std::size_t kMaxBlocks = 300;
constexpr std::size_t kLengthsPerKey = 10;

struct ReferenceCase {
  std::uint8_t k1[8];
  std::uint8_t k2[8];
  std::vector<std::uint8_t> data;       // kMaxBlocks random blocks
  std::vector<std::uint8_t> encrypted;  // TripleDesEncryptBlock of each used
  std::vector<std::uint8_t> decrypted;  // TripleDesDecryptBlock of each used
};

const std::vector<ReferenceCase>& ReferenceCases() {
  static const std::vector<ReferenceCase> cases = [] {
    auto rng = SeededGenerator();
    std::vector<ReferenceCase> made((kMaxBlocks + 1 + kLengthsPerKey - 1) / kLengthsPerKey);
    for (std::size_t key = 0; key < made.size(); ++key) {
      ReferenceCase& c = made[key];
      for (auto& b : c.k1) b = static_cast<std::uint8_t>(rng());
      for (auto& b : c.k2) b = static_cast<std::uint8_t>(rng());
      c.data.resize(8 * kMaxBlocks);
      for (auto& b : c.data) b = static_cast<std::uint8_t>(rng());
      c.encrypted = c.data;
      c.decrypted = c.data;
      const std::size_t used = std::min(kMaxBlocks, (key + 1) * kLengthsPerKey - 1);
      for (std::size_t i = 0; i < used; ++i) {
        TripleDesEncryptBlock(c.encrypted.data() + 8 * i, c.k1, c.k2);
        TripleDesDecryptBlock(c.decrypted.data() + 8 * i, c.k1, c.k2);
      }
    }
    return made;
  }();
  return cases;
}

class EngineDifferential : public ::testing::TestWithParam<std::size_t> {};

// Every batch length from 0 to 300 blocks (so short batches, whole batches
// and whole-plus-tail for every word width), random keys and data, both
// directions, with guard bytes on both sides that must stay untouched. Each
// key's two schedules are prepared once and serve all its lengths, as a
// stream's serve all its chunks.
TEST_P(EngineDifferential, EveryLengthMatchesTheReferenceAndStaysInBounds) {
  const TripleDesEngine engine = UsableEngines().at(GetParam());
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kGuardByte = 0xA5;
  TripleDesSchedule encryption;
  TripleDesSchedule decryption;
  for (std::size_t count = 0; count <= kMaxBlocks; ++count) {
    const ReferenceCase& c = ReferenceCases().at(count / kLengthsPerKey);
    if (count % kLengthsPerKey == 0) {
      engine.prepare(encryption, c.k1, c.k2, TripleDesDirection::Encrypt);
      engine.prepare(decryption, c.k1, c.k2, TripleDesDirection::Decrypt);
    }
    const std::size_t bytes = 8 * count;
    std::vector<std::uint8_t> buffer(bytes + 2 * kGuard, kGuardByte);
    std::uint8_t* const data = buffer.data() + kGuard;
    std::copy(c.data.begin(), c.data.begin() + bytes, data);
    engine.crypt(encryption, data, count);
    ASSERT_EQ(ToHex(data, bytes), ToHex(c.encrypted.data(), bytes))
        << engine.name << " encrypt, " << count << " blocks";
    engine.crypt(decryption, data, count);
    ASSERT_EQ(ToHex(data, bytes), ToHex(c.data.data(), bytes))
        << engine.name << " decrypt, " << count << " blocks";
    // Decryption of arbitrary data, not only of what encryption made.
    engine.crypt(decryption, data, count);
    ASSERT_EQ(ToHex(data, bytes), ToHex(c.decrypted.data(), bytes))
        << engine.name << " decrypt of random data, " << count << " blocks";
    for (std::size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(buffer[i], kGuardByte) << engine.name << ": byte " << i << " before the data";
      ASSERT_EQ(buffer[kGuard + bytes + i], kGuardByte)
          << engine.name << ": byte " << i << " after the data";
    }
  }
}

// Each block is transformed by itself: one block changed in a full batch
// changes only that block's result, wherever it sits in the words.
TEST_P(EngineDifferential, BlocksAreIndependentInEverySlot) {
  const TripleDesEngine engine = UsableEngines().at(GetParam());
  auto rng = SeededGenerator();
  constexpr std::size_t kCount = 256;
  const std::uint8_t k1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::uint8_t k2[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::vector<std::uint8_t> base(8 * kCount);
  for (auto& b : base) b = static_cast<std::uint8_t>(rng());
  TripleDesSchedule schedule;
  engine.prepare(schedule, k1, k2, TripleDesDirection::Encrypt);
  std::vector<std::uint8_t> base_cipher = base;
  engine.crypt(schedule, base_cipher.data(), kCount);
  for (std::size_t slot = 0; slot < kCount; ++slot) {
    std::vector<std::uint8_t> changed = base;
    changed[8 * slot + slot % 8] ^= static_cast<std::uint8_t>(1u << (slot % 7));
    engine.crypt(schedule, changed.data(), kCount);
    for (std::size_t block = 0; block < kCount; ++block) {
      const bool same =
          std::memcmp(changed.data() + 8 * block, base_cipher.data() + 8 * block, 8) == 0;
      ASSERT_EQ(same, block != slot) << engine.name << ": slot " << slot << ", block " << block;
    }
  }
}

// A schedule is only read by the batches that use it, and the same for a
// batch of any length: the bytes of a prepared schedule are unchanged after
// batches shorter than, equal to and longer than the engine's width.
TEST_P(EngineDifferential, BatchesLeaveTheScheduleAsPrepared) {
  const TripleDesEngine engine = UsableEngines().at(GetParam());
  auto rng = SeededGenerator();
  std::uint8_t k1[8], k2[8];
  for (auto& b : k1) b = static_cast<std::uint8_t>(rng());
  for (auto& b : k2) b = static_cast<std::uint8_t>(rng());
  for (const auto direction : {TripleDesDirection::Encrypt, TripleDesDirection::Decrypt}) {
    TripleDesSchedule schedule;
    engine.prepare(schedule, k1, k2, direction);
    const std::string before =
        ToHex(reinterpret_cast<const std::uint8_t*>(schedule.mask), sizeof schedule.mask);
    std::vector<std::uint8_t> data(8 * kMaxBlocks);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (const std::size_t count : {std::size_t{1}, std::size_t{64}, kMaxBlocks}) {
      engine.crypt(schedule, data.data(), count);
    }
    EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(schedule.mask), sizeof schedule.mask),
              before)
        << engine.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineDifferential, ::testing::ValuesIn(BitslicedIndices()),
                         [](const auto& info) {
                           return std::string(UsableEngines().at(info.param).name);
                         });

TEST(EngineSelection, TheListStartsWithTheReferenceAndTheSelectedOneIsInIt) {
  const auto engines = UsableEngines();
  ASSERT_GE(engines.size(), 2u);
  EXPECT_STREQ(engines[0].name, "reference");
  EXPECT_STREQ(engines[1].name, "portable");
  const std::string selected = TripleDesSelectedEngine();
  bool listed = false;
  for (const auto& engine : engines) listed = listed || selected == engine.name;
  EXPECT_TRUE(listed) << selected;
  // The batch functions are the selected engine's.
  const std::uint8_t k1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t k2[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  std::uint8_t block[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  std::uint8_t expected[8];
  std::memcpy(expected, block, 8);
  TripleDesEncryptBlock(expected, k1, k2);
  TripleDesEncryptBlocks(block, 1, k1, k2);
  EXPECT_EQ(ToHex(block, 8), ToHex(expected, 8));
}

// The S-box circuits: on words whose bit j is input j, each circuit must give
// its table's truth table (the FIPS 46-3 tables, as the reference holds them).
struct WordOps {
  using W = std::uint64_t;
  static W And(W a, W b) { return a & b; }
  static W Or(W a, W b) { return a | b; }
  static W Xor(W a, W b) { return a ^ b; }
  static W AndNot(W a, W b) { return a & ~b; }
  // No Not: the circuits must not need one.
};

// Input word k (b1 .. b6): bit j is set when input j has bk set (b1 the most
// significant of the six).
std::uint64_t InputWord(int k) {
  std::uint64_t word = 0;
  for (int j = 0; j < 64; ++j) {
    if ((j >> (5 - k)) & 1) word |= std::uint64_t{1} << j;
  }
  return word;
}

// Input word k of box B as its circuit takes it: complemented where the
// engines complement the key bit of that input.
template <int B>
std::uint64_t CircuitInput(int k) {
  const bool flipped = (bitslice::kDesSboxInputFlip[B - 1] >> (5 - k)) & 1;
  return flipped ? ~InputWord(k) : InputWord(k);
}

template <int B, bool Narrow>
std::array<std::uint64_t, 4> Circuit() {
  std::array<std::uint64_t, 4> y = {0, 0, 0, 0};
  bitslice::DesSbox<B, WordOps, std::uint64_t, Narrow>([](int k) { return CircuitInput<B>(k); },
                                                       y[0], y[1], y[2], y[3]);
  return y;
}

// The wide set's circuits, or the narrow set's (the same gates in another
// order, which the 32-bit builds use).
template <bool Narrow>
std::array<std::array<std::uint64_t, 4>, 8> AllCircuits() {
  return {Circuit<1, Narrow>(), Circuit<2, Narrow>(), Circuit<3, Narrow>(), Circuit<4, Narrow>(),
          Circuit<5, Narrow>(), Circuit<6, Narrow>(), Circuit<7, Narrow>(), Circuit<8, Narrow>()};
}

TEST(SboxCircuits, EachEqualsItsTableOnAll64Inputs) {
  // FIPS 46-3, S1..S8: entry 16 row + column.
  static const int kTables[8][64] = {
      {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
       13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
       3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
      {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
       8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
       9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
      {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
       6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
       5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
      {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
       0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
       5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
      {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
       13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
       6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
      {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
       9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
       1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
      {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
       1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
       0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
      {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
       7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
       15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
  };
  for (const auto& [set, circuits] :
       {std::pair{"wide", AllCircuits<false>()}, std::pair{"narrow", AllCircuits<true>()}}) {
    for (int box = 0; box < 8; ++box) {
      for (int input = 0; input < 64; ++input) {
        const int row = ((input >> 4) & 2) | (input & 1);
        const int column = (input >> 1) & 15;
        int value = 0;
        for (int m = 0; m < 4; ++m) value = (value << 1) | ((circuits[box][m] >> input) & 1);
        EXPECT_EQ(value, kTables[box][16 * row + column])
            << set << " S" << box + 1 << " input " << input;
      }
    }
  }
}

// The gate counts the header states (and the benchmark reports) are those
// of the circuits: each gate of a box is counted as it is applied.
struct CountingOps {
  using W = std::uint64_t;
  static inline int gates = 0;
  static W And(W a, W b) { return ++gates, a & b; }
  static W Or(W a, W b) { return ++gates, a | b; }
  static W Xor(W a, W b) { return ++gates, a ^ b; }
  static W AndNot(W a, W b) { return ++gates, a & ~b; }
};

template <int B, bool Narrow>
int CountedGates() {
  std::uint64_t y[4] = {0, 0, 0, 0};
  CountingOps::gates = 0;
  bitslice::DesSbox<B, CountingOps, std::uint64_t, Narrow>([](int k) { return CircuitInput<B>(k); },
                                                           y[0], y[1], y[2], y[3]);
  // The four XORs into y are the round's, not the box's.
  return CountingOps::gates - 4;
}

TEST(SboxCircuits, StatedGateCountsAreTheCircuits) {
  const int wide[8] = {CountedGates<1, false>(), CountedGates<2, false>(), CountedGates<3, false>(),
                       CountedGates<4, false>(), CountedGates<5, false>(), CountedGates<6, false>(),
                       CountedGates<7, false>(), CountedGates<8, false>()};
  const int narrow[8] = {CountedGates<1, true>(), CountedGates<2, true>(), CountedGates<3, true>(),
                         CountedGates<4, true>(), CountedGates<5, true>(), CountedGates<6, true>(),
                         CountedGates<7, true>(), CountedGates<8, true>()};
  for (int box = 0; box < 8; ++box) {
    EXPECT_EQ(wide[box], bitslice::kDesSboxGates[box]) << "wide S" << box + 1;
    EXPECT_EQ(narrow[box], bitslice::kDesSboxGates[box]) << "narrow S" << box + 1;
  }
}

// The reference as the oracle of the whole S layer: with L = R = 0, one round
// gives R' = P(S(subkey)). Subkey x repeats one 6-bit input in every box, so
// all eight boxes are checked on all 64 inputs together.
TEST(SboxCircuits, TheSLayerMatchesTheReferenceRound) {
  const auto circuits = AllCircuits<bitslice::kDesSboxNarrow>();
  for (int input = 0; input < 64; ++input) {
    std::uint8_t subkey[6] = {};
    for (int k = 0; k < 48; ++k) {
      if ((input >> (5 - k % 6)) & 1) subkey[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
    }
    std::uint8_t left[4] = {0, 0, 0, 0};
    std::uint8_t right[4] = {0, 0, 0, 0};
    DesApplyRound(left, right, subkey);
    // The circuits' S output, then P, in the reference's bit order.
    std::uint8_t s_output[4] = {0, 0, 0, 0};
    for (int q = 0; q < 32; ++q) {
      if ((circuits[q / 4][q % 4] >> input) & 1)
        s_output[q / 8] |= static_cast<std::uint8_t>(0x80 >> (q % 8));
    }
    // P as the engines hold it: a fault there shows here too.
    std::uint8_t p[32];
    for (int i = 0; i < 32; ++i) p[i] = static_cast<std::uint8_t>(bitslice::kPermutation[i]);
    std::uint8_t expected[4];
    PermuteBits(expected, s_output, p, 32);
    EXPECT_EQ(ToHex(right, 4), ToHex(expected, 4)) << "input " << input;
  }
}

// The round keys against the reference key schedule, in the order the 48
// rounds of each direction use them (the third stage's from the first
// stage's masks): the reference engine's schedule, and every engine's
// prepared schedule is the same bytes.
TEST(RoundKeys, MatchTheReferenceScheduleInEdeOrder) {
  auto rng = SeededGenerator();
  for (int n = 0; n < 50; ++n) {
    std::uint8_t k1[8];
    std::uint8_t k2[8];
    for (auto& b : k1) b = static_cast<std::uint8_t>(rng());
    for (auto& b : k2) b = static_cast<std::uint8_t>(rng());
    std::uint8_t s1[96];
    std::uint8_t s2[96];
    DesMakeSubkeys(s1, k1);
    DesMakeSubkeys(s2, k2);
    for (const bool decrypt : {false, true}) {
      const auto direction = decrypt ? TripleDesDirection::Decrypt : TripleDesDirection::Encrypt;
      TripleDesSchedule keys;
      UsableEngines().at(0).prepare(keys, k1, k2, direction);
      for (const auto& engine : UsableEngines()) {
        TripleDesSchedule own;
        engine.prepare(own, k1, k2, direction);
        ASSERT_EQ(std::memcmp(own.mask, keys.mask, sizeof keys.mask), 0)
            << engine.name << (decrypt ? " decrypt" : " encrypt");
      }
      for (int round = 0; round < 48; ++round) {
        const int stage = round / 16;
        const bool backward = (stage == 1) != decrypt;
        const int index = backward ? 15 - round % 16 : round % 16;
        const std::uint8_t* subkey = (stage == 1 ? s2 : s1) + 6 * index;
        for (int j = 0; j < 48; ++j) {
          // Complemented where the S-box circuit takes that input so.
          const std::uint64_t flip = (bitslice::kDesSboxInputFlip[j / 6] >> (5 - j % 6)) & 1u;
          const std::uint64_t bit = ((subkey[j / 8] >> (7 - j % 8)) & 1u) ^ flip;
          ASSERT_EQ(keys.mask[round % 32][j], bit ? ~std::uint64_t{0} : 0)
              << (decrypt ? "decrypt" : "encrypt") << " round " << round + 1 << " bit " << j + 1;
        }
      }
    }
  }
}

// A schedule wipes itself when it ends: its storage holds zeros afterwards,
// whatever the keys were.
TEST(TripleDesSchedule, IsWipedWhenItEnds) {
  alignas(TripleDesSchedule) unsigned char storage[sizeof(TripleDesSchedule)];
  const std::uint8_t k1[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::uint8_t k2[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  auto* schedule = new (storage) TripleDesSchedule;
  TripleDesPrepareSchedule(*schedule, k1, k2, TripleDesDirection::Encrypt);
  std::size_t set = 0;
  for (const unsigned char byte : storage) set += byte != 0;
  ASSERT_GT(set, 0u) << "the keys left no mark in the schedule";
  schedule->~TripleDesSchedule();
  for (std::size_t i = 0; i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace quorvel::test
