// The stream transforms through whichever engine QUORVEL_ENGINE forces (CTest
// runs this program once per engine): cipher blocks must be the reference's,
// across the 64 KiB chunks the transforms work in, and decryption must give
// the source back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "des/des.h"
#include "des/engine.h"
#include "support/memory_streams.h"
#include "filecrypt/transform.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

TEST(EngineStreams, TheForcedEngineIsTheOneInUse) {
  const char* forced = std::getenv("QUORVEL_ENGINE");
  ASSERT_NE(forced, nullptr) << "run through CTest, which sets QUORVEL_ENGINE";
  TripleDesEngine engines[kTripleDesEngineMax];
  const std::size_t count = TripleDesUsableEngines(engines);
  std::string expected = engines[count - 1].name;  // an unusable one falls back
  for (std::size_t i = 0; i < count; ++i) {
    if (std::string(forced) == engines[i].name) expected = forced;
  }
  EXPECT_EQ(TripleDesSelectedEngine(), expected);
}

TEST(EngineStreams, EncryptionMatchesTheReferenceBlockByBlockAndDecrypts) {
  auto rng = SeededGenerator();
  // Around the chunk size and the word widths of every engine.
  const std::size_t lengths[] = {0,    1,     7,     8,     9,     511,   2048,
                                 2055, 65535, 65536, 65537, 65543, 131079};
  const bool reference = std::string(TripleDesSelectedEngine()) == "reference";
  for (const std::size_t length : lengths) {
    // The reference is the oracle itself and slow: one chunk crossed is
    // enough to show that the transforms reach it (the lengths around the
    // boundary are the other engines' here, and every engine's in the
    // transform tests).
    if (reference && length >= 65535 && length != 65537) continue;
    Bytes plain(length);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    MemoryReader source(plain, 1000 + length % 4099);
    MemoryWriter cipher;
    ASSERT_TRUE(EncryptStream(source, cipher, kStreamKey).ok()) << length;
    const std::size_t blocks = (length + 7) / 8;
    ASSERT_EQ(cipher.written.size(), 8 * blocks + 1) << length;
    EXPECT_EQ(cipher.written.back(), '0' + length % 8) << length;
    for (std::size_t i = 0; i < blocks; ++i) {
      // The reference is slow under the sanitizers: check the blocks at both
      // ends of every 64 KiB chunk and of the file, and a sample between.
      const std::size_t in_chunk = i % 8192;
      if (in_chunk >= 64 && in_chunk < 8192 - 64 && i + 64 < blocks && i % 61 != 0) continue;
      std::uint8_t block[8];
      std::memcpy(block, cipher.written.data() + 8 * i, 8);
      TripleDesDecryptBlock(block, kStreamKey, kStreamKey + 8);
      const std::size_t data = std::min<std::size_t>(8, length - 8 * i);
      ASSERT_EQ(ToHex(block, data), ToHex(plain.data() + 8 * i, data))
          << "length " << length << ", block " << i;
      // A short last block is filled from the previous cipher block (zeros
      // when there is none).
      for (std::size_t j = data; j < 8; ++j) {
        const std::uint8_t filler = i == 0 ? 0 : cipher.written[8 * (i - 1) + j];
        ASSERT_EQ(block[j], filler) << "length " << length << ", filler byte " << j;
      }
    }
    MemoryReader back_source(cipher.written, 777);
    MemoryWriter back;
    ASSERT_TRUE(DecryptStream(back_source, back, kStreamKey).ok()) << length;
    EXPECT_EQ(ToHex(back.written), ToHex(plain)) << length;
  }
}

}  // namespace
}  // namespace quorvel::test
