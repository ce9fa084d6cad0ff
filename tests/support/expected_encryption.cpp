/*
 * Builds the expected cipher text from raw cipher blocks: PortableBlocks picks one engine by its
 * name and runs it in place, and ExpectedEncryption calls it for the whole blocks, then once more
 * for a completed short one.
 */
#include "support/expected_encryption.h"

#include <cstring>

#include <gtest/gtest.h>

namespace quorvel::test {
void PortableBlocks(TripleDesDirection direction, std::uint8_t* blocks, std::size_t count,
                    const std::uint8_t key[16]) {
  TripleDesEngine engines[kTripleDesEngineMax];
  const std::size_t usable = TripleDesUsableEngines(engines);
  for (std::size_t i = 0; i < usable; ++i) {
    if (std::strcmp(engines[i].name, "portable") != 0) continue;
    TripleDesSchedule schedule;
    engines[i].prepare(schedule, key, key + 8, direction);
    engines[i].crypt(schedule, blocks, count);
    return;
  }
  // Not fatal: the blocks stay as they were and the caller goes on.
  ADD_FAILURE() << "no portable engine";
}

Bytes ExpectedEncryption(const Bytes& plain, const std::uint8_t key[16]) {
  const std::size_t whole = plain.size() / 8;
  const std::size_t rest = plain.size() % 8;
  Bytes cipher(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(8 * whole));
  PortableBlocks(TripleDesDirection::Encrypt, cipher.data(), whole, key);
  // With 11 bytes, whole is 1 and rest 3: the block holds plain bytes 8 to 10, then cipher bytes 3
  // to 7, and the result has 17 bytes, ending in '3'.
  if (rest != 0) {
    std::uint8_t block[8] = {};
    if (whole > 0) std::memcpy(block, cipher.data() + 8 * (whole - 1), 8);
    std::memcpy(block, plain.data() + 8 * whole, rest);
    PortableBlocks(TripleDesDirection::Encrypt, block, 1, key);
    cipher.insert(cipher.end(), block, block + 8);
  }
  cipher.push_back(static_cast<std::uint8_t>('0' + rest));
  return cipher;
}

}  // namespace quorvel::test
