/*
 * Turns bytes into hex and back, and makes the random or repeatable bytes the tests feed in.
 * SeededGenerator takes its seed from the environment or from the system and prints it, and
 * RandomBytes draws from that generator, while PatternBytes depends on its arguments alone.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quorvel::test {

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + hex);
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("not hex: " + hex);
    // For "4f" the digits are 4 and 15, which give 4 * 16 + 15 = 79.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 15]);
  }
  return hex;
}

std::string DataPath(const std::string& name) {
  return std::string(QUORVEL_TEST_DATA_DIR) + "/" + name;
}

std::mt19937_64 SeededGenerator(const char* purpose) {
  std::uint64_t seed = 0;
  if (const char* text = std::getenv("QUORVEL_TEST_SEED"); text != nullptr && *text != '\0') {
    // Base 0 reads decimal as well as hex with 0x, so the decimal number printed below can be
    // given back as it is.
    seed = std::strtoull(text, nullptr, 0);
  } else {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  std::printf("[ seed     ] %s: QUORVEL_TEST_SEED=%llu\n", purpose,
              static_cast<unsigned long long>(seed));
  // Flushed at once so that the seed is already out if the test crashes.
  std::fflush(stdout);
  return std::mt19937_64(seed);
}

std::mt19937_64 SeededGenerator() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return SeededGenerator("(outside a test)");
  return SeededGenerator((std::string(test->test_suite_name()) + "." + test->name()).c_str());
}

Bytes RandomBytes(std::mt19937_64& rng, std::size_t size) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

template <typename Container>
Container PatternBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Container bytes(size, 0);
  for (auto& byte : bytes) byte = static_cast<typename Container::value_type>(generator() & 0xff);
  return bytes;
}
// The header declares these two as extern templates, so their code must be made here; another
// container type needs a line in both places.
template std::string PatternBytes<std::string>(std::size_t, unsigned);
template Bytes PatternBytes<Bytes>(std::size_t, unsigned);

}  // namespace quorvel::test
