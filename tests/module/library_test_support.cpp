/*
 * Supplies the key, repeatable input and expected output that tests compare library results with.
 * ExpectedEncryption assembles its result in memory from the 3DES routines, while KeyFileSetting
 * works through the process environment. All threads share that environment, so a setting has to
 * be made before threads start and outlive them.
 */
#include "module/library_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "des/des.h"
#include "des/engine.h"

namespace quorvel::test {

const std::uint8_t kLibraryKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// These digits spell the bytes of kLibraryKey in order; change both together.
const char kLibraryKeyText[] = "0123456789abcdeffedcba9876543210\n";

std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator() >> 56);
  return bytes;
}

std::vector<std::uint8_t> ExpectedEncryption(const std::vector<std::uint8_t>& plain) {
  const std::size_t whole = plain.size() / 8;
  const std::size_t rest = plain.size() % 8;
  std::vector<std::uint8_t> cipher(plain.begin(), plain.begin() + 8 * whole);
  TripleDesEncryptBlocks(cipher.data(), whole, kLibraryKey, kLibraryKey + 8);
  if (rest != 0) {
    // The short last block: the plain bytes, then the tail of the cipher
    // block before it (zeros when there is none).
    std::uint8_t block[8] = {};
    if (whole > 0) std::memcpy(block, cipher.data() + 8 * (whole - 1), 8);
    // Overwrites only the first bytes: for 13 plain bytes, whole is 1 and rest is 5, so bytes 5 to
    // 7 keep the first cipher block's tail.
    std::memcpy(block, plain.data() + 8 * whole, rest);
    TripleDesEncryptBlock(block, kLibraryKey, kLibraryKey + 8);
    cipher.insert(cipher.end(), block, block + 8);
  }
  // Added even when rest is 0: 16 plain bytes give 16 cipher bytes and '0', 13 give 16 and '5'.
  cipher.push_back(static_cast<std::uint8_t>('0' + rest));
  return cipher;
}

KeyFileSetting::KeyFileSetting(const std::string& path) {
  if (const char* value = std::getenv("QUORVEL_KEY_FILE"); value != nullptr) {
    had_previous_ = true;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    previous_ = value;
  }
  setenv("QUORVEL_KEY_FILE", path.c_str(), 1);
}

KeyFileSetting::~KeyFileSetting() {
  if (had_previous_) {
    setenv("QUORVEL_KEY_FILE", previous_.c_str(), 1);
  } else {
    unsetenv("QUORVEL_KEY_FILE");
  }
}

std::string Reported(const std::string& text) { return std::string(kLibraryCaption) + ": " + text; }

std::string SourceOpenFailedText() {
  // "open the source file failed!" in UTF-8.
  return "\xE6\x89\x93\xE5\xBC\x80\xE6\xBA\x90\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5!\n";
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace quorvel::test
