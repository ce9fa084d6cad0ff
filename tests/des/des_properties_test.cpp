// Properties of DES and two-key triple DES that hold for every block and key,
// checked on many random inputs, and direct checks of the inner routines
// where a fault could hide behind the known answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "des/des.h"
#include "support/triple_des_variants.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

using Bytes8 = std::array<std::uint8_t, 8>;

constexpr int kRandomCases = 300;

// Eight bytes (a block or a single DES key) from one draw of the generator.
Bytes8 RandomBlock(std::mt19937_64& rng) {
  Bytes8 bytes;
  const std::uint64_t word = rng();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return bytes;
}

// `~` works on a promoted int, so the cast is what brings the result back to a byte: 0x0F becomes
// 0xF0.
Bytes8 Complement(Bytes8 bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
  return bytes;
}

// The block comes in by value because the DES routine works in place. The caller's block stays as
// it was, so calls can be nested and the result compared with the original.
Bytes8 Encrypted(Bytes8 block, const Bytes8& key) {
  DesEncryptBlock(block.data(), key.data());
  return block;
}

Bytes8 Decrypted(Bytes8 block, const Bytes8& key) {
  DesDecryptBlock(block.data(), key.data());
  return block;
}

TEST(DesProperties, DecryptionUndoesEncryption) {
  auto rng = SeededGenerator();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    const Bytes8 key = RandomBlock(rng);
    const Bytes8 cipher = Encrypted(block, key);
    EXPECT_NE(cipher, block);
    EXPECT_EQ(Decrypted(cipher, key), block);
    EXPECT_EQ(Encrypted(Decrypted(block, key), key), block);
  }
}

TEST(DesProperties, ParityBitsMakeNoDifference) {
  auto rng = SeededGenerator();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    const Bytes8 key = RandomBlock(rng);
    Bytes8 other = key;
    const std::uint64_t flips = rng();
    for (int i = 0; i < 8; ++i) other[i] = static_cast<std::uint8_t>(other[i] ^ ((flips >> i) & 1));
    EXPECT_EQ(Encrypted(block, other), Encrypted(block, key));
    EXPECT_EQ(Decrypted(block, other), Decrypted(block, key));
  }
}

TEST(DesProperties, ComplementationProperty) {
  auto rng = SeededGenerator();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    const Bytes8 key = RandomBlock(rng);
    EXPECT_EQ(Encrypted(Complement(block), Complement(key)), Complement(Encrypted(block, key)));
  }
}

TEST(DesProperties, WeakKeysAreTheirOwnInverse) {
  // FIPS 74: the four weak keys, whose sixteen subkeys are all equal.
  const Bytes8 weak[] = {
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
      {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
      {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
  };
  auto rng = SeededGenerator();
  for (const auto& key : weak) {
    DesSubkeys subkeys;
    DesMakeSubkeys(subkeys, key.data());
    for (int round = 1; round < 16; ++round) {
      EXPECT_EQ(0, std::memcmp(subkeys, subkeys + 6 * round, 6)) << "round " << round + 1;
    }
    for (int n = 0; n < 20; ++n) {
      const Bytes8 block = RandomBlock(rng);
      EXPECT_EQ(Encrypted(block, key), Decrypted(block, key));
      EXPECT_EQ(Encrypted(Encrypted(block, key), key), block);
    }
  }
}

TEST(DesProperties, KeyRegisterComesBackAfterSixteenRounds) {
  // The shifts add up to 28, a whole turn of C and of D.
  const std::uint8_t shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
  auto rng = SeededGenerator();
  for (int n = 0; n < 50; ++n) {
    const Bytes8 key = RandomBlock(rng);
    DesKeyRegister start;
    DesKeyRegister reg;
    DesLoadKeyRegister(start, key.data());
    std::memcpy(reg, start, 7);
    DesSubkeys subkeys;
    DesMakeSubkeys(subkeys, key.data());
    for (int round = 0; round < 16; ++round) {
      for (int s = 0; s < shifts[round]; ++s) DesRotateKeyRegister(reg);
      std::uint8_t subkey[6];
      DesExtractSubkey(reg, subkey);
      EXPECT_EQ(0, std::memcmp(subkey, subkeys + 6 * round, 6)) << "round " << round + 1;
    }
    EXPECT_EQ(0, std::memcmp(reg, start, 7));
  }
}

TEST(DesProperties, FinalPermutationUndoesInitial) {
  auto rng = SeededGenerator();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    Bytes8 work = block;
    DesPermuteInitial(work.data());
    DesPermuteFinal(work.data());
    EXPECT_EQ(work, block);
  }
}

// The parameter is an index into TripleDesVariants(), so each test below runs once for each
// variant in that list.
class TripleDesProperties : public ::testing::TestWithParam<std::size_t> {
 protected:
  TripleDesVariant variant() const { return TripleDesVariants().at(GetParam()); }
};

TEST_P(TripleDesProperties, DecryptionUndoesEncryption) {
  auto rng = SeededGenerator();
  const auto v = variant();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    const Bytes8 k1 = RandomBlock(rng);
    const Bytes8 k2 = RandomBlock(rng);
    Bytes8 work = block;
    v.encrypt(work.data(), 1, k1.data(), k2.data());
    EXPECT_NE(work, block);
    v.decrypt(work.data(), 1, k1.data(), k2.data());
    EXPECT_EQ(work, block);
  }
}

