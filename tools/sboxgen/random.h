// The generator of every random choice sboxgen makes: the same sequence on
// every machine, so that a seed names one build.
#ifndef SBOXGEN_RANDOM_H
#define SBOXGEN_RANDOM_H

#include <cstdint>

namespace sboxgen {

// xorshift64*: a small generator whose sequence is the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>((Next() >> 33) % n); }
};

// A generator state from a seed (splitmix64, so that no seed gives the
// all-zero state).
inline Random Seeded(std::uint64_t seed) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return Random{z != 0 ? z : 1};
}

}  // namespace sboxgen

#endif  // SBOXGEN_RANDOM_H
