// Small helpers shared by the test programs: hex, the data folder and a
// seeded random generator that says its seed.
#ifndef QUORVEL_TESTS_SUPPORT_TEST_SUPPORT_H
#define QUORVEL_TESTS_SUPPORT_TEST_SUPPORT_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvel::test {

// Decodes an even-length string of hex digits; throws std::invalid_argument
// on anything else.
std::vector<std::uint8_t> FromHex(const std::string& hex);
std::string ToHex(const std::uint8_t* bytes, std::size_t size);
inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

// The folder of the vector files (tests/data), fixed at build time.
std::string DataPath(const std::string& name);

// A generator for property tests. The seed is QUORVEL_TEST_SEED when that is
// set, a fresh random one otherwise; it is printed to standard output with
// the test's name so that a failure can be replayed.
std::mt19937_64 SeededGenerator(const char* purpose);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TEST_SUPPORT_H