TEST_P(TripleDesProperties, EqualKeysGiveSingleDes) {
  auto rng = SeededGenerator();
  const auto v = variant();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    const Bytes8 key = RandomBlock(rng);
    Bytes8 work = block;
    v.encrypt(work.data(), 1, key.data(), key.data());
    EXPECT_EQ(work, Encrypted(block, key));
    work = block;
    v.decrypt(work.data(), 1, key.data(), key.data());
    EXPECT_EQ(work, Decrypted(block, key));
  }
}

TEST_P(TripleDesProperties, IsEncryptDecryptEncryptWithK1K2K1) {
  auto rng = SeededGenerator();
  const auto v = variant();
  for (int n = 0; n < kRandomCases; ++n) {
    const Bytes8 block = RandomBlock(rng);
    const Bytes8 k1 = RandomBlock(rng);
    const Bytes8 k2 = RandomBlock(rng);
    Bytes8 work = block;
    v.encrypt(work.data(), 1, k1.data(), k2.data());
    EXPECT_EQ(work, Encrypted(Decrypted(Encrypted(block, k1), k2), k1));
    work = block;
    v.decrypt(work.data(), 1, k1.data(), k2.data());
    EXPECT_EQ(work, Decrypted(Encrypted(Decrypted(block, k1), k2), k1));
  }
}

TEST_P(TripleDesProperties, KeysAreNeverWritten) {
  auto rng = SeededGenerator();
  const auto v = variant();
  for (int n = 0; n < 50; ++n) {
    // The keys sit right next to the blocks, so a stray write shows too.
    std::array<std::uint8_t, 48> memory;
    for (auto& b : memory) b = static_cast<std::uint8_t>(rng());
    const auto before = memory;
    v.encrypt(memory.data() + 16, 2, memory.data(), memory.data() + 8);
    v.decrypt(memory.data() + 16, 2, memory.data(), memory.data() + 8);
    EXPECT_EQ(0, std::memcmp(memory.data(), before.data(), 16));
    EXPECT_EQ(0, std::memcmp(memory.data() + 16, before.data() + 16, 32));
  }
  Bytes8 key = RandomBlock(rng);
  const Bytes8 saved = key;
  Bytes8 block = RandomBlock(rng);
  DesEncryptBlock(block.data(), key.data());
  DesDecryptBlock(block.data(), key.data());
  EXPECT_EQ(key, saved);
}

// The range leaves out its upper end, so the last index is size() - 1. GoogleTest puts the names
// into the test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, TripleDesProperties,
                         ::testing::Range<std::size_t>(0, TripleDesVariants().size()),
                         [](const auto& info) { return TripleDesVariants().at(info.param).name; });

// Inner routines.

