// Small helpers shared by the test programs: hex, the data folder, a
// seeded random generator that says its seed, and made-up bytes.
#ifndef QUORVEL_TESTS_SUPPORT_TEST_SUPPORT_H
#define QUORVEL_TESTS_SUPPORT_TEST_SUPPORT_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/hex_digit.h"

namespace quorvel::test {

using Bytes = std::vector<std::uint8_t>;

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
// The same, named for the running test ("Suite.Name").
std::mt19937_64 SeededGenerator();

// `size` bytes from the generator.
Bytes RandomBytes(std::mt19937_64& rng, std::size_t size);

// `size` bytes of a fixed pseudo-random pattern, different for each seed:
// the same bytes on every run. As a std::string or as Bytes.
template <typename Container = std::string>
Container PatternBytes(std::size_t size, unsigned seed = 1);
extern template std::string PatternBytes<std::string>(std::size_t, unsigned);
extern template Bytes PatternBytes<Bytes>(std::size_t, unsigned);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TEST_SUPPORT_H
