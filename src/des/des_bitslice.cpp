// What the bitsliced engines share and that needs no special instructions:
// the round keys and the wiping.
#include "des/des_bitslice.h"

#include "des/des.h"

namespace quorvel::bitslice {

void Wipe(void* data, std::size_t size) {
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

namespace {

// Round r's masks from subkey `index` (0-based) of `subkeys`.
void ExpandSubkey(std::uint64_t mask[48], const std::uint8_t subkeys[96], int index) {
  const std::uint8_t* subkey = subkeys + 6 * index;
  for (int j = 0; j < 48; ++j) {
    const std::uint64_t bit = (subkey[j / 8] >> (7 - j % 8)) & 1u;
    mask[j] = std::uint64_t{0} - bit;
  }
}

}  // namespace

void PrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                      bool decrypt) {
  std::uint8_t first[96];
  std::uint8_t second[96];
  DesMakeSubkeys(first, k1);
  DesMakeSubkeys(second, k2);
  for (int r = 0; r < 16; ++r) {
    // Encryption stages take subkeys 1..16, decryption stages 16..1.
    const int forward = r;
    const int backward = 15 - r;
    ExpandSubkey(keys.mask[r], first, decrypt ? backward : forward);
    ExpandSubkey(keys.mask[16 + r], second, decrypt ? forward : backward);
    ExpandSubkey(keys.mask[32 + r], first, decrypt ? backward : forward);
  }
  Wipe(first, sizeof first);
  Wipe(second, sizeof second);
}

}  // namespace quorvel::bitslice