TEST(DesKeyRegister, PackingDropsEveryParityBit) {
  struct Case {
    Bytes8 key;
    std::array<std::uint8_t, 7> reg;
  };
  const Case cases[] = {
      // Parity bits alone load nothing; all other bits load everything.
      {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0, 0, 0, 0, 0, 0, 0}},
      {{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Key bit 57 is PC-1's first entry: register bit 1.
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, {0x80, 0, 0, 0, 0, 0, 0}},
      // Key bit 4 is PC-1's last entry: register bit 56.
      {{0x10, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0x01}},
      // Key bit 63 (next to the last parity bit) is PC-1's entry 29: bit 29, the first of D.
      {{0, 0, 0, 0, 0, 0, 0, 0x02}, {0, 0, 0, 0x08, 0, 0, 0}},
      // Key bit 28 is PC-1's entry 53.
      {{0, 0, 0, 0x10, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0x08}},
  };
  for (const auto& c : cases) {
    std::uint8_t reg[7];
    DesLoadKeyRegister(reg, c.key.data());
    EXPECT_EQ(ToHex(reg, 7), ToHex(c.reg.data(), 7)) << "key " << ToHex(c.key.data(), 8);
  }
}

TEST(DesKeyRegister, RotationTurnsCAndDSeparately) {
  struct Case {
    std::array<std::uint8_t, 7> before;
    std::array<std::uint8_t, 7> after;
  };
  const Case cases[] = {
      // Bit 1 (first of C) goes round to bit 28 (last of C).
      {{0x80, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0x10, 0, 0, 0}},
      // Bit 29 (first of D) goes round to bit 56 (last of D), not into C.
      {{0, 0, 0, 0x08, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0x01}},
      // Bit 28 moves to 27; bit 56 to 55; bit 9 across a byte to bit 8.
      {{0, 0, 0, 0x10, 0, 0, 0}, {0, 0, 0, 0x20, 0, 0, 0}},
      {{0, 0, 0, 0, 0, 0, 0x01}, {0, 0, 0, 0, 0, 0, 0x02}},
      {{0, 0x80, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0, 0, 0}},
      // Both at once: C all ones, D all zero stays so.
      {{0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0}},
      {{0, 0, 0, 0x0F, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0x0F, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    std::uint8_t reg[7];
    std::memcpy(reg, c.before.data(), 7);
    DesRotateKeyRegister(reg);
    EXPECT_EQ(ToHex(reg, 7), ToHex(c.after.data(), 7)) << "from " << ToHex(c.before.data(), 7);
  }
  // 28 single turns bring any register back.
  auto rng = SeededGenerator();
  std::uint8_t reg[7];
  std::uint8_t start[7];
  for (auto& b : start) b = static_cast<std::uint8_t>(rng());
  std::memcpy(reg, start, 7);
  for (int i = 0; i < 28; ++i) {
    DesRotateKeyRegister(reg);
    if (i < 27) {
      EXPECT_NE(0, std::memcmp(reg, start, 7)) << "after " << i + 1;
    }
  }
  EXPECT_EQ(0, std::memcmp(reg, start, 7));
}

TEST(DesPermuteBits, ReadsOneBasedEntriesMostSignificantBitFirst) {
  const std::uint8_t source[2] = {0x80, 0x01};  // bits 1 and 16
  std::uint8_t reversed[16];
  // The same reversing table with a wider entry type, so that PermuteBits is run with both.
  std::int32_t reversed_wide[16];
  for (int i = 0; i < 16; ++i) {
    reversed[i] = static_cast<std::uint8_t>(16 - i);
    reversed_wide[i] = 16 - i;
  }
  std::uint8_t out[2] = {0xAA, 0xAA};  // cleared first
  PermuteBits(out, source, reversed, 16);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x01);
  // The first source reads the same in both directions, so it cannot show a reversal. Here bits 1
  // and 2 must land on bits 16 and 15, giving 0x00 0x03.
  const std::uint8_t lopsided[2] = {0xC0, 0x00};  // bits 1, 2
  PermuteBits(out, lopsided, reversed_wide, 16);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x03);
  // Eight entries copy only one byte and leave the next alone.
  out[1] = 0x5A;
  const std::uint8_t pick[8] = {16, 16, 16, 16, 1, 1, 1, 1};
  // The last argument counts table entries, that is output bits, not bytes. Source bits 16 and 1
  // are both set, so all eight picks give 1 and the byte is 0xFF; an entry may be used more than
  // once.
  PermuteBits(out, source, pick, 8);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x5A);
}

}  // namespace
}  // namespace quorvel::test
