/*
 * Offers the reference block cipher as a one-entry table of batch functions, which walk a buffer
 * in place, 8 bytes at a time, so that no block's result depends on another block.
 */
#include "des/triple_des_variants.h"

#include "des/des.h"

namespace quorvel::test {
namespace {

void ReferenceEncrypt(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                      const std::uint8_t k2[8]) {
  for (std::size_t i = 0; i < count; ++i) TripleDesEncryptBlock(blocks + 8 * i, k1, k2);
}

void ReferenceDecrypt(std::uint8_t* blocks, std::size_t count, const std::uint8_t k1[8],
                      const std::uint8_t k2[8]) {
  for (std::size_t i = 0; i < count; ++i) TripleDesDecryptBlock(blocks + 8 * i, k1, k2);
}

}  // namespace

std::vector<TripleDesVariant> TripleDesVariants() {
  return {{"reference", ReferenceEncrypt, ReferenceDecrypt}};
}

}  // namespace quorvel::test
