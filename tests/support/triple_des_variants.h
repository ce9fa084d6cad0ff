// Every implementation of two-key triple DES on a batch of blocks, so that
// one driver runs the same vector tables and properties through each.
#ifndef QUORVEL_TESTS_SUPPORT_TRIPLE_DES_VARIANTS_H
#define QUORVEL_TESTS_SUPPORT_TRIPLE_DES_VARIANTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "des/engine.h"

namespace quorvel::test {

struct TripleDesVariant {
  std::string name;
  TripleDesEngine engine;

  // Transform `count` blocks of 8 bytes in place under K1 = k1, K2 = k2,
  // through the engine's own key schedule and batch function.
  void encrypt(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
               const std::uint8_t k2[8]) const {
    Run(TripleDesDirection::Encrypt, blocks, count, k1, k2);
  }
  void decrypt(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
               const std::uint8_t k2[8]) const {
    Run(TripleDesDirection::Decrypt, blocks, count, k1, k2);
  }
  void Run(TripleDesDirection direction, std::uint8_t* blocks, std::size_t count,
           const std::uint8_t k1[8], const std::uint8_t k2[8]) const {
    TripleDesSchedule schedule;
    engine.prepare(schedule, k1, k2, direction);
    engine.crypt(schedule, blocks, count);
  }
};

// The reference first, then every engine this machine can run.
std::vector<TripleDesVariant> TripleDesVariants();

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TRIPLE_DES_VARIANTS_H
